/*
 * Checks the rules behind node membership without starting a corosync: when the online nodes make
 * the domain quorate, how member processes are mapped to node numbers, and which announcement
 * bytes are accepted. The quorum rule runs as a table of cases; the other tests call the table,
 * the codec and the membership source directly.
 */
#include <ostream>
#include <gtest/gtest.h>

#include "NodeMembershipTable.h"
#include "moxa_gscl/CorosyncMembership.h"
#include "qn_test/case_name.h"

namespace moxa_gscl {
namespace {

// In the cases below vq is written as known, quorate, expected votes: {true, false, 3} is a known
// votequorum of three votes that is not quorate.
struct QuorumCase {
  std::size_t online;
  std::size_t domain;
  VotequorumState vq;
  bool quorate;
};
void PrintTo(const QuorumCase& c, std::ostream* os) {
  *os << qn_test::caseName(c.online, "of", c.domain, c.vq.known ? "votes" : "unknown", c.vq.expectedVotes,
                           c.vq.quorate ? "vqQuorate" : "vqNot");
}

class DomainQuorum : public ::testing::TestWithParam<QuorumCase> {};

// The online nodes must be a strict majority: 2 of 4 fails, 3 of 4 passes and 0 of 0 fails. A
// majority is still refused when votequorum is unknown or not quorate.
TEST_P(DomainQuorum, Rule) {
  const auto& c = GetParam();
  EXPECT_EQ(domainQuorate(c.online, c.domain, c.vq), c.quorate);
}

// One host: corosync's single vote is always quorate, the node count decides.
// Several machines: votequorum must agree as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, DomainQuorum,
    ::testing::Values(QuorumCase{3, 3, {true, true, 1}, true}, QuorumCase{2, 3, {true, true, 1}, true},
                      QuorumCase{1, 3, {true, true, 1}, false}, QuorumCase{2, 4, {true, true, 1}, false},
                      QuorumCase{3, 4, {true, true, 1}, true}, QuorumCase{1, 1, {true, true, 1}, true},
                      QuorumCase{0, 0, {true, true, 1}, false},
                      QuorumCase{2, 3, {true, false, 3}, false},  // machines partitioned
                      QuorumCase{2, 3, {true, true, 3}, true}, QuorumCase{1, 3, {true, true, 3}, false},
                      QuorumCase{3, 3, {false, false, 0}, false}),  // votequorum unknown
    [](const ::testing::TestParamInfo<QuorumCase>& i) {
      const auto& c = i.param;
      // Test names must be unique and hold only letters, digits and underscores, for example
      // "2of3_votes1_vqQuorate".
      return std::to_string(c.online) + "of" + std::to_string(c.domain) +
             (c.vq.known ? "_votes" : "_unknown") + std::to_string(c.vq.expectedVotes) +
             (c.vq.quorate ? "_vqQuorate" : "_vqNot");
    });

TEST(NodeMembershipTable, MembersMapToNodesOfTheDomainOnly) {
  NodeMembershipTable t({3, 1, 2});
  EXPECT_TRUE(t.announced({1, 100}, 2));
  EXPECT_TRUE(t.announced({1, 101}, 2));  // a second process of node 2
  EXPECT_TRUE(t.announced({1, 102}, 3));
  EXPECT_FALSE(t.announced({1, 103}, 9));
  EXPECT_EQ(t.onlineNodes(), (std::vector<std::uint32_t>{2, 3}));
  // Process 100 is dropped, but node 2 stays online through its second process, 101. Node 3 loses
  // its only process, and 103 adds nothing because its announcement for node 9 was refused.
  t.keepOnly({{1, 101}, {1, 103}});
  EXPECT_EQ(t.onlineNodes(), (std::vector<std::uint32_t>{2}));
  t.keepOnly({});
  EXPECT_TRUE(t.onlineNodes().empty());
}

TEST(NodeAnnouncement, RoundTripAndRefusals) {
  auto bytes = encodeNodeAnnouncement(65535);
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(decodeNodeAnnouncement(bytes.data(), bytes.size()), 65535u);
  EXPECT_EQ(bytes[0], 0x51);  // little-endian magic
  EXPECT_FALSE(decodeNodeAnnouncement(bytes.data(), bytes.size() - 1));
  EXPECT_FALSE(decodeNodeAnnouncement(nullptr, 12));
  // Each refusal starts from a fresh copy of the valid bytes, so only the altered field can be the
  // cause.
  auto bad = bytes;
  bad[0] ^= 1;
  EXPECT_FALSE(decodeNodeAnnouncement(bad.data(), bad.size()));
  bad = bytes;
  bad[4] = 2;  // version
  EXPECT_FALSE(decodeNodeAnnouncement(bad.data(), bad.size()));
}

// Node 4 is missing from the list 1, 2, 3, so start must fail and explain why in the error; the
// null listener shows that no event is expected.
TEST(CorosyncMembership, StartRefusesALocalNodeOutsideTheDomain) {
  CorosyncMembership source({"dom", 4, {1, 2, 3}});
  std::string error;
  EXPECT_FALSE(source.start(nullptr, &error));
  EXPECT_NE(error.find("not a node of the domain"), std::string::npos) << error;
  EXPECT_EQ(nodeGroupName("dom"), "qn.dom.nodes");
}

}  // namespace
}  // namespace moxa_gscl
