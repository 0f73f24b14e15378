// Critical resources: which resource control points enter the node's
// critical report (protection mode 1, on this node, online), what the class
// hears of each change, and the report file that moxad reads.
#include <ostream>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cu_handle.h>
#include <tarn/tn_constants.h>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMCriticalReport.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMRmcp.h"
#include "qn_test/case_name.h"

namespace rmf_critical_test {

using namespace moxa_rmf2v;

// SetUp makes kHere the test's own node; kThere is the other member, used for a resource that must
// not count.
constexpr std::uint64_t kHere = 0x701, kThere = 0x702;

const moxa_rmf::RMPersAttrDefs kRes[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x02}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x02}},
};
const moxa_rmf::RMClassDef kDef = {"Qn.Guarded", 0x15, nullptr, nullptr, nullptr, nullptr, 0,       kRes, 2,
                                   nullptr,      0,    nullptr, 0,       nullptr, 0,       nullptr, 0};

// The defaulted comparison lets a test check the whole sequence of changes at once, order
// included.
struct Change {
  int from, to;
  bool operator==(const Change&) const = default;
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.from << "->" << c.to; }

class GuardedRccp : public RMAgRccp {
 public:
  explicit GuardedRccp(RMRmcp* rmcp) : RMAgRccp(&kDef, rmcp, 0) {}
  // Records the change and then passes it on. The base call must stay: it publishes the report
  // again, and the expected lists of publications below include that second one.
  void critRsrcChangedState(int oldState, int newState) override {
    changes.push_back({oldState, newState});
    RMAgRccp::critRsrcChangedState(oldState, newState);
  }
  std::vector<Change> changes;
};

class Guarded : public RMRmcpGbl {
 public:
  Guarded() : RMRmcpGbl("Qn.GuardedRM", 1, nullptr, 0, 0) {}
  ~Guarded() override { cleanup(); }
};

class CriticalResources : public ::testing::Test {
 protected:
  void SetUp() override {
    RMNodeIdentity id;
    id.clusterName = "guard";
    id.nodeName = "n1";
    id.nodeNumber = 1;
    id.nodeId = kHere;
    id.nodes = {{1, kHere, "n1"}, {2, kThere, "n2"}};
    RMSetNodeIdentity(id);
    rmcp_ = std::make_unique<Guarded>();
    rccp_ = new GuardedRccp(rmcp_.get());
    // Keeps only the number of entries of each published report, in order, which is enough to see
    // a resource enter or leave. The list is then cleared, so anything published during set-up
    // does not count.
    rmcp_->getCriticalReport().setSink(
        [this](const RMCriticalFile& f) { published_.push_back(f.entries.size()); });
    published_.clear();
  }
  void TearDown() override {
    // The control points go first: they refer to rccp_, and their end still changes the report,
    // which belongs to rmcp_.
    rcps_.clear();
    rmcp_.reset();
    RMSetNodeIdentity(RMNodeIdentity{});
  }
  // A fixed resource on `node` (`fixed` false: an aggregate).
  RMAgRcp* make(std::uint64_t node, std::uint32_t mode, bool fixed = true) {
    qn_resource_handle h{};
    // The counter is raised for each handle, so two resources on the same node with the same
    // settings stay distinct.
    cu_mk_resource_handle_1(rccp_->getClassId(), node, fixed ? 1 : 0, ++unique_, 7, &h);
    // Type 0 goes with a fixed resource and 1 with an aggregate, in step with the fixed flag in
    // the handle. The vector holds pointers, so those returned earlier stay valid when it grows;
    // they end with rcps_.
    rcps_.push_back(std::make_unique<RMAgRcp>(&h, rccp_, node, nullptr, fixed ? 0 : 1, 0, 1));
    rcps_.back()->setProtectionMode(mode);
    return rcps_.back().get();
  }
  std::size_t count() { return rmcp_->getCriticalReport().count(); }

  std::unique_ptr<Guarded> rmcp_;
  GuardedRccp* rccp_ = nullptr;
  std::vector<std::unique_ptr<RMAgRcp>> rcps_;
  std::vector<std::size_t> published_;
  std::uint32_t unique_ = 0;
};

struct StateCase {
  const char* label;
  tarn_opstate_t state;
  bool critical;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class CriticalStates : public CriticalResources, public ::testing::WithParamInterface<StateCase> {};

// A critical resource counts while it may be running; the manual-mode bit
// does not change that.
TEST_P(CriticalStates, CountWhileTheResourceMayRun) {
  RMAgRcp* r = make(kHere, 1);
  // Holds before any state is set: isCritical() speaks of protection mode and node, while entering
  // the report also takes a state in which the resource may run.
  EXPECT_TRUE(r->isCritical());
  r->setOpState(GetParam().state);
  EXPECT_EQ(count(), GetParam().critical ? 1u : 0u);
  // The state is now a combination of bits, so a plain comparison with ONLINE would miss it; the
  // count must stay what it was without the bit.
  r->setOpState(static_cast<tarn_opstate_t>(GetParam().state | TARN_OPSTATE_MANUAL_MODE));
  EXPECT_EQ(count(), GetParam().critical ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(States, CriticalStates,
                         ::testing::Values(StateCase{"online", TARN_OPSTATE_ONLINE, true},
                                           StateCase{"pendingOnline", TARN_OPSTATE_PENDING_ONLINE, true},
                                           StateCase{"pendingOffline", TARN_OPSTATE_PENDING_OFFLINE, true},
                                           StateCase{"stuckOnline", TARN_OPSTATE_STUCK_ONLINE, true},
                                           StateCase{"offline", TARN_OPSTATE_OFFLINE, false},
                                           StateCase{"failedOffline", TARN_OPSTATE_FAILED_OFFLINE, false},
                                           StateCase{"unknown", TARN_OPSTATE_UNKNOWN, false},
                                           StateCase{"ineligible", TARN_OPSTATE_INELIGIBLE, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Only a resource of this node with protection mode 1 is critical.
TEST_F(CriticalResources, OnlyThisNodesProtectedResourcesCount) {
  // Each of the first three breaks a single condition: protection mode 0, the other node, not
  // fixed. All four go online, so the state cannot be what keeps them out.
  RMAgRcp* plain = make(kHere, 0);
  RMAgRcp* remote = make(kThere, 1);
  RMAgRcp* aggregate = make(kHere, 1, false);
  RMAgRcp* guarded = make(kHere, 1);
  for (RMAgRcp* r : {plain, remote, aggregate, guarded}) r->setOpState(TARN_OPSTATE_ONLINE);
  EXPECT_FALSE(plain->isCritical());
  EXPECT_FALSE(remote->isCritical());
  EXPECT_FALSE(aggregate->isCritical());
  EXPECT_TRUE(guarded->isCritical());
  EXPECT_EQ(count(), 1u);
  const std::vector<RMCriticalEntry> e = rmcp_->getCriticalReport().entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].className, "Qn.Guarded");
  // The report carries handles as text, so the expected handle is put through the same conversion
  // before it is compared.
  char text[CU_RSRC_HNDL_STR5_LEN];
  EXPECT_EQ(e[0].handle, cu_rsrc_hndl_to_str5_1(guarded->getResourceHandle(), text, sizeof text));
  // Four resources went online and one change was told: those that do not count must not reach the
  // class either.
  EXPECT_EQ(rccp_->changes, (std::vector<Change>{{TARN_OPSTATE_UNKNOWN, TARN_OPSTATE_ONLINE}}));
}

// Entering and leaving, by state, by protection mode and by the control
// point's end; each change told to the class once and published once.
TEST_F(CriticalResources, EveryEntryAndExitIsToldOnce) {
  RMAgRcp* r = make(kHere, 1);
  r->setOpState(TARN_OPSTATE_PENDING_ONLINE);
  r->setOpState(TARN_OPSTATE_ONLINE);  // still in: nothing to tell
  // The resource stays ONLINE, but losing protection takes it out of the report, and the class
  // hears that as ONLINE to OFFLINE. Setting mode 1 again is told as OFFLINE to ONLINE.
  r->setProtectionMode(0);
  EXPECT_EQ(count(), 0u);
  r->setProtectionMode(1);
  EXPECT_EQ(count(), 1u);
  r->setOpState(TARN_OPSTATE_OFFLINE);
  r->setOpState(TARN_OPSTATE_ONLINE);
  // Five changes from seven calls: entry at PENDING_ONLINE, out and in by protection mode, out and
  // in by state. The first step to ONLINE adds none, and neither does creating the resource with
  // mode 1.
  EXPECT_EQ(rccp_->changes, (std::vector<Change>{{TARN_OPSTATE_UNKNOWN, TARN_OPSTATE_PENDING_ONLINE},
                                                 {TARN_OPSTATE_ONLINE, TARN_OPSTATE_OFFLINE},
                                                 {TARN_OPSTATE_OFFLINE, TARN_OPSTATE_ONLINE},
                                                 {TARN_OPSTATE_ONLINE, TARN_OPSTATE_OFFLINE},
                                                 {TARN_OPSTATE_OFFLINE, TARN_OPSTATE_ONLINE}}));
  // Each change published, then once more by the class's hook.
  EXPECT_EQ(published_, (std::vector<std::size_t>{1, 1, 0, 0, 1, 1, 0, 0, 1, 1}));
  published_.clear();
  // A forced removal: the class tells, the report follows the control
  // point's end.
  rccp_->critRsrcChangedState(TARN_OPSTATE_ONLINE, TARN_OPSTATE_OFFLINE);
  // Telling the class publishes the report but removes nothing, so the first number published is
  // still 1.
  EXPECT_EQ(count(), 1u);
  rcps_.clear();
  EXPECT_EQ(count(), 0u);
  // The control point's end publishes 0 once, without the second publication that a change of
  // state or mode brings through the class's hook.
  EXPECT_EQ(published_, (std::vector<std::size_t>{1, 0}));
}

TEST(CriticalReportFile, RoundTrips) {
  RMCriticalFile f;
  f.pid = 4242;
  // Larger than 32 bits can hold, so a start time cut short while formatting or parsing would not
  // compare equal.
  f.startTime = 123456789012ull;
  f.entries = {{"Quor.ServiceIP", "0x00054000 0x00000000 0x00000701 0x00000001 0x00000007"},
               {"Quor.Application", "0x00064000 0x00000000 0x00000701 0x00000002 0x00000007"}};
  const std::string text = RMFormatCriticalFile(f);
  RMCriticalFile back;
  std::string error;
  ASSERT_TRUE(RMParseCriticalFile(text, &back, &error)) << error;
  EXPECT_EQ(back.pid, f.pid);
  EXPECT_EQ(back.startTime, f.startTime);
  EXPECT_EQ(back.entries, f.entries);
  // An empty list is a valid report: nothing critical online.
  f.entries.clear();
  // Parsed into the same object, which still holds two entries from the first round: finding it
  // empty shows that parsing replaces the list and does not add to it.
  ASSERT_TRUE(RMParseCriticalFile(RMFormatCriticalFile(f), &back, &error)) << error;
  EXPECT_TRUE(back.entries.empty());
}

// The last field is a fragment that must occur in the error text, not the whole message, so
// wording around it may change freely.
struct BadFile {
  const char* label;
  std::string text;
  const char* why;
};
void PrintTo(const BadFile& c, std::ostream* os) { *os << qn_test::caseName(c.label); }
class CriticalReportBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(CriticalReportBadFile, IsRefusedWithItsReason) {
  RMCriticalFile f;
  std::string error;
  EXPECT_FALSE(RMParseCriticalFile(GetParam().text, &f, &error));
  EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
}

const std::string kHeadOk = "qn-critical 1\nwriter 7 99\n";
// Each text has one fault. The pid 4294967296 is 2 to the power 32, one more than 32 bits can
// hold; "cut" ends without a newline, as a partly written file would; "long" carries 600
// characters in one field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CriticalReportBadFile,
    ::testing::Values(BadFile{"empty", "", "empty"}, BadFile{"magic", "qn-critical 2\n", "line 1"},
                      BadFile{"noWriter", "qn-critical 1\n", "writer line is missing"},
                      BadFile{"writerJunk", "qn-critical 1\nwriter x 1\n", "line 2: the writer line"},
                      BadFile{"pidBig", "qn-critical 1\nwriter 4294967296 1\n", "line 2"},
                      BadFile{"twoWriters", kHeadOk + "writer 1 1\n", "line 3: a second writer"},
                      BadFile{"noHandle", kHeadOk + "resource Quor.ServiceIP\n", "line 3: a resource line"},
                      BadFile{"unknown", kHeadOk + "resources 1\n", "unknown entry"},
                      BadFile{"control", kHeadOk + "resource A \x01\n", "control"},
                      BadFile{"cut", kHeadOk + "resource A 0x1", "no line end"},
                      BadFile{"long", kHeadOk + "resource A " + std::string(600, 'x') + "\n", "too long"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace rmf_critical_test
