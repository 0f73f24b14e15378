/*
 * Checks the domain definition in three layers. Text goes through parseDomainDefinition, whose
 * result holds a status, the domain and an error text; formatDomainDefinition turns a domain back
 * into text, and the round-trip tests parse that again. A table of broken inputs pins the reason
 * given for each refusal. The file tests then write, read and remove the definition below a
 * temporary root, and tell a missing file, which is a normal state, from a broken one, which is an
 * error.
 */
#include "moxa_rmf2v/DomainDefinition.h"

#include <ostream>
#include <gtest/gtest.h>

#include "rmf_test_root.h"
#include "qn_test/case_name.h"

namespace moxa_rmf2v {
namespace {

// Packs the tolerated forms into one text: a comment, an empty line, a leading tab, repeated
// blanks, "0X" beside "0x" and an IPv6 address. The first node id has its top bit set, so it fits
// only an unsigned 64-bit value.
constexpr char kGood[] =
    "# comment\n"
    "version 1\n"
    "\n"
    "cluster Alpha_1.x\n"
    "local 2\n"
    "node 1 0x8f3a5b6c7d8e9f01 n1 192.168.1.1\n"
    "\tnode  2  0X2  n2  fe80::1\n";

TEST(DomainDefinitionTest, ParsesAValidFile) {
  const DomainReadResult r = parseDomainDefinition(kGood);
  ASSERT_EQ(r.status, DomainReadStatus::Ok) << r.error;
  EXPECT_EQ(r.domain.clusterName, "Alpha_1.x");
  EXPECT_EQ(r.domain.localNodeNumber, 2u);
  ASSERT_EQ(r.domain.nodes.size(), 2u);
  EXPECT_EQ(r.domain.nodes[0].id, 0x8f3a5b6c7d8e9f01ull);
  EXPECT_EQ(r.domain.nodes[1].address, "fe80::1");
  // Stops the test on null, because the next line dereferences the result. "local 2" selects the
  // second node entry by its number.
  ASSERT_NE(r.domain.localNode(), nullptr);
  EXPECT_EQ(r.domain.localNode()->name, "n2");
  // A number without a node entry gives null, so callers must check before use.
  EXPECT_EQ(r.domain.findNode(3), nullptr);
  // A file without peer ports (the older form) gives every node the usual one.
  EXPECT_EQ(r.domain.nodes[0].peerPort, kDomainDefaultPeerPort);
}

// Mixes a node with its own port and one without in the same file: the port is decided line by
// line. The text is parsed again at the end to show that 7001 survives the writing.
TEST(DomainDefinitionTest, PeerPortIsOptionalAndRoundTrips) {
  const DomainReadResult r = parseDomainDefinition(
      "version 1\ncluster A\nlocal 1\nnode 1 0x1 n1 127.0.0.1 7001\nnode 2 0x2 n2 127.0.0.1\n");
  ASSERT_EQ(r.status, DomainReadStatus::Ok) << r.error;
  EXPECT_EQ(r.domain.nodes[0].peerPort, 7001);
  EXPECT_EQ(r.domain.nodes[1].peerPort, kDomainDefaultPeerPort);
  const std::string text = formatDomainDefinition(r.domain);
  EXPECT_NE(text.find("n1 127.0.0.1 7001\n"), std::string::npos) << text;
  // The usual port is not written, so the line keeps the older form.
  EXPECT_NE(text.find("n2 127.0.0.1\n"), std::string::npos) << text;
  const DomainReadResult again = parseDomainDefinition(text);
  ASSERT_EQ(again.status, DomainReadStatus::Ok) << again.error;
  EXPECT_EQ(again.domain.nodes[0].peerPort, 7001);
}

TEST(DomainDefinitionTest, AccessGroupsAreOptionalAndRoundTrip) {
  // The address is just "a": the parser takes it as a word and does not ask for a numeric address.
  const DomainReadResult plain = parseDomainDefinition("version 1\ncluster A\nlocal 1\nnode 1 0x1 n1 a\n");
  ASSERT_EQ(plain.status, DomainReadStatus::Ok) << plain.error;
  EXPECT_TRUE(plain.domain.clientGroup.empty());
  EXPECT_TRUE(plain.domain.adminGroup.empty());
  // Left out when empty, so the file keeps the older form.
  EXPECT_EQ(formatDomainDefinition(plain.domain).find("_group"), std::string::npos);
  const DomainReadResult r = parseDomainDefinition(
      "version 1\ncluster A\nlocal 1\nclient_group ops\nadmin_group wheel\nnode 1 0x1 n1 a\n");
  ASSERT_EQ(r.status, DomainReadStatus::Ok) << r.error;
  EXPECT_EQ(r.domain.clientGroup, "ops");
  EXPECT_EQ(r.domain.adminGroup, "wheel");
  const DomainReadResult again = parseDomainDefinition(formatDomainDefinition(r.domain));
  ASSERT_EQ(again.status, DomainReadStatus::Ok) << again.error;
  EXPECT_EQ(again.domain.clientGroup, "ops");
  EXPECT_EQ(again.domain.adminGroup, "wheel");
}

// The protection method: by name or number, the default left out of the
// file, every other one written by name.
TEST(DomainDefinitionTest, ProtectionMethodIsOptionalAndRoundTrips) {
  const DomainReadResult plain = parseDomainDefinition("version 1\ncluster A\nlocal 1\nnode 1 0x1 n1 a\n");
  ASSERT_EQ(plain.status, DomainReadStatus::Ok) << plain.error;
  EXPECT_EQ(plain.domain.protection, CritRsrcProtMethod::HardReset);
  EXPECT_EQ(formatDomainDefinition(plain.domain).find("protection"), std::string::npos);
  // The name and the number 5 select the same method, and both are written back as NOOP_MODE.
  for (const char* given : {"NOOP_MODE", "5"}) {
    const DomainReadResult r = parseDomainDefinition(
        std::string("version 1\ncluster A\nlocal 1\nprotection ") + given + "\nnode 1 0x1 n1 a\n");
    ASSERT_EQ(r.status, DomainReadStatus::Ok) << given << ": " << r.error;
    EXPECT_EQ(r.domain.protection, CritRsrcProtMethod::Noop) << given;
    const std::string text = formatDomainDefinition(r.domain);
    EXPECT_NE(text.find("protection NOOP_MODE\n"), std::string::npos) << text;
    EXPECT_EQ(parseDomainDefinition(text).domain.protection, CritRsrcProtMethod::Noop);
  }
  EXPECT_STREQ(critRsrcProtMethodName(6), "RESTART_MOXA_MODE");
  // The number 8 lies past the known methods. The function then returns a fixed text and not null,
  // so its result can be printed without a check.
  EXPECT_STREQ(critRsrcProtMethodName(8), "UNKNOWN CRITICAL RESOURCE PROTECTION METHOD");
}

// The why field is a part of the expected message, so the rest of the wording may change without
// breaking the case.
struct BadDomain {
  const char* label;
  std::string text;
  const char* why;
};
void PrintTo(const BadDomain& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class DomainDefinitionBadTest : public ::testing::TestWithParam<BadDomain> {};

TEST_P(DomainDefinitionBadTest, IsInvalidWithItsReason) {
  const DomainReadResult r = parseDomainDefinition(GetParam().text);
  EXPECT_EQ(r.status, DomainReadStatus::Invalid);
  EXPECT_NE(r.error.find(GetParam().why), std::string::npos) << r.error;
}

const std::string kHead = "version 1\ncluster A\nlocal 1\n";
const std::string kNode1 = "node 1 0x1 n1 a1\n";

// Many cases sit one step past a limit: 65 characters in a cluster name, 33 in a group name, 65536
// for a node number or port, 17 hex digits in a node id. The largest values that are still allowed
// are not tested here. In the two cases with raw bytes, the blank after the escape also ends it; a
// letter "a" directly behind would be read as another hex digit. The bigFile case holds nothing
// but line ends, so its message shows that the size is checked before the missing version entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, DomainDefinitionBadTest,
    ::testing::Values(
        BadDomain{"empty", "", "version entry is missing"},
        BadDomain{"noVersionFirst", "cluster A\nversion 1\n", "line 1: the first entry must be"},
        BadDomain{"version2", "version 2\n", "format version 2 is not known"},
        BadDomain{"noCluster", "version 1\nlocal 1\n" + kNode1, "cluster entry is missing"},
        BadDomain{"noLocal", "version 1\ncluster A\n" + kNode1, "local entry is missing"},
        BadDomain{"noNode", kHead, "has no node"},
        BadDomain{"clusterIW", "version 1\ncluster IW\nlocal 1\n" + kNode1, "line 2: the cluster name"},
        BadDomain{"clusterPath", "version 1\ncluster ../x\nlocal 1\n" + kNode1, "line 2: the cluster name"},
        BadDomain{"clusterSlash", "version 1\ncluster a/b\nlocal 1\n" + kNode1, "cluster name"},
        BadDomain{"clusterLong", "version 1\ncluster " + std::string(65, 'a') + "\nlocal 1\n" + kNode1,
                  "cluster name"},
        BadDomain{"twoClusters", kHead + "cluster B\n" + kNode1, "line 4: a second cluster entry"},
        BadDomain{"localZero", "version 1\ncluster A\nlocal 0\n" + kNode1, "local node number"},
        BadDomain{"localUnknown", "version 1\ncluster A\nlocal 3\n" + kNode1, "local node 3 is not a node"},
        BadDomain{"nodeFields", kHead + "node 1 0x1 n1\n", "line 4: a node entry has"},
        BadDomain{"nodeFieldsMany", kHead + "node 1 0x1 n1 a 7000 x\n", "line 4: a node entry has"},
        BadDomain{"portZero", kHead + "node 1 0x1 n1 a 0\n", "peer port is not a number"},
        BadDomain{"portBig", kHead + "node 1 0x1 n1 a 65536\n", "peer port is not a number"},
        BadDomain{"portJunk", kHead + "node 1 0x1 n1 a 70x\n", "peer port is not a number"},
        BadDomain{"nodeNumberZero", kHead + "node 0 0x1 n1 a\n", "node number is not valid"},
        BadDomain{"nodeNumberBig", kHead + "node 65536 0x1 n1 a\n", "node number is not valid"},
        BadDomain{"nodeNumberSign", kHead + "node -1 0x1 n1 a\n", "node number is not valid"},
        BadDomain{"nodeIdZero", kHead + "node 1 0x0 n1 a\n", "node id"},
        BadDomain{"nodeIdDecimal", kHead + "node 1 17 n1 a\n", "node id"},
        BadDomain{"nodeIdTooLong", kHead + "node 1 0x11112222333344445 n1 a\n", "node id"},
        BadDomain{"nodeIdJunk", kHead + "node 1 0x12g n1 a\n", "node id"},
        BadDomain{"duplicateNumber", kHead + kNode1 + "node 1 0x2 n2 a2\n", "node number 1 appears twice"},
        BadDomain{"duplicateId", kHead + kNode1 + "node 2 0x1 n2 a2\n", "node id appears twice"},
        BadDomain{"duplicateName", kHead + kNode1 + "node 2 0x2 n1 a2\n", "\"n1\" appears twice"},
        BadDomain{"unknownEntry", kHead + kNode1 + "nodes 2\n", "line 5: unknown entry \"nodes\""},
        BadDomain{"twoClientGroups", kHead + "client_group a\nclient_group b\n" + kNode1,
                  "line 5: a second client_group entry"},
        BadDomain{"groupMissing", kHead + "admin_group\n" + kNode1, "line 4: the group name is missing"},
        BadDomain{"groupLong", kHead + "admin_group " + std::string(33, 'g') + "\n" + kNode1, "group name"},
        BadDomain{"protectionUnknown", kHead + "protection REBOOT\n" + kNode1,
                  "line 4: the protection method is missing or not known"},
        BadDomain{"protectionNumber", kHead + "protection 8\n" + kNode1, "protection method"},
        BadDomain{"twoProtections", kHead + "protection 1\nprotection 2\n" + kNode1,
                  "line 5: a second protection entry"},
        BadDomain{"controlByte", kHead + "node 1 0x1 n\x01 a\n", "control or non-ASCII"},
        BadDomain{"nonAscii", kHead + "node 1 0x1 n\xc3\xa9 a\n", "control or non-ASCII"},
        BadDomain{"cutShort", kHead + "node 1 0x1 n1 a1", "no line end"},
        BadDomain{"longLine", kHead + "# " + std::string(kDomainMaxLine, 'x') + "\n", "too long"},
        BadDomain{"bigFile", std::string(kDomainMaxFileSize + 1, '\n'), "larger than"}),
    [](const auto& info) { return std::string(info.param.label); });

class DomainFileTest : public test::TempRootTest {};

// "IW" with an empty error stands for a node without a domain. This is why the table above refuses
// IW as the name of a defined cluster.
TEST_F(DomainFileTest, MissingFileMeansNoDomain) {
  std::string error;
  EXPECT_EQ(readClusterName(&error), "IW");
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(readDomainDefinition().status, DomainReadStatus::NotFound);
}

TEST_F(DomainFileTest, WrittenDefinitionReadsBackUnderTheRoot) {
  DomainDefinition d;
  d.clusterName = "Beta";
  d.localNodeNumber = 7;
  // The local node 7 comes first and 3 second, which shows that the entries keep their order and
  // are not sorted by number. No port is given, so the nodes have the default one.
  d.nodes = {{7, 0xfeedull, "seven", "10.0.0.7"}, {3, 0x3ull, "three", "10.0.0.3"}};
  std::string error;
  ASSERT_TRUE(writeDomainDefinition(d, &error)) << error;
  EXPECT_TRUE(std::filesystem::exists(root_ + "/var/qn/cfg/domain"));
  // The temporary name carries the process id. None may be left beside the finished file after a
  // successful write.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/qn/cfg/domain.tmp." + std::to_string(getpid())));
  const DomainReadResult r = readDomainDefinition();
  ASSERT_EQ(r.status, DomainReadStatus::Ok) << r.error;
  EXPECT_EQ(r.domain.clusterName, "Beta");
  EXPECT_EQ(r.domain.localNode()->id, 0xfeedull);
  EXPECT_EQ(r.domain.nodes[1].name, "three");
  EXPECT_EQ(readClusterName(&error), "Beta");
  // Comparing the formatted texts covers the fields that are not checked one by one above.
  EXPECT_EQ(formatDomainDefinition(r.domain), formatDomainDefinition(d));

  ASSERT_TRUE(removeDomainDefinition(&error));
  EXPECT_EQ(readClusterName(&error), "IW");
  // Removing a definition that is already gone counts as success, so the call can be repeated.
  EXPECT_TRUE(removeDomainDefinition(&error));
}

// The definition is checked before anything reaches the disk: the call fails with a reason and no
// file appears.
TEST_F(DomainFileTest, InvalidDefinitionIsNotWritten) {
  DomainDefinition d;
  d.clusterName = "IW";
  d.localNodeNumber = 1;
  d.nodes = {{1, 1, "n1", "a"}};
  std::string error;
  EXPECT_FALSE(writeDomainDefinition(d, &error));
  EXPECT_NE(error.find("cluster name \"IW\""), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/qn/cfg/domain"));
  d.clusterName = "A";
  // Fields are separated by blanks, so this node would read back with the name "has", the address
  // "blank" and "a" as its port.
  d.nodes[0].name = "has blank";
  EXPECT_FALSE(writeDomainDefinition(d, &error));
}

// The cluster line is valid, but the file as a whole is not, so the name A is not returned. An
// empty name with an error lets the caller tell this from a missing file, which gives "IW" and no
// error.
TEST_F(DomainFileTest, BrokenFileIsAnErrorNotNoDomain) {
  writeSystemFile("/var/qn/cfg/domain", "version 1\ncluster A\n");
  std::string error;
  EXPECT_EQ(readClusterName(&error), "");
  EXPECT_NE(error.find("/var/qn/cfg/domain: the local entry is missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace moxa_rmf2v
