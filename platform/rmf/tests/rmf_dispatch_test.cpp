// The dispatch interface end to end on a tiny class: checks before the
// control point, definition, changes, actions, redirect, online/offline.
#include <ostream>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMMonitor.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMResourceStore.h"
#include "rmf_test_class.h"
#include "qn_test/case_name.h"

namespace {

using namespace moxa_rmf2v;
using namespace rmf_test;
using moxa_rmf::RMCommonErrorId;

// Upper bound for a wait on a response. One that never completes fails its test after 20 seconds
// instead of hanging the run.
constexpr auto kWait = std::chrono::seconds(20);

// Takes ownership of the error. The identifier is read before the release because the object must
// not be touched afterwards. A null error gives 0, so a missing error shows up as a failed
// comparison, not as a crash.
std::int32_t idOf(cu_error_t* e) {
  std::int32_t id = e != nullptr ? e->cu_error_id : 0;
  cu_rel_error_1(e);
  return id;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // This global outlives a test, so a value left by an earlier one would otherwise reach the
    // control points made here.
    gRedirectNextRcp = 0;
    store_ = std::make_shared<RMMemoryResourceStore>();
    startRm();
  }
  void TearDown() override { rmcp_.reset(); }
  // Also called in the middle of a test to play a restart. The old control point is destroyed
  // before the new one is built, so the two never share the store, while `store_` and the counters
  // in `calls_` carry over.
  void startRm() {
    rmcp_.reset();
    rmcp_ = std::make_unique<WidgetRmcp>(&calls_);
    // Set before the thread starts, so that the first command already finds the stored rows.
    rmcp_->setResourceStore(store_);
    ASSERT_EQ(rmcp_->startCallbackThread(), 0);
  }
  RMDispatcher& d() { return rmcp_->getDispatcher(); }
  // Counts the rows by asking the store itself, so the result does not depend on the dispatcher
  // under test.
  std::size_t stored() { return store_->loadResources(kWidgetDef).size(); }

  // Defines a Widget and blocks until the command has ended; `v` is a copy that lives through that
  // wait, so the pointer passed down stays valid. The checks are EXPECT_ because ASSERT_ cannot be
  // used in a function that returns a value. With no answer the caller gets a zeroed handle.
  qn_resource_handle define(std::vector<rm_attribute_value> v) {
    RMDefineResourceResponse r;
    d().defineResource("Qn.Widget", v.data(), static_cast<std::uint32_t>(v.size()), nullptr, &r);
    EXPECT_TRUE(r.waitComplete(kWait));
    EXPECT_EQ(r.getError(), nullptr);
    auto a = r.getAnswers();
    EXPECT_EQ(a.size(), 1u);
    // The handle is copied out by value because the next line releases the answers.
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }

  // The order matters: members are destroyed from the last to the first, so `rmcp_` goes while the
  // counters it points to and the store are still there.
  Calls calls_;
  std::shared_ptr<RMMemoryResourceStore> store_;
  std::unique_ptr<WidgetRmcp> rmcp_;
};

// ---- definitions the framework refuses ----

struct RefusedDefine {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<rm_attribute_value> values;
  // Expected twice: as the error of the whole response and as the error of the first attribute
  // listed.
  std::int32_t errorId;
  rm_attribute_id_t attr;
};
// gtest finds this by argument-dependent lookup when it prints a parameter. Without it the struct
// would be shown as raw bytes.
void PrintTo(const RefusedDefine& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

// WithParamInterface adds the parameter to the existing fixture, so each row runs with a fresh
// control point and an empty store.
class DefineRefused : public Dispatch, public ::testing::WithParamInterface<RefusedDefine> {};

// A handle that no define in these tests returns. It serves as a value for the handle attribute
// and as the unknown handle in mixed requests. It sits at namespace scope because the table below
// keeps its address after the function has returned.
qn_resource_handle gSomeHandle{0x4000, 0, 1, 2, 3};

// Each row carries a single fault. Apart from RequiredMissing, the rows supply a Name, since its
// absence would add a second error. OutOfVariety gives no variety, so the default of 1 applies,
// and Secret does not belong to it.
std::vector<RefusedDefine> refusedDefines() {
  rm_attribute_value handleValue{};
  handleValue.rm_attribute_id = kHandle;
  handleValue.rm_data_type = QN_RSRC_HANDLE_PTR;
  handleValue.rm_value.rh = &gSomeHandle;
  return {
      {"RequiredMissing", {u32(kSize, 3)}, moxa_rmf::RM_E_ATTR_REQUIRED, kName},
      {"InvalidGiven", {text(kName, "w"), handleValue}, moxa_rmf::RM_E_ATTR_ID, kHandle},
      {"WrongType", {text(kName, "w"), text(kSize, "big")}, moxa_rmf::RM_E_DATA_TYPE, kSize},
      {"OutOfVariety", {text(kName, "w"), text(kSecret, "s")}, moxa_rmf::RM_E_VARIETY, kSecret},
      {"UnknownVariety", {text(kName, "w"), u32(kVariety, 5)}, moxa_rmf::RM_E_VARIETY, kVariety},
      {"IdOutOfRange", {text(kName, "w"), u32(kAttrCount, 1)}, moxa_rmf::RM_E_ATTR_ID, kAttrCount},
      {"GivenTwice", {text(kName, "w"), text(kName, "x")}, moxa_rmf::RM_E_ATTR_TWICE, kName},
  };
}

// The refusal is proved from two sides: the response carries the error, and the counters and the
// store show that neither the program's call-backs nor the store were reached.
TEST_P(DefineRefused, NothingReachesTheControlPointAndNothingIsStored) {
  const RefusedDefine& c = GetParam();
  RMDefineResourceResponse r;
  d().defineResource("Qn.Widget", c.values.data(), static_cast<std::uint32_t>(c.values.size()), nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(idOf(r.getError()), c.errorId);
  auto errs = r.getAttributeErrors();
  // Fatal, because the lines below read the first element.
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs[0].id, static_cast<std::int32_t>(c.attr));
  EXPECT_EQ(errs[0].error->cu_error_id, c.errorId);
  // The text names the attribute for the administrator.
  char* msg = nullptr;
  // The text is allocated for the caller, who gives it back with cu_rel_errmsg_1 once the
  // comparison and its failure message have used it.
  ASSERT_EQ(cu_get_errmsg_1(errs[0].error, &msg), 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_TRUE(std::string(msg).rfind("2690-0", 0) == 0) << msg;
  cu_rel_errmsg_1(msg);
  RMReleaseAnswers(errs);
  EXPECT_TRUE(r.getAnswers().empty());
  EXPECT_EQ(calls_.validateDefine.load(), 0);
  EXPECT_EQ(calls_.defineApplied.load(), 0);
  EXPECT_EQ(calls_.createRcp.load(), 0);
  EXPECT_EQ(stored(), 0u);
}

// The generator turns each row's name into the test's suffix, so a failure reads as
// .../RequiredMissing and not as .../0.
INSTANTIATE_TEST_SUITE_P(Table, DefineRefused, ::testing::ValuesIn(refusedDefines()),
                         [](const auto& info) { return std::string(info.param.name); });

// Checking does not stop at the first fault. The attributes given are reported in the order of the
// request, and the missing Name comes after them.
TEST_F(Dispatch, DefinitionWithSeveralFaultsListsEachAttribute) {
  std::vector<rm_attribute_value> v = {text(kSize, "x"), text(kSecret, "s")};
  RMDefineResourceResponse r;
  d().defineResource("Qn.Widget", v.data(), 2, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  auto errs = r.getAttributeErrors();
  ASSERT_EQ(errs.size(), 3u);  // wrong type, not of the variety, Name missing
  EXPECT_EQ(errs[0].error->cu_error_id, moxa_rmf::RM_E_DATA_TYPE);
  EXPECT_EQ(errs[1].error->cu_error_id, moxa_rmf::RM_E_VARIETY);
  EXPECT_EQ(errs[2].error->cu_error_id, moxa_rmf::RM_E_ATTR_REQUIRED);
  RMReleaseAnswers(errs);
}

// No Widget is used here, so the count of 1 comes from Gadget alone: the program was asked once to
// supply the class before the request was refused.
TEST_F(Dispatch, UnknownClassIsRefusedAfterAskingTheProgram) {
  std::vector<rm_attribute_value> v = {text(kName, "w")};
  RMDefineResourceResponse r;
  d().defineResource("Qn.Gadget", v.data(), 1, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(idOf(r.getError()), moxa_rmf::RM_E_CLASS_UNKNOWN);
  EXPECT_EQ(rmcp_->createRccpCalls.load(), 1);
}

// ---- a definition that passes ----

TEST_F(Dispatch, DefineStoresDefaultsAndMakesTheControlPoint) {
  // Only the name is given. The size, the variety and the handle found in the row below were
  // filled in by the framework.
  qn_resource_handle h = define({text(kName, "w1")});
  EXPECT_EQ(calls_.validateDefine.load(), 1);
  EXPECT_EQ(calls_.defineApplied.load(), 1);
  EXPECT_EQ(calls_.createRcp.load(), 1);
  // Calls such as setResourceAttributes take a handle and no class name, so the handle itself has
  // to carry the class and the node.
  EXPECT_EQ(cu_get_resource_class_id_1(&h), rmcp_->getClassId("Qn.Widget"));
  EXPECT_EQ(cu_get_resource_node_id_1(&h), rmcp_->getNodeId());

  RMStoredResource row;
  ASSERT_TRUE(store_->readResource(kWidgetDef, h, row));
  ASSERT_NE(row.values.find(kSize), nullptr);
  EXPECT_EQ(row.values.find(kSize)->rm_value.u32, kDefaultSize);
  ASSERT_NE(row.values.find(kVariety), nullptr);
  EXPECT_EQ(row.values.find(kVariety)->rm_value.u32, 1u);
  ASSERT_NE(row.values.find(kHandle), nullptr);
  EXPECT_TRUE(cu_rsrcs_are_same(row.values.find(kHandle)->rm_value.rh, &h));

  // The new resource is listed and valid; another handle is not.
  RMEnumResourcesResponse e;
  d().enumerateResources("Qn.Widget", nullptr, &e);
  ASSERT_TRUE(e.waitComplete(kWait));
  auto hs = e.getHandles();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same(&hs[0], &h));

  // Answers come back one per handle in the order asked, with a null error for a valid one. An
  // unknown handle does not fail the request as a whole.
  qn_resource_handle both[2] = {h, gSomeHandle};
  RMValidateResourceHandlesResponse v;
  d().validateResourceHandles("Qn.Widget", both, 2, &v);
  ASSERT_TRUE(v.waitComplete(kWait));
  auto a = v.getAnswers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].error, nullptr);
  ASSERT_NE(a[1].error, nullptr);
  EXPECT_EQ(a[1].error->cu_error_id, moxa_rmf::RM_E_RSRC_HANDLE);
  RMReleaseAnswers(a);

  // Reading gives the stored values and the handle itself.
  rm_attribute_id_t ids[] = {kHandle, kName, kSize, kSecret};
  RMAttributeValueResponse g;
  // The four identifiers split into three values and one error. Values keep the order of the
  // request, so index 0 is the handle, 1 the name and 2 the size.
  d().getResourceAttributes(&h, ids, 4, &g);
  ASSERT_TRUE(g.waitComplete(kWait));
  auto vals = g.getValues();
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_STREQ(vals[1].rm_value.str, "w1");
  EXPECT_EQ(vals[2].rm_value.u32, kDefaultSize);
  // Frees what the values point to, so the string comparison has to come first.
  RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
  auto ge = g.getErrors();
  ASSERT_EQ(ge.size(), 1u);  // Secret is not of variety 1
  EXPECT_EQ(ge[0].error->cu_error_id, moxa_rmf::RM_E_VARIETY);
  RMReleaseAnswers(ge);
}

// The two resources differ in variety, so the test also shows that the variety is restored from
// the row and not set to the default.
TEST_F(Dispatch, StoredResourcesGetControlPointsAfterRestart) {
  qn_resource_handle h1 = define({text(kName, "a")});
  qn_resource_handle h2 = define({text(kName, "b"), u32(kVariety, 2), text(kSecret, "s")});
  // The counters survive the restart and already hold the two defines. Zeroing them makes the
  // later 2 mean the control points rebuilt from stored rows.
  calls_.createRcp = 0;
  startRm();  // a new process over the same stored rows
  RMEnumResourcesResponse e;
  d().enumerateResources("Qn.Widget", nullptr, &e);
  ASSERT_TRUE(e.waitComplete(kWait));
  EXPECT_EQ(e.getHandles().size(), 2u);
  EXPECT_EQ(calls_.createRcp.load(), 2);
  RMRccp* rccp = rmcp_->findRccpByName("Qn.Widget");
  ASSERT_NE(rccp, nullptr);
  ASSERT_NE(rccp->findRcpByHandle(&h1), nullptr);
  ASSERT_NE(rccp->findRcpByHandle(&h2), nullptr);
  EXPECT_EQ(rccp->findRcpByHandle(&h2)->getResourceVariety(), 2u);
}

// One known and one unknown handle in the same request: the first is removed although the second
// is refused.
TEST_F(Dispatch, UndefineRemovesRowAndControlPoint) {
  qn_resource_handle h = define({text(kName, "gone")});
  qn_resource_handle hs[2] = {h, gSomeHandle};
  RMUndefineResourcesResponse r;
  d().undefineResources("Qn.Widget", hs, 2, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  auto a = r.getAnswers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].error, nullptr);
  EXPECT_EQ(a[1].error->cu_error_id, moxa_rmf::RM_E_RSRC_HANDLE);
  RMReleaseAnswers(a);
  EXPECT_EQ(stored(), 0u);
  // The class is still found after its last resource has gone; only the resource's control point
  // is missing.
  EXPECT_EQ(rmcp_->findRccpByName("Qn.Widget")->findRcpByHandle(&h), nullptr);
}

// A class with a store of its own keeps its rows there alone, also when
// the control point's store is replaced after it.
TEST_F(Dispatch, AClassWithItsOwnStoreIsServedFromIt) {
  auto own = std::make_shared<RMMemoryResourceStore>();
  // The class store is set first and the general one replaced afterwards, the order in which the
  // replacement could wrongly take the class over.
  rmcp_->setClassResourceStore("Qn.Widget", own);
  auto later = std::make_shared<RMMemoryResourceStore>();
  rmcp_->setResourceStore(later);
  EXPECT_EQ(&rmcp_->getResourceStore(kWidgetDef), own.get());
  qn_resource_handle h = define({text(kName, "mine")});
  RMStoredResource row;
  EXPECT_TRUE(own->readResource(kWidgetDef, h, row));
  // Neither the store from SetUp nor the later one may hold the row, or the class would be kept in
  // two places.
  EXPECT_FALSE(store_->readResource(kWidgetDef, h, row));
  EXPECT_FALSE(later->readResource(kWidgetDef, h, row));

  // Changing, reading and undefining are run as well, since each of them has to pick the class's
  // store for itself.
  const rm_attribute_value v[] = {text(kName, "renamed")};
  RMAttributeIdResponse r;
  d().setResourceAttributes(&h, v, 1, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  ASSERT_TRUE(own->readResource(kWidgetDef, h, row));
  EXPECT_STREQ(row.values.find(kName)->rm_value.str, "renamed");
  rm_attribute_id_t ids[] = {kName};
  RMAttributeValueResponse g;
  d().getResourceAttributes(&h, ids, 1, &g);
  ASSERT_TRUE(g.waitComplete(kWait));
  auto vals = g.getValues();
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_STREQ(vals[0].rm_value.str, "renamed");
  RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);

  RMUndefineResourcesResponse u;
  d().undefineResources("Qn.Widget", &h, 1, nullptr, &u);
  ASSERT_TRUE(u.waitComplete(kWait));
  EXPECT_FALSE(own->readResource(kWidgetDef, h, row));
}

// ---- changes ----

TEST_F(Dispatch, SetRefusesReadOnlyWrongTypeAndVarietyAndAppliesTheRest) {
  qn_resource_handle h = define({text(kName, "w")});
  std::vector<rm_attribute_value> v = {text(kLabel, "l"), text(kSize, "x"), text(kSecret, "s"),
                                       text(kName, "renamed")};
  RMAttributeIdResponse r;
  d().setResourceAttributes(&h, v.data(), static_cast<std::uint32_t>(v.size()), &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  auto a = r.getAnswers();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].id, static_cast<std::int32_t>(kLabel));
  EXPECT_EQ(a[0].error->cu_error_id, moxa_rmf::RM_E_ATTR_READ_ONLY);
  EXPECT_EQ(a[1].error->cu_error_id, moxa_rmf::RM_E_DATA_TYPE);
  EXPECT_EQ(a[2].error->cu_error_id, moxa_rmf::RM_E_VARIETY);
  RMReleaseAnswers(a);
  EXPECT_EQ(calls_.setValues.load(), 1);  // only Name reached the control point
  RMStoredResource row;
  ASSERT_TRUE(store_->readResource(kWidgetDef, h, row));
  EXPECT_STREQ(row.values.find(kName)->rm_value.str, "renamed");
}

// Once the refused values are taken out nothing is left, and the control point is not called with
// an empty list.
TEST_F(Dispatch, SetWithEveryValueRefusedDoesNotCallTheControlPoint) {
  qn_resource_handle h = define({text(kName, "w")});
  std::vector<rm_attribute_value> v = {text(kLabel, "l")};
  RMAttributeIdResponse r;
  d().setResourceAttributes(&h, v.data(), 1, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(calls_.setValues.load(), 0);
  auto a = r.getAnswers();
  EXPECT_EQ(a.size(), 1u);
  RMReleaseAnswers(a);
}

TEST_F(Dispatch, ClassAttributeReadOnlyIsRefused) {
  // Attribute 0 is read-only and attribute 1 can be set. Reading back 9 below shows that refusing
  // the first did not drop the second.
  std::vector<rm_attribute_value> v = {u32(0, 3), u32(1, 9)};
  RMAttributeIdResponse r;
  d().setClassAttributes("Qn.Widget", v.data(), 2, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  auto a = r.getAnswers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].error->cu_error_id, moxa_rmf::RM_E_ATTR_READ_ONLY);
  RMReleaseAnswers(a);
  rm_attribute_id_t ids[] = {1};
  RMAttributeValueResponse g;
  d().getClassAttributes("Qn.Widget", ids, 1, &g);
  ASSERT_TRUE(g.waitComplete(kWait));
  auto vals = g.getValues();
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].rm_value.u32, 9u);
}

// ---- actions and redirect ----

TEST_F(Dispatch, ActionIdsAreCheckedAndActionsAnswered) {
  qn_resource_handle h = define({text(kName, "w")});
  RMActionResponse bad;
  // Actions 0 and 1 exist, as the other calls in these tests show, so 2 is the first identifier
  // past the end. The counter staying at 0 shows the refusal came before the program was called.
  d().invokeResourceAction(&h, 2, nullptr, &bad);
  ASSERT_TRUE(bad.waitComplete(kWait));
  EXPECT_EQ(idOf(bad.getError()), moxa_rmf::RM_E_ACTION_ID);
  EXPECT_EQ(calls_.actions.load(), 0);

  RMActionResponse ok;
  d().invokeResourceAction(&h, 0, nullptr, &ok);
  ASSERT_TRUE(ok.waitComplete(kWait));
  EXPECT_EQ(ok.getError(), nullptr);
  EXPECT_FALSE(ok.isRedirected());

  RMActionResponse cls;
  // Identifiers are signed, so the lower bound needs a check of its own.
  d().invokeClassAction("Qn.Widget", -1, nullptr, &cls);
  ASSERT_TRUE(cls.waitComplete(kWait));
  EXPECT_EQ(idOf(cls.getError()), moxa_rmf::RM_E_ACTION_ID);
}

// Here the action does reach the control point, which answers with a node instead of a result. The
// response completes as usual, and the caller must look at isRedirected() to tell the two apart.
TEST_F(Dispatch, ControlPointRedirectsActionToANode) {
  qn_resource_handle h = define({text(kName, "w")});
  RMActionResponse r;
  d().invokeResourceAction(&h, 1, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_TRUE(r.isRedirected());
  EXPECT_EQ(r.getRedirectNodeId(), 0x4242u);
}

TEST_F(Dispatch, ResourceOwnedElsewhereIsRedirectedWithoutACall) {
  // Must be set before the define, because the control point made by it takes the value over. A
  // node id wider than 32 bits also shows that it is not cut on its way to the response.
  gRedirectNextRcp = 0x1234567890abcdefull;
  qn_resource_handle h = define({text(kName, "far")});
  std::vector<rm_attribute_value> v = {text(kName, "x")};
  RMAttributeIdResponse r;
  d().setResourceAttributes(&h, v.data(), 1, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_TRUE(r.isRedirected());
  EXPECT_EQ(r.getRedirectNodeId(), 0x1234567890abcdefull);
  // The change was answered with the owner's node before the control point saw it.
  EXPECT_EQ(calls_.setValues.load(), 0);
}

// ---- online, offline, reset ----

struct Sink : RMEventSink {
  // Records the values of dynamic attribute 0, the OpState, in order of arrival. Persistent
  // attributes are numbered from 0 as well, hence the test of `persistent`. The lock is needed
  // because changes can be published from a thread other than the one that reads them.
  void attributesChanged(const char*, const qn_resource_handle*, bool persistent,
                         const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(mu);
    for (std::uint32_t i = 0; i < count; ++i)
      if (!persistent && values[i].rm_attribute_id == 0) states.push_back(values[i].rm_value.u32);
  }
  // Returns a copy, so the caller compares without holding the lock.
  std::vector<std::uint32_t> get() {
    qn::MutexLock lk(mu);
    return states;
  }
  qn::Mutex mu;
  std::vector<std::uint32_t> states;
};

TEST_F(Dispatch, OnlineOfflineResetEndWithOpComplete) {
  Sink sink;
  // Set before the define, or the offline state published at creation would be missed.
  rmcp_->setEventSink(&sink);
  qn_resource_handle h = define({text(kName, "w")});
  auto* rcp = static_cast<WidgetRcp*>(rmcp_->findRccpByName("Qn.Widget")->findRcpByHandle(&h));
  ASSERT_NE(rcp, nullptr);

  RMSimpleResponse on;
  d().online(&h, nullptr, 0, nullptr, &on);
  ASSERT_TRUE(on.waitComplete(kWait));
  EXPECT_EQ(on.getError(), nullptr);
  EXPECT_EQ(rcp->getOpState(), TARN_OPSTATE_ONLINE);

  // A request left pending refuses the next one until opComplete.
  rcp->completeAtOnce_ = false;
  // The second request can be refused for its state only after the first was taken up. Waiting for
  // the second therefore also proves that `pending` has run and is truly held open, not still
  // queued.
  RMSimpleResponse pending, second;
  d().online(&h, nullptr, 0, nullptr, &pending);
  d().offline(&h, 0, nullptr, &second);
  ASSERT_TRUE(second.waitComplete(kWait));
  EXPECT_EQ(idOf(second.getError()), moxa_rmf::RM_E_STATE);
  EXPECT_FALSE(pending.isComplete());
  // Returns whether a request was pending. The answer is given within the call, so `pending` can
  // be checked straight after it without a wait.
  EXPECT_TRUE(rcp->opComplete(nullptr));
  EXPECT_TRUE(pending.isComplete());
  EXPECT_FALSE(rcp->opComplete(nullptr));  // nothing pending any more

  RMSimpleResponse rst;
  d().reset(&h, nullptr, &rst);
  ASSERT_TRUE(rst.waitComplete(kWait));
  EXPECT_EQ(idOf(rst.getError()), moxa_rmf::RM_E_EXCEPTION);

  // Every OpState change was published: offline at creation, then pending
  // online, online, pending online.
  auto states = sink.get();
  std::vector<std::uint32_t> want = {TARN_OPSTATE_OFFLINE, TARN_OPSTATE_PENDING_ONLINE, TARN_OPSTATE_ONLINE,
                                     TARN_OPSTATE_PENDING_ONLINE};
  // The refused offline adds no entry, and neither does the opComplete called by the test itself,
  // so the list ends with the pending state.
  EXPECT_EQ(states, want);
  // The control point keeps a plain pointer and lives until TearDown, after `sink` has left scope,
  // so the sink has to be taken out here.
  rmcp_->setEventSink(nullptr);
}

TEST_F(Dispatch, MonitoringStartReportsValuesAndStopClearsBits) {
  qn_resource_handle h = define({text(kName, "w")});
  // Each entry pairs an attribute with an interval. Attribute 0 is the OpState and 7 does not
  // exist, so one request yields one value and one error, and the valid start still takes effect.
  rm_monitoring_data md[] = {{0, 0}, {7, 0}};
  RMAttributeValueResponse r;
  d().startMonitoringResource(&h, md, 2, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  auto vals = r.getValues();
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals[0].rm_value.u32, static_cast<std::uint32_t>(TARN_OPSTATE_OFFLINE));
  auto errs = r.getErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].error->cu_error_id, moxa_rmf::RM_E_ATTR_ID);
  RMReleaseAnswers(errs);
  RMRcp* rcp = rmcp_->findRccpByName("Qn.Widget")->findRcpByHandle(&h);
  EXPECT_TRUE(rcp->testMonitoringFlag(0));

  rm_attribute_id_t ids[] = {0};
  RMAttributeIdResponse s;
  d().stopMonitoringResource(&h, ids, 1, &s);
  ASSERT_TRUE(s.waitComplete(kWait));
  EXPECT_FALSE(rcp->testMonitoringFlag(0));
}

// Enabling notification answers with the current values of the attributes
// it newly enables, and with the errors of the identifiers it refuses.
TEST_F(Dispatch, EnablingNotificationAnswersTheCurrentValues) {
  qn_resource_handle h = define({text(kName, "w9")});
  // Two known attributes and one unknown: the values come back in the order asked, and 99 appears
  // among the errors without spoiling the rest.
  rm_attribute_id_t ids[] = {kName, kSize, 99};
  RMAttributeValueResponse r;
  d().enableResourceNotification(&h, ids, 3, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  auto vals = r.getValues();
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_EQ(vals[0].rm_attribute_id, kName);
  EXPECT_STREQ(vals[0].rm_value.str, "w9");
  EXPECT_EQ(vals[1].rm_attribute_id, kSize);
  EXPECT_EQ(vals[1].rm_value.u32, kDefaultSize);
  RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
  auto errs = r.getErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].id, 99);
  EXPECT_EQ(errs[0].error->cu_error_id, moxa_rmf::RM_E_ATTR_ID);
  RMReleaseAnswers(errs);

  // Already enabled: neither answered nor reported again.
  RMAttributeValueResponse again;
  // The count of 1 passes on just the first identifier, the name that the request above enabled.
  d().enableResourceNotification(&h, ids, 1, &again);
  ASSERT_TRUE(again.waitComplete(kWait));
  EXPECT_TRUE(again.getValues().empty());
  EXPECT_TRUE(again.getErrors().empty());

  // The class's own attributes the same way.
  rm_attribute_value mode = u32(1, 4);
  RMAttributeIdResponse set;
  d().setClassAttributes("Qn.Widget", &mode, 1, &set);
  ASSERT_TRUE(set.waitComplete(kWait));
  rm_attribute_id_t cids[] = {1};
  RMAttributeValueResponse c;
  d().enableClassNotification("Qn.Widget", cids, 1, &c);
  ASSERT_TRUE(c.waitComplete(kWait));
  auto cv = c.getValues();
  ASSERT_EQ(cv.size(), 1u);
  EXPECT_EQ(cv[0].rm_value.u32, 4u);
  RMFreeAttributeValues(cv.data(), static_cast<std::uint32_t>(cv.size()), 0);
}

// With no command thread the request stays in the queue, so it is certain to be unanswered before
// stop(). The stop answers it before returning, which is why no wait is needed.
TEST_F(Dispatch, CommandsQueuedAtStopAreAnsweredStopping) {
  auto rm = std::make_unique<WidgetRmcp>(&calls_);  // never started
  RMSimpleResponse r;
  rm->getDispatcher().refreshConfig("Qn.Widget", &r);
  EXPECT_FALSE(r.isComplete());
  rm->stop();
  ASSERT_TRUE(r.isComplete());
  EXPECT_EQ(idOf(r.getError()), moxa_rmf::RM_E_STOPPING);
}

}  // namespace

namespace {

using namespace moxa_rmf2v;
using namespace rmf_test;

struct TickSink : RMEventSink {
  // Collects the values of dynamic attribute 1 and wakes a waiting test on each call, as the
  // samples arrive from another thread.
  void attributesChanged(const char*, const qn_resource_handle*, bool persistent,
                         const rm_attribute_value* values, std::uint32_t count) override {
    std::lock_guard<std::mutex> lk(mu);
    for (std::uint32_t i = 0; i < count; ++i)
      if (!persistent && values[i].rm_attribute_id == 1) ticks.push_back(values[i].rm_value.u32);
    cv.notify_all();
  }
  // Counts from the start of the test, not from the call: waitTicks(2) returns at once if two
  // ticks are already there. The limit runs in real time, which goes on while the virtual clock
  // stands still.
  bool waitTicks(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ticks.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return ticks.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint32_t> ticks;
};

TEST(RmfMonitor, CounterIsSampledAtItsIntervalUntilStopped) {
  // Comes first so that the control point's threads start under the virtual clock and, as locals
  // are destroyed in reverse, end before it is removed.
  qn::ScopedVirtualClock vc;
  // A plain TEST has no fixture to reset this global.
  gRedirectNextRcp = 0;
  Calls calls;
  auto store = std::make_shared<RMMemoryResourceStore>();
  WidgetRmcp rm(&calls);
  rm.setResourceStore(store);
  ASSERT_EQ(rm.startCallbackThread(), 0);
  TickSink sink;
  rm.setEventSink(&sink);

  rm_attribute_value name{};
  name.rm_attribute_id = kName;
  name.rm_data_type = QN_CHAR_PTR;
  name.rm_value.str = const_cast<char*>("m");
  RMDefineResourceResponse def;
  rm.getDispatcher().defineResource("Qn.Widget", &name, 1, nullptr, &def);
  ASSERT_TRUE(def.waitComplete(std::chrono::seconds(20)));
  auto a = def.getAnswers();
  ASSERT_EQ(a.size(), 1u);
  qn_resource_handle h = a[0].handle;
  RMReleaseAnswers(a);

  rm_monitoring_data md{1, 2};  // Ticks every 2 seconds
  RMAttributeValueResponse start;
  rm.getDispatcher().startMonitoringResource(&h, &md, 1, &start);
  ASSERT_TRUE(start.waitComplete(std::chrono::seconds(20)));
  RMRccp* rccp = rm.findRccpByName("Qn.Widget");
  EXPECT_EQ(rccp->getMonitor()->samplingCount(), 1u);
  // Virtual time has not moved since the start, so no sample can be due yet, however slowly the
  // threads run.
  EXPECT_EQ(sink.count(), 0u);
  for (int i = 0; i < 3; ++i) {
    // One interval at a time, with a wait for its sample. After the second step the clock stands
    // at 4 seconds and two ticks are expected. Moving on before the sample has arrived could let
    // two intervals fall together.
    vc->advance(std::chrono::seconds(2));
    ASSERT_TRUE(sink.waitTicks(static_cast<std::size_t>(i + 1)));
  }

  rm_attribute_id_t id = 1;
  RMAttributeIdResponse stop;
  rm.getDispatcher().stopMonitoringResource(&h, &id, 1, &stop);
  ASSERT_TRUE(stop.waitComplete(std::chrono::seconds(20)));
  EXPECT_EQ(rccp->getMonitor()->samplingCount(), 0u);
  const std::size_t seen = sink.count();
  // Five intervals of 2 seconds: had the sampling survived the stop, ticks would fall due here.
  vc->advance(std::chrono::seconds(10));
  EXPECT_EQ(sink.count(), seen);
  // `sink` is declared after `rm` and so destroyed before it; the pointer must be gone by then.
  rm.setEventSink(nullptr);
}

TEST(RmfRcpList, EraseTakesOrTrustsTheLock) {
  RMRcpList_MT list;
  // These addresses lead to no object. The list may store and compare them but must not follow
  // them.
  auto* a = reinterpret_cast<RMRcp*>(0x10);
  auto* b = reinterpret_cast<RMRcp*>(0x20);
  list.push_back(a);
  list.push_back(b);
  // The second argument says whether erase takes the lock itself, the third whether it merely
  // reports that the element is present.
  EXPECT_TRUE(list.erase(a, true, true));  // test only: stays
  EXPECT_EQ(list.size(), 2u);
  list.lock();
  // The lock is already held here, so erase is told not to take it. The element really goes this
  // time, and the next call no longer finds it.
  EXPECT_TRUE(list.erase(a, false, false));
  EXPECT_FALSE(list.erase(a, false, true));
  list.unlock();
  // Takes the lock itself again, which is why unlock() has to come first.
  EXPECT_TRUE(list.erase(b, true, false));
  EXPECT_TRUE(list.empty());
}

}  // namespace
