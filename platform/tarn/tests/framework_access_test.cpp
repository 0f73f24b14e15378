// Access to the classes the server serves itself: the domain's groups
// decide for every kind of command, and a refusal is RM_E_PERMISSION with
// its message, written to the log with the caller's uid and gid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qn/node_log.h>

#include "FrameworkAccess.h"
#include "moxa_rmf/RMErrors.h"

namespace {

using namespace tarn;
using namespace tarn::wire;
using moxa_rmf2v::RMAccessPolicy;

// The two group ids differ from each other and from 100, the group groupsOf gives everybody, so a
// case can pass by group only through the one it is meant to test.
constexpr std::uint32_t kClientGid = 500;
constexpr std::uint32_t kAdminGid = 600;
// The uid given to frameworkAccessRefusal as the server's own. No other row of kCases uses it, and
// its row has gid 100, so only the match of the uid can let it through.
constexpr std::uint32_t kSelf = 4242;
const std::string kPeerNodeClass = "Quor.PeerNode";
const std::string kPeerDomainClass = "Quor.PeerDomain";  // the user the server runs as

// Supplementary groups as the policy looks them up. Uid 1003 is in the client group only by this
// answer, since its rows carry gid 100.
std::vector<std::uint32_t> groupsOf(std::uint32_t uid, std::uint32_t) {
  if (uid == 1003) return {100, kClientGid};
  return {100};
}

struct Case {
  const char* name;
  std::uint32_t uid, gid;
  std::uint16_t kind;
  bool allowed;
};
// Clients may query, enumerate and validate, but not set, define, run actions or take offline.
// Callers outside both groups, and callers whose ids are unknown, may not even read.
const Case kCases[] = {
    {"ClientQueriesNode", 1002, kClientGid, kQueryDRsrc, true},
    {"ClientEnumerates", 1002, kClientGid, kEnumerate, true},
    {"ClientValidates", 1002, kClientGid, kValidate, true},
    {"ClientBySupplementaryQueriesClass", 1003, 100, kQueryPClass, true},
    {"ClientSetsNode", 1002, kClientGid, kSetRsrc, false},
    {"ClientDefinesNode", 1003, 100, kDefine, false},
    {"ClientRunsAction", 1002, kClientGid, kAction, false},
    {"ClientTakesOffline", 1002, kClientGid, kOffline, false},
    {"OutsiderQueries", 1005, 100, kQueryPSelect, false},
    {"OutsiderEnumerates", 1005, 100, kEnumerate, false},
    {"UnknownCallerQueries", moxa_rmf2v::kRMUnknownId, moxa_rmf2v::kRMUnknownId, kQueryDRsrc, false},
    {"AdminSets", 1001, kAdminGid, kSetRsrc, true},
    {"RootSets", 0, 0, kSetClass, true},
    {"ServerUserSets", kSelf, 100, kSetRsrc, true},
};

class FrameworkAccess : public ::testing::TestWithParam<Case> {
 protected:
  FrameworkAccess() {
    qn::setNodeLogSink([this](int, const std::string& line) { lines_.push_back(line); });
  }
  // The sink captures this, so it has to be removed before lines_ is destroyed; a destructor's
  // body runs before the members go.
  ~FrameworkAccess() override { qn::setNodeLogSink(nullptr); }
  std::vector<std::string> lines_;  // the sink is called on this thread
};

TEST_P(FrameworkAccess, TheDomainGroupsDecide) {
  const Case& c = GetParam();
  const RMAccessPolicy policy(kClientGid, kAdminGid, groupsOf);
  Command cmd;
  cmd.kind = c.kind;
  cmd.uid = c.uid;
  cmd.gid = c.gid;
  const auto refusal = frameworkAccessRefusal(&policy, cmd, kPeerNodeClass, kSelf);
  // An allowed command must also leave the log empty, not merely come back without a refusal.
  if (c.allowed) {
    EXPECT_FALSE(refusal.has_value());
    EXPECT_TRUE(lines_.empty());
    return;
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->errnum, static_cast<std::uint32_t>(moxa_rmf::RM_E_PERMISSION));
  EXPECT_NE(refusal->message.find(kPeerNodeClass), std::string::npos) << refusal->message;
  // Exactly one line per refusal. The assertion also protects the uses of lines_[0] below.
  ASSERT_EQ(lines_.size(), 1u);
  // For ClientSetsNode this gives "uid 1002 (gid 500)".
  const std::string who = "uid " + std::to_string(c.uid) + " (gid " + std::to_string(c.gid) + ")";
  EXPECT_NE(lines_[0].find(who), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find(kPeerNodeClass), std::string::npos) << lines_[0];
}

INSTANTIATE_TEST_SUITE_P(Callers, FrameworkAccess, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Groups the system does not know have no members: only root and the
// server's own user get through.
TEST(FrameworkAccessNoGroups, OnlyRootAndTheServerUser) {
  const RMAccessPolicy policy(std::nullopt, std::nullopt, groupsOf);
  Command cmd;
  cmd.kind = kQueryDRsrc;
  cmd.uid = 1002;
  cmd.gid = kClientGid;
  EXPECT_TRUE(frameworkAccessRefusal(&policy, cmd, kPeerDomainClass, kSelf).has_value());
  // The gid stays 500 from the refused command above, so the uid alone makes the difference here
  // and for kSelf.
  cmd.uid = 0;
  EXPECT_FALSE(frameworkAccessRefusal(&policy, cmd, kPeerDomainClass, kSelf).has_value());
  cmd.uid = kSelf;
  EXPECT_FALSE(frameworkAccessRefusal(&policy, cmd, kPeerDomainClass, kSelf).has_value());
}

}  // namespace
