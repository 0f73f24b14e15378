// The target list a socket transport builds from its configuration.
#include "vek_socket_target.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "socket_test_support.h"
#include "vek_api.h"
#include "vek_handle.h"
#include "vek_socket_transport.h"
#include "qn_test/case_print.h"

namespace {

// The buffer starts as an empty text, so a failed lookup gives an empty name and not stray bytes.
// The extra byte leaves room for the terminator.
std::string ThisHost() {
  char name[IPC_OQA_HOST_MAX + 1] = "";
  ipc_oqa_gethostname(name, sizeof name, nullptr, 0);
  return name;
}

// The expected form of one target. The test compares these entries with the transport's list
// position by position, so their order is part of the expectation.
struct Want {
  std::string name;
  std::string host;  // "@" for this host's canonical name
  // In host byte order. 0 means that no port was configured, and port_given is then expected to be
  // 0 as well.
  int port;
  // Expected to be 1 when there is no port, and also when a channel asks for the portmapper
  // despite having one, as channel b does with port 7.
  int portmapper;
  int cts_port;  // -1: no CTS sub-target
};

void PrintTo(const Want& w, std::ostream* os) {
  qn_test::printFields(os, "name", w.name, "host", w.host, "port", w.port, "portmapper", w.portmapper,
                       "cts_port", w.cts_port);
}

// One configuration and the list it must produce. app_location and app_port are what the
// application passes at creation; null and 0 mean that it names no server.
struct TargetCase {
  const char* title;
  std::vector<std::string> lines;
  const char* app_location;
  uint16_t app_port;
  std::vector<Want> want;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  qn_test::printFields(os, "title", c.title, "lines", c.lines, "app_location", c.app_location, "app_port",
                       c.app_port, "want", c.want);
}

// The handle is a member so that TearDown destroys it even when an assertion ends the test body
// early. It stays null if the body stops before the creation.
class TargetTable : public ::testing::TestWithParam<TargetCase> {
 protected:
  void TearDown() override {
    if (h_) vek_destroy_handle(h_);
  }
  edsock::TempRoot root_;
  VekHandle* h_ = nullptr;
};

// Creates a real send handle from the written file and looks at the list inside its transport.
// Nothing is sent and no server runs, so the ports in the table need no listener.
TEST_P(TargetTable, BuildsTheListInPriorityOrder) {
  const auto& c = GetParam();
  std::vector<std::string> lines{"BufferEvents=NO", "TransportList=s", "sType=SOCKET"};
  lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  std::string conf = root_.Write("vek.conf", lines);
  h_ = vek_create_handle_c(conf.c_str(), c.app_location, c.app_port, 0, 2, VEK_DELIVERY_MODE_SEND);
  ASSERT_NE(h_, nullptr);
  ASSERT_NE(h_->currentTransport, nullptr);
  auto* l = static_cast<SocketLocal*>(h_->currentTransport->info->localHandle);
  // Has to end the test on a mismatch: the loop below indexes the targets by the expected count
  // and would read past a shorter list.
  ASSERT_EQ(l->max_targets, static_cast<int>(c.want.size()));
  for (size_t i = 0; i < c.want.size(); ++i) {
    const Target_t* t = l->targets[i];
    const Want& w = c.want[i];
    // Adds the position to each failure message, since the checks in the loop look alike for all
    // targets.
    SCOPED_TRACE("target " + std::to_string(i));
    EXPECT_STREQ(t->name, w.name.c_str());
    // The local name differs from machine to machine, so the table holds "@" and the real name is
    // put in here.
    EXPECT_EQ(std::string(t->host), w.host == "@" ? ThisHost() : w.host);
    // Targets keep their ports in network byte order, the table in host order.
    EXPECT_EQ(ntohs(t->port), w.port);
    EXPECT_EQ(t->port_given, w.port != 0);
    EXPECT_EQ(t->use_portmapper, w.portmapper);
    EXPECT_NE(t->addrs, nullptr);
    if (w.cts_port < 0) {
      EXPECT_EQ(t->cts_target, nullptr);
    } else {
      // Stops before the two checks below would follow a null pointer.
      ASSERT_NE(t->cts_target, nullptr);
      EXPECT_EQ(ntohs(t->cts_target->port), w.cts_port);
      EXPECT_EQ(t->cts_target->cts, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, TargetTable,
    ::testing::Values(
        TargetCase{"NothingConfiguredIsThisHostWithThePortmapper",
                   {},
                   nullptr,
                   0,
                   {{"oqa_target_01", "@", 0, 1, -1}}},
        TargetCase{"NoDefaultLocationNoTarget", {"UseDefaultLocation=NO"}, nullptr, 0, {}},
        TargetCase{"DefaultLocationOtherWordsChangeNothing",
                   {"UseDefaultLocation=no"},
                   nullptr,
                   0,
                   {{"oqa_target_01", "@", 0, 1, -1}}},
        TargetCase{"ThreeHostsOnePort",
                   {"ServerLocation=127.0.0.1,localhost,127.0.0.1", "ServerPort=5529"},
                   nullptr,
                   0,
                   {{"legacy_01", "127.0.0.1", 5529, 0, -1},
                    {"legacy_02", "localhost", 0, 1, -1},
                    {"legacy_03", "127.0.0.1", 0, 1, -1}}},
        TargetCase{"CtsEntriesPairedByPosition",
                   {"ServerLocation=127.0.0.1,127.0.0.1", "ServerPort=1,2", "ServerPortCTS=NO,5530"},
                   nullptr,
                   0,
                   {{"legacy_01", "127.0.0.1", 1, 0, -1}, {"legacy_02", "127.0.0.1", 2, 0, 5530}}},
        TargetCase{
            "PortWithoutLocationIsThisHost", {"ServerPort=9"}, nullptr, 0, {{"legacy_01", "@", 9, 0, -1}}},
        TargetCase{"ChannelsWinOverFlatKeys",
                   {"sChannels=c", "cServerLocation=127.0.0.1", "cPort=7", "ServerLocation=localhost",
                    "ServerPort=9"},
                   nullptr,
                   0,
                   {{"c", "127.0.0.1", 7, 0, -1}}},
        TargetCase{"ApplicationTargetComesFirst",
                   {"ServerLocation=localhost", "ServerPort=9"},
                   "127.0.0.1",
                   6000,
                   {{"oqa_target_01", "127.0.0.1", 6000, 0, -1}, {"legacy_01", "localhost", 9, 0, -1}}},
        TargetCase{"UnresolvableHostIsSkipped",
                   {"ServerLocation=no-such-host.invalid,127.0.0.1", "ServerPort=1,2"},
                   nullptr,
                   0,
                   {{"legacy_01", "127.0.0.1", 2, 0, -1}}},
        TargetCase{"ChannelPortSettings",
                   {"sChannels=a,b,c,d", "aServerLocation=127.0.0.1", "bServerLocation=127.0.0.1", "bPort=7",
                    "bPortMapper=YES", "cServerLocation=127.0.0.1", "cPort=8", "cCTSPort=18",
                    "dServerLocation=127.0.0.1", "dPort=9", "dCTSPort=No"},
                   nullptr,
                   0,
                   {{"a", "127.0.0.1", 0, 1, -1},
                    {"b", "127.0.0.1", 7, 1, -1},
                    {"c", "127.0.0.1", 8, 0, 18},
                    {"d", "127.0.0.1", 9, 0, -1}}},
        TargetCase{"ChannelWithoutDefinitionFallsBackToThisHost",
                   {"sChannels=nodef"},
                   nullptr,
                   0,
                   {{"oqa_target_01", "@", 0, 1, -1}}},
        TargetCase{"ChannelWithoutLocationUsesThisHostWhenNothingElseIsConfigured",
                   {"sChannels=c", "cPort=7"},
                   nullptr,
                   0,
                   {{"c", "@", 7, 0, -1}}},
        TargetCase{"ChannelWithoutLocationIsDroppedWhenFlatKeysAreSet",
                   {"sChannels=c", "cPort=7", "ServerPort=9"},
                   nullptr,
                   0,
                   {{"legacy_01", "@", 9, 0, -1}}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(TargetPrint, ShowsSettingsAndMasksThePassword) {
  // The strings are copied with strdup because the target takes them over and destroyTarget_t
  // releases them; a literal could not be freed.
  Target_t* t = createTarget_t();
  t->name = strdup("c");
  t->host = strdup("127.0.0.1");
  // Needs the host to be set. It supplies the part in angle brackets, the canonical name and the
  // address, which the printed text below shows.
  target_resolute(t);
  t->port = htons(7);
  t->port_given = 1;
  // The text comes from the heap and is the caller's to free, also for the null target further
  // down.
  char* s = printTarget_str(t);
  EXPECT_STREQ(s, "[c] 127.0.0.1 <127.0.0.1@127.0.0.1>:7 1\n");
  free(s);
  // Setting the RPC and key store fields makes the same function add its "pm" and "ssl" sections;
  // the part before them must stay as it was.
  t->rpc_name = strdup("vek_server");
  t->rpc_number = 100033057;
  t->rpc_version = 1;
  t->key_store = strdup("/etc/keys.p12");
  t->key_store_pw = strdup("s3cret");
  t->fips = 1;
  s = printTarget_str(t);
  // The password has six characters and the mask seven stars, so the printed text does not show
  // its length either.
  EXPECT_STREQ(
      s,
      "[c] 127.0.0.1 <127.0.0.1@127.0.0.1>:7 1 --> pm vek_server 100033057:1 --> ssl : FIPS mode [1] "
      "key_store [/etc/keys.p12] key_store_pw [*******] \n");
  EXPECT_EQ(std::string(s).find("s3cret"), std::string::npos);
  free(s);
  // The copy must carry the real password, not the mask, or it could not open the key store.
  // Destroying copy and original one after the other works because each has strings of its own.
  Target_t* copy = cloneTarget_t(t);
  EXPECT_STREQ(copy->key_store_pw, "s3cret");
  EXPECT_EQ(copy->cts_target, nullptr);
  destroyTarget_t(copy);
  destroyTarget_t(t);
  s = printTarget_str(nullptr);
  EXPECT_STREQ(s, "null target");
  free(s);
  EXPECT_EQ(destroyTarget_t(nullptr), -1);
}

// The result of name_resolute says what kind of text it was given, not whether it was found. An
// unknown host is still TARGET_RESOLVED_NAME; the missing list is what shows the failure.
TEST(TargetResolution, AddressTextsAndNamesAreToldApart) {
  char* canon = nullptr;
  ipc_oqa_addrinfo* list = nullptr;
  EXPECT_EQ(name_resolute("127.0.0.1", &canon, &list), TARGET_RESOLVED_ADDRESS);
  ASSERT_NE(list, nullptr);
  ipc_oqa_freeaddrinfo(list);
  free(canon);
  // Cleared after the free so that the next call starts without a dangling pointer.
  canon = nullptr;
  EXPECT_EQ(name_resolute("localhost", &canon, &list), TARGET_RESOLVED_NAME);
  ASSERT_NE(list, nullptr);
  ipc_oqa_freeaddrinfo(list);
  free(canon);
  canon = nullptr;
  EXPECT_EQ(name_resolute("no-such-host.invalid", &canon, &list), TARGET_RESOLVED_NAME);
  // list still held the address freed above, so null here shows that a failed lookup resets it.
  // Callers can therefore test the list alone.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(reachable_host("localhost"), 1);
  EXPECT_EQ(reachable_host(""), 0);
  uint32_t a = 0;
  // 1 stands for a dotted address and 2 for a name. The address is stored in network byte order,
  // as inet_addr gives it.
  EXPECT_EQ(determine_type("10.1.2.3", &a), 1);
  EXPECT_EQ(a, inet_addr("10.1.2.3"));
  EXPECT_EQ(determine_type("host", &a), 2);
}

}  // namespace
