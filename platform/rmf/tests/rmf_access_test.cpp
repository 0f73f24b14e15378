// Access at the dispatcher: every kind of command against callers inside
// and outside the domain's client and administrators groups, by primary
// and by supplementary group. A refusal carries the permission error and
// the control point never sees the command.
#include <ostream>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moxa_rmf/RMAccess.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMResourceStore.h"
#include "rmf_test_class.h"
#include "qn_test/case_name.h"

namespace {

using namespace moxa_rmf2v;
using namespace rmf_test;

// Upper bound for one response, not a delay: a response that completes sooner lets the test go on
// at once, and one that never completes fails its expectation instead of hanging the run.
constexpr auto kWait = std::chrono::seconds(20);
// The two gids the policy is built with. Gid 100, used throughout the tables below, belongs to
// neither group.
constexpr std::uint32_t kClientGid = 500;
constexpr std::uint32_t kAdminGid = 600;

// Takes over the error: the id is copied out first because the structure must not be read after
// its release. Null gives 0, which the tests read as success.
std::int32_t idOf(cu_error_t* e) {
  std::int32_t id = e != nullptr ? e->cu_error_id : 0;
  cu_rel_error_1(e);
  return id;
}
// Reduces a list of answers to the first nonzero error id and releases the whole list. Errors of
// null, 5 and 7 give 5; an empty list gives 0. The id is copied before the release, since the
// answers own the errors it is read from.
template <class A>
std::int32_t firstError(std::vector<A> answers) {
  std::int32_t id = 0;
  for (const auto& a : answers)
    if (a.error != nullptr && id == 0) id = a.error->cu_error_id;
  RMReleaseAnswers(answers);
  return id;
}

// Supplementary groups by uid, as the system's database would give them.
std::vector<std::uint32_t> groupsOf(std::uint32_t uid, std::uint32_t) {
  // Uid 1003 has primary gid 100 in kCallers, so this lookup is the one thing that makes it a
  // client; 1004 becomes an administrator in the same way. The second parameter is ignored.
  if (uid == 1003) return {100, kClientGid};
  if (uid == 1004) return {kAdminGid};
  return {100};
}

// A caller together with the outcome expected of it; the two flags are the test's expectation and
// are not passed to the policy.
struct Caller {
  const char* name;
  RMCaller id;
  bool reads;    // may read
  bool changes;  // may change state
};
// Found by gtest through argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Caller& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

// Each way in is covered on its own. Uid 1001 gets just {100} from groupsOf, so its access rests
// on the primary gid 600, while 1004 has primary gid 100 and rests on the lookup. Root is in
// neither group and is still expected to pass.
const Caller kCallers[] = {
    {"Root", {0, 0}, true, true},
    {"AdminByGid", {1001, kAdminGid}, true, true},
    {"AdminBySupplementary", {1004, 100}, true, true},
    {"ClientByGid", {1002, kClientGid}, true, false},
    {"ClientBySupplementary", {1003, 100}, true, false},
    {"Outsider", {1005, 100}, false, false},
    {"Unknown", {kRMUnknownId, kRMUnknownId}, false, false},
};

// One command of each kind; returns the error id of its answer (0: none).
struct Command {
  const char* name;
  bool changes;
  // Receives a dispatcher already bound to the caller and a freshly defined resource; commands
  // addressed to the class leave the handle unnamed. Each function waits on its own local response
  // before it reads the answer.
  std::function<std::int32_t(RMDispatcher&, const qn_resource_handle&)> run;
};

// Built once on first use and then shared by the test instances, so the entries must keep no state
// between runs.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"QueryResource", false,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMAttributeValueResponse r;
         const rm_attribute_id_t ids[] = {kName};
         d.getResourceAttributes(&h, ids, 1, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         // The query answers per attribute, so a refusal arrives in the list of errors rather than
         // as one error for the command.
         return firstError(r.getErrors());
       }},
      {"QueryClass", false,
       [](RMDispatcher& d, const qn_resource_handle&) {
         RMAttributeValueResponse r;
         const rm_attribute_id_t ids[] = {1};
         d.getClassAttributes("Qn.Widget", ids, 1, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return firstError(r.getErrors());
       }},
      {"Enumerate", false,
       [](RMDispatcher& d, const qn_resource_handle&) {
         RMEnumResourcesResponse r;
         d.enumerateResources("Qn.Widget", nullptr, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"Validate", false,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMValidateResourceHandlesResponse r;
         d.validateResourceHandles("Qn.Widget", &h, 1, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return firstError(r.getAnswers());
       }},
      {"RegisterForEvents", false,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMAttributeValueResponse r;
         const rm_attribute_id_t ids[] = {kName};
         d.enableResourceNotification(&h, ids, 1, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return firstError(r.getErrors());
       }},
      {"ReadOnlyAction", false,
       [](RMDispatcher& d, const qn_resource_handle&) {
         RMActionResponse r;
         // Number 0 selects an action of the class here and an action of the resource in
         // ChangingAction. The two are expected to need different rights, so the kind of command
         // alone cannot decide access.
         d.invokeClassAction("Qn.Widget", 0, nullptr, &r);  // "Ping"
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"Define", true,
       [](RMDispatcher& d, const qn_resource_handle&) {
         RMDefineResourceResponse r;
         const rm_attribute_value v[] = {text(kName, "other")};
         d.defineResource("Qn.Widget", v, 1, nullptr, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"SetResource", true,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMAttributeIdResponse r;
         const rm_attribute_value v[] = {u32(kSize, 9)};
         d.setResourceAttributes(&h, v, 1, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return firstError(r.getAnswers());
       }},
      {"Online", true,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMSimpleResponse r;
         d.online(&h, nullptr, 0, nullptr, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"Offline", true,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMSimpleResponse r;
         d.offline(&h, 0, nullptr, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"Reset", true,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMSimpleResponse r;
         d.reset(&h, nullptr, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"Refresh", true,
       [](RMDispatcher& d, const qn_resource_handle&) {
         RMSimpleResponse r;
         d.refreshConfig("Qn.Widget", &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"ChangingAction", true,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMActionResponse r;
         d.invokeResourceAction(&h, 0, nullptr, &r);  // "Poke"
         EXPECT_TRUE(r.waitComplete(kWait));
         return idOf(r.getError());
       }},
      {"Undefine", true,
       [](RMDispatcher& d, const qn_resource_handle& h) {
         RMUndefineResourcesResponse r;
         d.undefineResources("Qn.Widget", &h, 1, nullptr, &r);
         EXPECT_TRUE(r.waitComplete(kWait));
         return firstError(r.getAnswers());
       }},
  };
  return all;
}

class Access : public ::testing::TestWithParam<Caller> {
 protected:
  // A failed ASSERT in here makes gtest skip the test body, so no command is sent to a program
  // whose callback thread did not start. The policy is set last and takes groupsOf in place of the
  // system's group database.
  void SetUp() override {
    rmcp_ = std::make_unique<WidgetRmcp>(&calls_);
    rmcp_->setResourceStore(std::make_shared<RMMemoryResourceStore>());
    ASSERT_EQ(rmcp_->startCallbackThread(), 0);
    rmcp_->getDispatcher().setAccessPolicy(
        std::make_shared<const RMAccessPolicy>(kClientGid, kAdminGid, groupsOf));
  }
  void TearDown() override { rmcp_.reset(); }

  // A fresh resource, made by the program itself (no caller).
  qn_resource_handle define() {
    // Uses the dispatcher without a caller, so the resource can be made even when the caller under
    // test may not define one. Names run w1, w2 and so on, so no two definitions in a test share a
    // name.
    RMDefineResourceResponse r;
    const std::string name = "w" + std::to_string(++count_);
    const rm_attribute_value v[] = {text(kName, name.c_str())};
    rmcp_->getDispatcher().defineResource("Qn.Widget", v, 1, nullptr, &r);
    EXPECT_TRUE(r.waitComplete(kWait));
    auto a = r.getAnswers();
    // The handle is copied out before the answers are released; with no answer it stays zeroed.
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }
  // Sum of the control point's counters that the test watches. Only the difference across one
  // command matters, not the absolute number.
  int reached() const {
    return calls_.actions + calls_.setValues + calls_.defineApplied + calls_.validateDefine;
  }

  // Declared before rmcp_, which was given its address: members are destroyed in reverse order, so
  // the counters outlive the control point.
  Calls calls_;
  std::unique_ptr<WidgetRmcp> rmcp_;
  int count_ = 0;
};

TEST_P(Access, EachKindOfCommandIsAllowedOrRefusedBeforeTheControlPoint) {
  const Caller& caller = GetParam();
  RMDispatcher d = rmcp_->getDispatcher().forCaller(caller.id);
  for (const Command& c : commands()) {
    const qn_resource_handle h = define();
    // Taken after define(), so that whatever the preparation adds to the counters is not charged
    // to the command.
    const int before = reached();
    const std::int32_t err = c.run(d, h);
    // For ClientByGid, Enumerate takes reads (true) and must pass, while Define takes changes
    // (false) and must be refused.
    const bool allowed = c.changes ? caller.changes : caller.reads;
    if (allowed) {
      // Allowed means only that permission was not the obstacle; the command may still fail for
      // another reason of its own.
      EXPECT_NE(err, moxa_rmf::RM_E_PERMISSION) << c.name;
    } else {
      EXPECT_EQ(err, moxa_rmf::RM_E_PERMISSION) << c.name;
      EXPECT_EQ(reached(), before) << c.name << " reached the control point";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, Access, ::testing::ValuesIn(kCallers),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's own dispatcher has no caller: nothing is refused, whatever
// the policy.
TEST(AccessPolicy, TheProgramItselfIsNeverRefused) {
  Calls calls;
  WidgetRmcp rmcp(&calls);
  rmcp.setResourceStore(std::make_shared<RMMemoryResourceStore>());
  ASSERT_EQ(rmcp.startCallbackThread(), 0);
  // With neither group known, this policy would leave root alone, which makes it the strictest
  // case for a dispatcher without a caller.
  rmcp.getDispatcher().setAccessPolicy(std::make_shared<const RMAccessPolicy>(std::nullopt, std::nullopt));
  RMDefineResourceResponse r;
  const rm_attribute_value v[] = {text(kName, "mine")};
  rmcp.getDispatcher().defineResource("Qn.Widget", v, 1, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(idOf(r.getError()), 0);
}

// Groups the system does not know have no members; root still may.
TEST(AccessPolicy, MissingGroupsLeaveOnlyRoot) {
  // The lookup still puts 1003 in group 500 and 1004 in group 600, but with no gid in the policy
  // there is nothing for those memberships to match.
  const RMAccessPolicy p(std::nullopt, std::nullopt, groupsOf);
  EXPECT_TRUE(p.allows({0, 0}, true));
  EXPECT_FALSE(p.allows({1003, 100}, false));
  EXPECT_FALSE(p.allows({1004, 100}, true));
}

// The second argument decides for an Action alone: Query and Register stay false although it is
// true, and Refresh is true although it is false.
TEST(AccessPolicy, KindsThatChangeState) {
  EXPECT_FALSE(RMCommandChangesState(RMCommandKind::Query, true));
  EXPECT_FALSE(RMCommandChangesState(RMCommandKind::Register, true));
  EXPECT_TRUE(RMCommandChangesState(RMCommandKind::Action, true));
  EXPECT_FALSE(RMCommandChangesState(RMCommandKind::Action, false));
  EXPECT_TRUE(RMCommandChangesState(RMCommandKind::Refresh, false));
}

}  // namespace
