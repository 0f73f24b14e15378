// "moxa rsrc ls" and "moxa events" as the administrator reads them: names
// that hold controls, sorted rows, the operational state without asking,
// one exit code for "nothing matches", and events that name their
// resource. Against a Tarn server and a resource manager in the test
// process, under a temporary root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_rm_fixture.h"
#include "moxa_cli/RsrcCommand.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMRegistryStore.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/RMTree.h"
#include "qn_test/free_port.h"
#include "tarn/DomainCertificates.h"
#include "tarn/MembershipSource.h"
#include "tarn/PeerLink.h"
#include "tarn/ResourceManagerLink.h"
#include "tarn/TarnServer.h"
#include "tarn/tn.h"

namespace moxa_cli {
namespace {

using namespace moxa_rmf2v;

constexpr char kClass[] = "Fixture.CliListing";

const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
};
const moxa_rmf::RMDynAttrDefs kDyn[] = {{"OpState", QN_UINT32, nullptr, TARN_STATE, 1, {0x06}}};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,  0x3d, kInvalid, nullptr, nullptr, nullptr, 0,       kAttrs, 2,
                                   nullptr, 0,    kDyn,     1,       nullptr, 0,       nullptr, 0};

using clitest::StateRcp;

class StateRccp : public RMRccp {
 public:
  explicit StateRccp(RMRmcp* rmcp) : RMRccp(&kDef, rmcp, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new StateRcp(h, this);
  }
};

using Result = clitest::CommandResult;
using clitest::readAll;

class RsrcListingTest : public clitest::ServedManagerTest<StateRccp> {
 protected:
  RsrcListingTest() : ServedManagerTest("qn-cli-listing", "Fixture.CliListingRMd", kClass) {}
  void make(const std::string& name) {
    const Result r = rsrc({"mk", "-c", kClass, "Name=" + name});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

// A name is stored as given; listed, it cannot forge a row nor drive the
// terminal, and --json of it parses.
TEST_F(RsrcListingTest, NamesWithControlsStayInTheirCell) {
  make("evil\nforged     1");
  make("\x1b[2Jclear");
  make("bad\xff");
  Result r = rsrc({"ls", "-c", kClass, "Name"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Name\n"
            "\\x1b[2Jclear\n"
            "bad\\xff\n"
            "evil\\nforged     1\n")
      << r.out;
  r = rsrc({"ls", "-c", kClass, "Name", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
  std::vector<std::string> names;
  for (const auto& res : j.at("resources")) names.push_back(res.at("attributes").at("Name"));
  EXPECT_EQ(names, (std::vector<std::string>{"\x1b[2Jclear", "bad\\xff", "evil\nforged     1"}));
}

// An invalid byte and the same four characters typed literally are two
// names, told apart in the table and in --json alike.
TEST_F(RsrcListingTest, AnInvalidByteAndItsSpellingStayApart) {
  make("bad\xff");
  make("bad\\xff");
  Result r = rsrc({"ls", "-c", kClass, "Name"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Name\n"
            "bad\\\\xff\n"
            "bad\\xff\n")
      << r.out;
  r = rsrc({"ls", "-c", kClass, "Name", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
  std::vector<std::string> names;
  for (const auto& res : j.at("resources")) names.push_back(res.at("attributes").at("Name"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad\\\\xff", "bad\\xff"}));
}

// Rows come sorted whatever order the resources were made in, and a
// listing without names shows the operational state.
TEST_F(RsrcListingTest, RowsSortedAndOpStateByDefault) {
  for (const char* name : {"web", "app", "db"}) make(name);
  Result r = rsrc({"ls", "-c", kClass, "Name"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Name\napp\ndb\nweb\n");
  r = rsrc({"ls", "-c", kClass});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string header = r.out.substr(0, r.out.find('\n'));
  EXPECT_NE(header.find("Name"), std::string::npos) << r.out;
  EXPECT_NE(header.find("OpState"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("app   2 (offline)"), std::string::npos) << r.out;
  r = rsrc({"ls", "-c", kClass, "-s", "Name==\"db\"", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j.at("resources").at(0).at("attributes").at("OpState"), 2) << r.out;
}

// A manager whose selections name each resource twice, as the answers of
// two nodes that both think they own an aggregate would.
class TwiceRccp : public StateRccp {
 public:
  using StateRccp::StateRccp;
  void enumerateResources(RMEnumResourcesResponse* response) override {
    RMEnumResourcesResponse inner;
    StateRccp::enumerateResources(&inner);
    twice(inner, response);
  }
  void enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection) override {
    RMEnumResourcesResponse inner;
    StateRccp::enumerateSelectResources(&inner, selection);
    twice(inner, response);
  }

 private:
  static void twice(RMEnumResourcesResponse& inner, RMEnumResourcesResponse* response) {
    std::vector<qn_resource_handle> handles = inner.getHandles();
    const std::size_t n = handles.size();
    for (std::size_t i = 0; i < n; ++i) handles.push_back(handles[i]);
    response->addResourceHandles(handles.data(), static_cast<std::uint32_t>(handles.size()));
    response->complete();
  }
};

class RsrcListingTwiceTest : public clitest::ServedManagerTest<TwiceRccp> {
 protected:
  RsrcListingTwiceTest() : ServedManagerTest("qn-cli-twice", "Fixture.CliListingRMd", kClass) {}
};

// One resource is one row with each column once, and one JSON object
// with each key once, however many records the answer has for it.
TEST_F(RsrcListingTwiceTest, OneResourceIsOneRowWhateverTheAnswerRepeats) {
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=web"}).code, 0);
  Result r = rsrc({"ls", "-c", kClass});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string header = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(header.find("Name"), header.rfind("Name")) << r.out;
  EXPECT_EQ(header.find("OpState"), header.rfind("OpState")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  r = rsrc({"ls", "-c", kClass, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("\"OpState\""), r.out.rfind("\"OpState\"")) << r.out;
  EXPECT_EQ(r.out.find("\"Name\""), r.out.rfind("\"Name\"")) << r.out;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j.at("resources").size(), 1u) << r.out;
}

// A membership that stays as given: with node 1 alone, the second node of
// a domain of two is not in it, and every command's part there is answered
// at once as not reachable.
class FixedMembership : public tarn::MembershipSource {
 public:
  explicit FixedMembership(std::vector<std::uint32_t> nodes) : nodes_(std::move(nodes)) {}
  bool start(tarn::MembershipListener* listener, std::string*) override {
    listener->membershipChanged(current());
    return true;
  }
  void stop() override {}
  tarn::MembershipView current() const override { return tarn::MembershipView{nodes_, true, true}; }

 private:
  const std::vector<std::uint32_t> nodes_;
};

class RsrcListingNodeDownTest : public clitest::ServedManagerTest<StateRccp> {
 protected:
  RsrcListingNodeDownTest() : ServedManagerTest("qn-cli-nodedown", "Fixture.CliListingRMd", kClass) {}
  void configure(tarn::TarnServerConfig* config) override {
    if (!down_) return;
    tarn::PemCredentials ca, cert;
    std::string error;
    ASSERT_TRUE(tarn::makeDomainAuthority("Alpha", 1, &ca, &error)) << error;
    ASSERT_TRUE(tarn::issueNodeCertificate(ca, "Alpha", "n1", 1, &cert, &error)) << error;
    ASSERT_TRUE(tarn::writeCredentialFile(root_ + "/ca.pem", ca.certificatePem, 0644, &error) &&
                tarn::writeCredentialFile(root_ + "/node.pem", cert.certificatePem, 0644, &error) &&
                tarn::writeCredentialFile(root_ + "/node.key", cert.privateKeyPem, 0600, &error))
        << error;
    config->clusterName = "Alpha";
    config->nodes = {{1, 0x11, "n1"}, {2, 0x22, "n2"}};
    config->membership = &membership_;
    config->membershipFallback = false;
    config->usePeerLink = true;
    config->peerLink.localNodeNumber = 1;
    config->peerLink.localNodeName = "n1";
    config->peerLink.listenAddress = "127.0.0.1";
    config->peerLink.listenPort = qn_test::freePort();
    config->peerLink.caFile = root_ + "/ca.pem";
    config->peerLink.certFile = root_ + "/node.pem";
    config->peerLink.keyFile = root_ + "/node.key";
    config->peerLink.peers.push_back(tarn::PeerAddress{2, "n2", "127.0.0.1", qn_test::freePort()});
  }
  FixedMembership membership_{{1}};
  bool down_ = false;  // with the second node, out of the membership
};

// With a node down a listing shows what the others answered, names the
// node once on one line (however many queries the listing made) and
// exits 0.
TEST_F(RsrcListingNodeDownTest, ANodeDownIsNamedOnceAndTheListingExitsZero) {
  // Defined while the domain is this node alone; then node n2 is out.
  const Result made = rsrc({"mk", "-c", kClass, "Name=web"});
  ASSERT_EQ(made.code, 0) << made.err;
  down_ = true;
  restartServer();
  ASSERT_FALSE(HasFatalFailure());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ls", "-c", kClass}, {"ls", "-c", kClass, "Name", "OpState"}, {"ls", "-c", kClass, "--json"}}) {
    const Result r = rsrc(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("web"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "moxa rsrc: Fixture.CliListing: warning: node n2 is not in the domain's membership; listed is "
              "what the other nodes answered\n")
        << args.back();
  }
  // A command that acts on what a selection matched says it once too (the
  // request itself then meets this side's lack of quorum).
  const Result r = rsrc({"offline", "-c", kClass, "-s", "Name==\"web\""});
  const std::string warning =
      "moxa rsrc: Fixture.CliListing: warning: node n2 is not in the domain's membership; acting on what the "
      "other nodes answered\n";
  ASSERT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
}

// A domain of two nodes, both in the membership, whose second is linked
// (its certificate is the domain's) and never answers, as a node still
// rejoining after a heal may: each part sent there ends at the server's
// bound.
class SilentPeer : public tarn::PeerLinkHandler {
 public:
  void peerFrame(std::uint32_t, std::vector<std::uint8_t>) override {}
  void peerUp(std::uint32_t) override { up = true; }
  void peerProblem(std::uint32_t, const std::string&) override {}
  std::atomic<bool> up{false};
};

class RsrcListingSilentPeerTest : public clitest::ServedManagerTest<StateRccp> {
 protected:
  static constexpr std::uint32_t kBoundMs = 2000;
  RsrcListingSilentPeerTest() : ServedManagerTest("qn-cli-silent", "Fixture.CliListingRMd", kClass) {}
  void TearDown() override {
    ServedManagerTest::TearDown();
    if (peer_) peer_->stop();
  }
  void configure(tarn::TarnServerConfig* config) override {
    if (!silent_) return;
    tarn::PemCredentials ca, one, two;
    std::string error;
    ASSERT_TRUE(tarn::makeDomainAuthority("Alpha", 1, &ca, &error)) << error;
    ASSERT_TRUE(tarn::issueNodeCertificate(ca, "Alpha", "n1", 1, &one, &error)) << error;
    ASSERT_TRUE(tarn::issueNodeCertificate(ca, "Alpha", "n2", 1, &two, &error)) << error;
    ASSERT_TRUE(tarn::writeCredentialFile(root_ + "/ca.pem", ca.certificatePem, 0644, &error) &&
                tarn::writeCredentialFile(root_ + "/n1.pem", one.certificatePem, 0644, &error) &&
                tarn::writeCredentialFile(root_ + "/n1.key", one.privateKeyPem, 0600, &error) &&
                tarn::writeCredentialFile(root_ + "/n2.pem", two.certificatePem, 0644, &error) &&
                tarn::writeCredentialFile(root_ + "/n2.key", two.privateKeyPem, 0600, &error))
        << error;
    const std::uint16_t port1 = qn_test::freePort();
    tarn::PeerLinkConfig second;
    second.localNodeNumber = 2;
    second.localNodeName = "n2";
    second.listenAddress = "127.0.0.1";
    second.caFile = root_ + "/ca.pem";
    second.certFile = root_ + "/n2.pem";
    second.keyFile = root_ + "/n2.key";
    second.peers.push_back(tarn::PeerAddress{1, "n1", "127.0.0.1", port1});
    peer_ = tarn::makePeerLink(second, &silent_peer_);
    ASSERT_TRUE(peer_->start(&error)) << error;
    config->clusterName = "Alpha";
    config->nodes = {{1, 0x11, "n1"}, {2, 0x22, "n2"}};
    config->membership = &both_;
    config->membershipFallback = false;
    config->peerAnswerMs = kBoundMs;
    config->usePeerLink = true;
    config->peerLink.localNodeNumber = 1;
    config->peerLink.localNodeName = "n1";
    config->peerLink.listenAddress = "127.0.0.1";
    config->peerLink.listenPort = port1;
    config->peerLink.caFile = root_ + "/ca.pem";
    config->peerLink.certFile = root_ + "/n1.pem";
    config->peerLink.keyFile = root_ + "/n1.key";
    config->peerLink.peers.push_back(tarn::PeerAddress{2, "n2", "127.0.0.1", peer_->port()});
  }
  // The silent node's link up, seen by the server: the node is in its view.
  bool linked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint8_t nothing = 0;
      peer_->send(1, &nothing, 1, nullptr);
      if (silent_peer_.up.load()) {
        const Result r = rsrc({"ls", "-c", kClass, "Name"});
        if (r.err.find("not in the domain's membership") == std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  FixedMembership both_{{1, 2}};
  SilentPeer silent_peer_;
  std::unique_ptr<tarn::PeerLink> peer_;
  bool silent_ = false;
};

// A listing asks for the persistent attributes and the operational state:
// with a node that does not answer it still answers within the server's
// bound (the two queries wait for it together, not one after the other)
// and names the node.
TEST_F(RsrcListingSilentPeerTest, AListingWaitsForANodeThatDoesNotAnswerOnceAndNamesIt) {
  const Result made = rsrc({"mk", "-c", kClass, "Name=web"});
  ASSERT_EQ(made.code, 0) << made.err;
  silent_ = true;
  restartServer();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(linked());
  const auto start = std::chrono::steady_clock::now();
  const Result r = rsrc({"ls", "-c", kClass});
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("web"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OpState"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("node n2 did not answer within 2000 ms"), std::string::npos) << r.err;
  // Two bounds one after the other would be 4000 ms at least.
  EXPECT_LT(took.count(), 2 * kBoundMs - 200) << r.err;
}

// "Nothing matches" is one exit code for every command that selects.
TEST_F(RsrcListingTest, NoMatchIsOneExitCode) {
  make("a");
  const std::string none = "Name==\"zz\"";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"ls", "-c", kClass, "-s", none},
                                             {"ls", "-c", kClass, "-s", none, "Name", "--json"},
                                             {"ch", "-c", kClass, "-s", none, "Name=b"},
                                             {"rm", "-c", kClass, "-s", none},
                                             {"offline", "-c", kClass, "-s", none}}) {
    const Result r = rsrc(args);
    EXPECT_EQ(r.code, static_cast<int>(ResourceExit::NoMatch)) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("no resource of Fixture.CliListing matches"), std::string::npos) << r.err;
  }
  // An empty listing of the whole class is no failure.
  ASSERT_EQ(rsrc({"rm", "-c", kClass, "-s", "Name like '%'"}).code, 0);
  EXPECT_EQ(rsrc({"ls", "-c", kClass, "Name"}).code, 0);
}

// An event line names the resource beside its handle.
TEST_F(RsrcListingTest, EventsNameTheirResource) {
  make("web\n1");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  std::FILE* err = std::tmpfile();
  std::atomic<int> code{-1};
  std::thread watcher([&] {
    code = runEvents({"-c", kClass, "-e", "OpState!=OpState@P", "--immediate", "--count", "2"}, out, err);
    std::fclose(out);
  });
  std::FILE* in = ::fdopen(fds[0], "r");
  char line[4096];
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr) << readAll(err);
  EXPECT_NE(std::string(line).find("  web\\n1  0x"), std::string::npos) << line;
  const std::vector<RMRcp*> rcps = rccp_->getRcps();
  ASSERT_EQ(rcps.size(), 1u);
  static_cast<StateRcp*>(rcps.front())->setState(1);
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_NE(std::string(line).find("  web\\n1  0x"), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("OpState=1"), std::string::npos) << line;
  watcher.join();
  EXPECT_EQ(code.load(), 0) << readAll(err);
  std::fclose(in);
}

// A name that holds controls and a byte that is not UTF-8 stays on its
// event line, spelt out, and --json of the event parses and names it so.
TEST_F(RsrcListingTest, EventsKeepNamesWithControlsOnTheirLine) {
  make("evil\x1b[2J\xff\nforged");
  for (const bool json : {false, true}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::vector<std::string> args{"-c", kClass, "-e", "OpState>=0", "--immediate", "--count", "1"};
    if (json) args.push_back("--json");
    ASSERT_EQ(runEvents(args, out, err), 0) << readAll(err);
    const std::string text = readAll(out);
    std::fclose(err);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    if (!json) {
      EXPECT_NE(text.find("  evil\\x1b[2J\\xff\\nforged  0x"), std::string::npos) << text;
      continue;
    }
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(text)) << text;
    EXPECT_EQ(j.at("name"), "evil\x1b[2J\\xff\nforged") << text;
  }
}

// A refused online says what the system knows of the resource after the
// manager's own message: a failed one needs a reset first.
TEST_F(RsrcListingTest, RefusedOnlineSaysTheResourceFailed) {
  make("db");
  const std::vector<RMRcp*> rcps = rccp_->getRcps();
  ASSERT_EQ(rcps.size(), 1u);
  static_cast<StateRcp*>(rcps.front())->setState(3);
  Result r = rsrc({"online", "-c", kClass, "-s", "Name==\"db\""});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Failed));
  EXPECT_NE(r.err.find("(0x"), std::string::npos) << "the manager's message stays: " << r.err;
  EXPECT_NE(r.err.find("; the resource is 3 (failed offline): it failed, reset it first"), std::string::npos)
      << r.err;
  r = rsrc({"offline", "-c", kClass, "-s", "Name==\"db\"", "--json"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Failed));
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_NE(j.at("resources").at(0).at("error").get<std::string>().find("the resource is 3 (failed offline)"),
            std::string::npos)
      << r.out;
}

TEST(RefusalNoteTest, NamesTheState) {
  EXPECT_EQ(refusalNote("online", 3),
            "; the resource is 3 (failed offline): it failed, reset it first (moxa rsrc reset)");
  EXPECT_EQ(refusalNote("online", 131),
            "; the resource is 131 (failed offline, manual): it failed, reset it first (moxa rsrc reset)");
  EXPECT_EQ(refusalNote("offline", 3), "; the resource is 3 (failed offline)");
  EXPECT_EQ(refusalNote("reset", 1), "; the resource is 1 (online)");
  EXPECT_EQ(refusalNote("online", 4000), "; the resource is 4000");
}

// Every command's --help lists its exit codes, "no match" among them where
// the command selects.
TEST(HelpTest, ListsTheExitCodes) {
  struct Case {
    const char* command;
    int (*run)(const std::vector<std::string>&, std::FILE*, std::FILE*);
    const char* noMatch;
  };
  const Case cases[] = {{"rsrc", runRsrc, "4 no resource matches the selection"},
                        {"action", runAction, "4 no resource matches"},
                        {"events", runEvents, nullptr}};
  for (const Case& c : cases) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(c.run({"--help"}, out, err), 0) << c.command;
    const std::string help = readAll(out);
    std::fclose(err);
    EXPECT_NE(help.find("exit codes: 0 success, 1 usage, 2 moxad cannot be reached"), std::string::npos)
        << c.command << ":\n"
        << help;
    if (c.noMatch != nullptr) {
      EXPECT_NE(help.find(c.noMatch), std::string::npos) << c.command;
    }
  }
}

// "action --help" is where an administrator learns to move a group: the
// request, what its Nodes mean, and that a done move is cancelled before
// the next, each with a command line to copy.
TEST(HelpTest, ActionHelpShowsTheGroupActionsWithExamples) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_EQ(runAction({"--help"}, out, err), 0);
  const std::string help = readAll(out);
  std::fclose(err);
  for (const char* part :
       {"SubmitRequest Priority:uint32=P Action:uint32=A", "2 move", "6 cancel move",
        "for a move the nodes the group is to leave", "2621-029",
        "Action:uint32=2 Source:text=Operator 'Nodes:uint64[]={n2}'", "Action:uint32=6 Source:text=Operator",
        "Action:uint32=0 Source:text=Operator", "ListRequest"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
  }
}

// rm of an aggregate takes its constituents with it: their turn finds them
// gone, which is what rm asked for; a resource gone before anything was
// removed is still reported.
TEST(RemovalTest, GoneWithAnEarlierRemovalCountsAsRemoved) {
  struct Case {
    std::uint32_t errnum;
    bool removedBefore;
    bool removed;
  };
  const Case cases[] = {
      {TN_E_NO_SUCH_RESOURCE, true, true},
      {TN_E_NO_SUCH_RESOURCE, false, false},
      {TN_E_NO_SUCH_CLASS, true, false},
      {0x10001, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removedWithAnEarlier(c.errnum, c.removedBefore), c.removed)
        << std::hex << c.errnum << " " << c.removedBefore;
  }
}

}  // namespace
}  // namespace moxa_cli
