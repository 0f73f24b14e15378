// The request frame: completion records and their pool, the bundle, and the
// responses' release protocol and answer tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/CompCB.h"
#include "morvane/tarnapi/ConditionBundle.h"
#include "TarnDoubles.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "morvane/shell/ZENORError.h"

using namespace tarntest;

namespace {

// A request that counts its deletions.
class CountingRequest : public QUIVRequestRootV1 {
 public:
  explicit CountingRequest(int* deleted) : QUIVRequestRootV1(0), deleted_(deleted) {}
  ~CountingRequest() override { ++*deleted_; }

 private:
  int* deleted_;
};

class CompCBTest : public ::testing::TestWithParam<bool> {};

TEST_P(CompCBTest, ReturnsToThePoolOnceWhicheverHolderReleasesFirst) {
  CompCBPool pool;
  FakeTarn tarn;
  setTarnPort(&tarn);
  const std::size_t freeBefore = pool.freeCount();
  int deleted = 0;
  CompCB* cb = pool.newCompCB();
  cb->setGroup(tarn.newGroup());
  cb->addRequest(new CountingRequest(&deleted), QUIV_ENUMRSRC_REQUEST);
  cb->addRequest(new CountingRequest(&deleted), QUIV_VALIDATERH_REQUEST);
  EXPECT_EQ(pool.freeCount(), freeBefore - 1);
  const bool requesterFirst = GetParam();
  if (requesterFirst) cb->deleteMe();
  cb->handleCallback(nullptr);  // the completion's release
  if (!requesterFirst) {
    EXPECT_EQ(deleted, 0);  // requests live until both holders released
    cb->deleteMe();
  }
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(pool.freeCount(), freeBefore);
  EXPECT_EQ(tarn.finished().size(), 1u);
  setTarnPort(nullptr);
}

INSTANTIATE_TEST_SUITE_P(ReleaseOrder, CompCBTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RequesterFirst" : "CompletionFirst"; });

TEST(CompCB, EmptyGroupGoesBackThroughTheRequestersTwoReleases) {
  CompCBPool pool;
  const std::size_t freeBefore = pool.freeCount();
  CompCB* cb = pool.newCompCB();
  cb->deleteMe();
  cb->deleteMe();
  EXPECT_EQ(pool.freeCount(), freeBefore);
  CompCB* again = pool.newCompCB();
  EXPECT_EQ(again, cb);  // re-initialised, not marked released
  again->deleteMe();
  EXPECT_EQ(pool.freeCount(), freeBefore - 1);
  again->deleteMe();
}

TEST(CompCB, PoolGrowsByThree) {
  CompCBPool pool;
  std::vector<CompCB*> taken;
  for (int i = 0; i < 21; ++i) taken.push_back(pool.newCompCB());
  EXPECT_EQ(pool.size(), 23u);
  for (CompCB* cb : taken) {
    cb->deleteMe();
    cb->deleteMe();
  }
  EXPECT_EQ(pool.freeCount(), 23u);
}

TEST(CompCB, DoNotSignalPassesOverOrdersAndDefaultResponses) {
  ZENOR_initializeDefaultResponses();
  ConditionBundle* b = ConditionBundle::create();
  auto* cnt = new RsrcCntResp(nullptr, b);
  auto* orderResp = new RsrcCntResp(nullptr, b);  // as if it answered an online order
  int deleted = 0;
  CompCB cb(false);
  cb.addRequest(new CountingRequest(&deleted), QUIV_ENUMRSRC_REQUEST, cnt);
  cb.addRequest(new CountingRequest(&deleted), QUIV_ONLINE_REQUEST, orderResp);
  cb.addRequest(new CountingRequest(&deleted), QUIV_VALIDATERH_REQUEST, pDefaultValidRHResp);
  cb.doNotSignal();
  EXPECT_TRUE(cnt->toldNotToSignal());
  EXPECT_FALSE(orderResp->toldNotToSignal());
  RsrcCntResp::deleteSelf(cnt);
  RsrcCntResp::deleteSelf(orderResp);
  tn_enumerate_resp_t rec{};
  answer(cnt, &rec);
  answer(orderResp, &rec);
  EXPECT_EQ(b->refCount(), 1) << "both responses are gone after their answers";
  ConditionBundle::release(b);
}

// A group that never went out (the session was lost before it was sent)
// gets no answer: its responses go with the requester's releases, in
// either order, and take their bundle references with them.
TEST(CompCB, UnsentGroupsResponsesGoWithTheRequestersReleases) {
  CompCBPool pool;
  ConditionBundle* b = ConditionBundle::create();
  const qn_resource_handle h = {1, 1, 1, 1, 1};
  auto* early = new RsrcCntResp(nullptr, b);
  auto* late = new ValidRHResp(b, 1, &h);
  int deleted = 0;
  CompCB* cb = pool.newCompCB();
  cb->deleteMe();
  cb->addRequest(new CountingRequest(&deleted), QUIV_ENUMRSRC_REQUEST, early);
  cb->addRequest(new CountingRequest(&deleted), QUIV_VALIDATERH_REQUEST, late);
  RsrcCntResp::deleteSelf(early);
  EXPECT_EQ(b->refCount(), 3);
  cb->deleteMe();  // in place of the completion that never runs
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(b->refCount(), 2);
  ValidRHResp::deleteSelf(late);
  EXPECT_EQ(b->refCount(), 1);
  ConditionBundle::release(b);
}

// A response that answers after its requester gave up and released it
// changes nothing in the bundle, and deletes itself. The test keeps a
// reference of its own on the bundle to see both: each response holds one
// reference for its life, so the count tells when it is gone (and a second
// release of it would show as a count below the test's own).
TEST(ResponseRelease, LateAnswerTouchesNothingAndFreesItself) {
  ConditionBundle* b = ConditionBundle::create();
  b->upRef();  // the test's
  auto* r = new RsrcCntResp(nullptr, b);
  ASSERT_EQ(b->refCount(), 3);
  {
    b->lock();
    b->aValue[0] = 1;
    r->doNotSignal();
    b->unlock();
  }
  RsrcCntResp::deleteSelf(r);
  ConditionBundle::release(b);  // the requester is gone; the response still holds it
  EXPECT_EQ(b->refCount(), 2);
  tn_enumerate_resp_t rec{};
  rec.tn_rsrc_handle_count = 4;
  answer(r, &rec);
  EXPECT_EQ(b->refCount(), 1) << "the late answer did not free the response (or freed it twice)";
  b->lock();
  EXPECT_EQ(b->aValue[0], 1) << "the late answer changed the requester's slot";
  b->unlock();
  ConditionBundle::release(b);
}

TEST(ResponseRelease, AnswerFirstThenReleaseDeletesOnce) {
  ConditionBundle* b = ConditionBundle::create();
  auto* r = new RsrcCntResp(nullptr, b);
  b->lock();
  b->aValue[0] = 1;
  b->unlock();
  tn_enumerate_resp_t rec{};
  rec.tn_rsrc_handle_count = 4;
  answer(r, &rec);
  EXPECT_EQ(r->getEntries(), 4u);
  EXPECT_EQ(b->refCount(), 2);
  RsrcCntResp::deleteSelf(r);
  EXPECT_EQ(b->refCount(), 1);
  b->lock();
  EXPECT_EQ(b->aValue[0], 0);
  b->unlock();
  ConditionBundle::release(b);
}

TEST(ResponseRelease, EnumerationErrorCountsZeroAndKeepsNoError) {
  ConditionBundle* b = ConditionBundle::create();
  auto* r = new RsrcCntResp(nullptr, b);
  tn_enumerate_resp_t rec{};
  rec.tn_error.tn_errnum = 0x10009;
  rec.tn_rsrc_handle_count = 7;
  answer(r, &rec);
  EXPECT_EQ(r->getEntries(), 0u);
  EXPECT_EQ(r->getError(), nullptr);
  RsrcCntResp::deleteSelf(r);
  ConditionBundle::release(b);
}

TEST(ResponseRelease, SetAttributeResponseWithNoExpectedCountIsFreedOnce) {
  ConditionBundle* b = ConditionBundle::create();
  auto* r = new SetResAttrResp(nullptr, b, 0);
  ASSERT_EQ(b->refCount(), 2);
  SetResAttrResp::deleteSelf(r);
  EXPECT_EQ(b->refCount(), 2);  // an answer is still to come
  answerCommand(r, 0);          // deletes itself here
  EXPECT_EQ(b->refCount(), 1);
  auto* three = new SetResAttrResp(nullptr, b, 3);
  answerCommand(three, 0);
  SetResAttrResp::deleteSelf(three);
  answerCommand(three, 0);
  EXPECT_EQ(b->refCount(), 2);
  answerCommand(three, 0);  // the third answer deletes it
  EXPECT_EQ(b->refCount(), 1);
  ConditionBundle::release(b);
}

// ---- validation answers ----

struct ValidCase {
  std::uint32_t errnum;
  std::int32_t result;
  bool error;
};

void PrintTo(const ValidCase& c, std::ostream* os) {
  *os << "error 0x" << std::hex << c.errnum << std::dec << " gives " << c.result << (c.error ? ", kept" : "");
}

class ValidRHTable : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidRHTable, ResultAndErrorByErrorNumber) {
  const ValidCase c = GetParam();
  const qn_resource_handle hs[2] = {{1, 1, 1, 1, 1}, {2, 2, 2, 2, 2}};
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  b->aValue[0] = 2;
  b->unlock();
  auto* r = new ValidRHResp(b, 2, hs);
  tn_validate_resp_t rec{};
  rec.tn_error.tn_errnum = c.errnum;
  rec.tn_rsrc_hndl = hs[1];
  answer(r, &rec);
  b->lock();
  EXPECT_EQ(r->result(1), c.result);
  EXPECT_EQ(r->result(0), 0);
  EXPECT_EQ(b->aValue[0], 1);
  b->unlock();
  EXPECT_EQ(r->getError() != nullptr, c.error);
  if (c.error) {
    EXPECT_EQ(r->getError()->cu_error_id, 102);
  }
  ValidRHResp::deleteSelf(r);
  ConditionBundle::release(b);
}

INSTANTIATE_TEST_SUITE_P(ErrorNumbers, ValidRHTable,
                         ::testing::Values(ValidCase{0, 1, false}, ValidCase{0x10008, -1, true},
                                           ValidCase{0x4000A, 1, true}, ValidCase{0x40011, 1, true},
                                           ValidCase{0x12345, 1, true}),
                         [](const auto& info) {
                           char name[24];
                           std::snprintf(name, sizeof name, "Error0x%X", info.param.errnum);
                           return std::string(name);
                         });

TEST(ValidRHResp, AnswerForAnUnknownHandleChangesNothing) {
  const qn_resource_handle h = {1, 1, 1, 1, 1};
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  b->aValue[0] = 1;
  b->unlock();
  auto* r = new ValidRHResp(b, 1, &h);
  tn_validate_resp_t rec{};
  rec.tn_rsrc_hndl = {9, 9, 9, 9, 9};
  EXPECT_EQ(r->processIndividualResponse(&rec, 0, nullptr), 0);
  b->lock();
  EXPECT_EQ(b->aValue[0], 1);
  EXPECT_EQ(r->result(0), 0);
  b->unlock();
  ValidRHResp::deleteSelf(r);
  answer(r, &rec);
  ConditionBundle::release(b);
}

// A node that could not be asked answers with an error that names no
// resource, after the answers of the nodes that could: the handles still
// open are kept as existing and the requester waits no longer for them.
TEST(ValidRHResp, AnUnreachableNodeSettlesTheHandlesStillOpenAsKept) {
  const qn_resource_handle hs[3] = {{1, 1, 1, 1, 1}, {2, 2, 2, 2, 2}, {3, 3, 3, 3, 3}};
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  b->aValue[0] = 3;
  b->unlock();
  auto* r = new ValidRHResp(b, 3, hs);
  tn_validate_resp_t recs[2] = {};
  recs[0].tn_rsrc_hndl = hs[0];
  recs[0].tn_error.tn_errnum = 0x10008;  // gone
  recs[1].tn_error.tn_errnum = 0x4000A;  // no handle: a node that cannot be reached
  EXPECT_EQ(r->processIndividualResponse(&recs[0], 0, nullptr), 0x10008);
  EXPECT_EQ(r->processIndividualResponse(&recs[1], 1, nullptr), 0x4000A);
  b->lock();
  EXPECT_EQ(b->aValue[0], 0);
  EXPECT_EQ(r->result(0), -1);
  EXPECT_EQ(r->result(1), 1);
  EXPECT_EQ(r->result(2), 1);
  b->unlock();
  EXPECT_NE(r->getError(), nullptr);
  ValidRHResp::deleteSelf(r);
  tn_validate_resp_t last{};
  last.tn_rsrc_hndl = {9, 9, 9, 9, 9};
  answer(r, &last);
  ConditionBundle::release(b);
}

// ---- class answers ----

TEST(QdefClsResp, DaemonsOwnClassGetsItsSlot) {
  FakeCore core;
  auto* r = new QdefClsResp(&core, true);
  tn_qdef_class_resp_t recs[2] = {};
  recs[0].tn_class_name = const_cast<char*>("Quor.ZENORControl");
  recs[0].tn_class_id = 77;
  recs[1].tn_class_name = const_cast<char*>("Quor.Other");
  recs[1].tn_class_id = 78;
  recs[1].tn_properties = 4;
  answer(r, recs, 2);
  EXPECT_EQ(core.slots[10], 77);
  ASSERT_NE(core.getClsInfo(77), nullptr);
  EXPECT_TRUE(core.getClsInfo(77)->isMyClass());
  EXPECT_FALSE(core.findClassByName("Quor.Other")->isMyClass());
  EXPECT_TRUE(core.hasClsInfo);
}

// Read again, the domain's classes add only the new ones: a known class
// keeps the information objects point at.
TEST(QdefClsResp, AKnownClassStaysAsItIs) {
  FakeCore core;
  auto* known = new ClassInfo(78, 4, "Quor.Other");
  known->setClsAttrAvail(true);
  core.addClassInfo(known);
  auto* r = new QdefClsResp(&core, true);
  tn_qdef_class_resp_t recs[2] = {};
  recs[0].tn_class_name = const_cast<char*>("Quor.Other");
  recs[0].tn_class_id = 78;
  recs[1].tn_class_name = const_cast<char*>("Quor.Late");
  recs[1].tn_class_id = 79;
  answer(r, recs, 2);
  EXPECT_EQ(core.findClassByName("Quor.Other"), known);
  EXPECT_EQ(core.getClsInfo(78), known);
  EXPECT_TRUE(known->clsAttrAvail());
  ASSERT_NE(core.getClsInfo(79), nullptr);
  EXPECT_STREQ(core.getClsInfo(79)->getClsName(), "Quor.Late");
}

TEST(QdefDAttrResp, MissingOpStateIsAnErrorMissingQuorumStateIsNot) {
  ClassInfo cls(5, 4, "Quor.X");
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  b->aValue[2] = b->aValue[3] = 1;
  b->unlock();
  auto* op = new QdefDAttrResp(&cls, b, QdefDAttrResp::OPSTATE);
  auto* oq = new QdefDAttrResp(&cls, b, QdefDAttrResp::OPQUORUMSTATE);
  tn_qdef_attr_resp_t rec{};
  rec.tn_error.tn_errnum = 0x1000A;
  answer(op, &rec);
  answer(oq, &rec);
  EXPECT_FALSE(cls.getOpState());
  EXPECT_FALSE(cls.getOpQuorumState());
  EXPECT_TRUE(cls.stateQueried(kQueriedOpState | kQueriedOpQuorumState));
  ASSERT_NE(op->getError(), nullptr);
  EXPECT_EQ(op->getError()->cu_error_id, 116);
  EXPECT_EQ(oq->getError(), nullptr);
  b->lock();
  EXPECT_EQ(b->aValue[2], 0);
  EXPECT_EQ(b->aValue[3], 0);
  b->unlock();
  QdefDAttrResp::deleteSelf(op);
  QdefDAttrResp::deleteSelf(oq);
  ConditionBundle::release(b);
}

// Class attributes come from another resource manager; one of an
// unexpected type is passed over, never followed as an array.
TEST(QryClsPAttrResp, ValuesOfAnotherTypeAreNotFollowed) {
  ClassInfo cls(5, 4, "Quor.X");
  ConditionBundle* b = ConditionBundle::create();
  auto* r = new QryClsPAttrResp(&cls, b);
  char text[] = "Quor.Y";
  tn_attribute_t at[5] = {};
  const char* names[5] = {"ClassStartSequence", "SupportingClasses", "ShareCount", "ResourceType",
                          "ControlTimeout"};
  for (int i = 0; i < 5; ++i) at[i].tn_at_name = const_cast<char*>(names[i]);
  at[0].tn_at_dtype = QN_UINT32;
  at[0].tn_at_value.u32 = 5;
  at[1].tn_at_dtype = QN_UINT32;
  at[1].tn_at_value.u32 = 7;
  at[2].tn_at_dtype = QN_CHAR_PTR;
  at[2].tn_at_value.str = text;
  at[3].tn_at_dtype = QN_CHAR_PTR;
  at[3].tn_at_value.str = text;
  at[4].tn_at_dtype = QN_CHAR_PTR;
  at[4].tn_at_value.str = text;
  tn_query_resp_t rec{};
  rec.tn_attrs = at;
  rec.tn_attr_count = 5;
  answer(r, &rec);
  EXPECT_TRUE(cls.clsAttrAvail());
  std::uint32_t n = 9;
  std::uint16_t* ids = nullptr;
  cls.getStartSeq(n, ids);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(cls.getSupportCnt(), 0u);
  classIdShrCnt* shares = nullptr;
  cls.getShareCounts(n, shares);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(cls.getType(), kClsTypeUnknown);
  EXPECT_EQ(cls.getOnlineTO(), 10u);
  QryClsPAttrResp::deleteSelf(r);
  ConditionBundle::release(b);
}

// Two threads that query the same class at once each get an answer; the
// second leaves the attribute names that a registration may be reading.
TEST(QdefPAttrResp, SecondAnswerLeavesTheNamesInUse) {
  ClassInfo cls(5, 4, "Quor.X");
  ConditionBundle* b = ConditionBundle::create();
  tn_qdef_attr_resp_t recs[2] = {};
  recs[0].tn_program_name = const_cast<char*>("Name");
  recs[1].tn_program_name = const_cast<char*>("NodeIDs");
  auto* first = new QdefPAttrResp(&cls, b);
  auto* second = new QdefPAttrResp(&cls, b);
  answer(first, recs, 1);
  std::uint32_t count = 0;
  char** inUse = nullptr;
  cls.getAttrName(count, inUse);
  ASSERT_EQ(count, 1u);
  answer(second, recs, 2);
  std::uint32_t nowCount = 0;
  char** now = nullptr;
  cls.getAttrName(nowCount, now);
  EXPECT_EQ(now, inUse);
  EXPECT_EQ(nowCount, 1u);
  EXPECT_STREQ(inUse[0], "Name");
  EXPECT_EQ(second->getError(), nullptr);
  QdefPAttrResp::deleteSelf(first);
  QdefPAttrResp::deleteSelf(second);
  ConditionBundle::release(b);
}

TEST(EvntRgstrResp, RefusalDropsItsFirstEventsAndTheVerification) {
  FakeCore core;
  core.verify = 3;
  ConditionBundle* b = ConditionBundle::create();
  b->lock();
  b->aValue[0] = 5;
  b->aValue[1] = 1;
  b->unlock();
  auto* ok = new EvntRgstrResp(&core, b);
  auto* bad = new EvntRgstrResp(&core, b);
  answerRegistration(ok, 0, 42);
  answerRegistration(bad, 0x10008, 0);
  b->lock();
  EXPECT_EQ(b->aValue[0], 5 - 1 - 2);
  b->unlock();
  EXPECT_EQ(ok->getRegID(), 42u);
  ASSERT_NE(bad->getError(), nullptr);
  EXPECT_EQ(bad->getError()->cu_error_id, 18);
  EXPECT_EQ(core.verify, 2);
  EvntRgstrResp::deleteSelf(ok);
  EvntRgstrResp::deleteSelf(bad);
  ConditionBundle::release(b);
}

}  // namespace

#include "morvane/objects/Resource.h"

namespace {

class CountingCallback : public QUIVEventCallbackV1 {
 public:
  explicit CountingCallback(int* deleted) : deleted_(deleted) {}
  ~CountingCallback() override { ++*deleted_; }
  void handleCallback(QUIVResponseBaseV1*) override {}

 private:
  int* deleted_;
};

class TrackedResource : public Resource {
 public:
  explicit TrackedResource(bool* gone) : gone_(gone) {}
  ~TrackedResource() override { *gone_ = true; }

 private:
  bool* gone_;
};

TEST(RsrcUnregEvtResp, ObjectWithAnotherRegistrationStaysTheLastOneDeletesIt) {
  int callbacks = 0, requests = 0;
  bool gone = false;
  auto* res = new TrackedResource(&gone);
  ResBase::setRegEvntID(res, OPSTATE_EVENT, 5, true, new CountingCallback(&callbacks));
  ResBase::setRegEvntID(res, HEALTHSTATE_EVENT, 6, true, new CountingCallback(&callbacks));
  tn_registration_resp_t rec{};
  rec.tn_registration_id = 5;
  answer(new RsrcUnregEvtResp(res, new CountingRequest(&requests), OPSTATE_EVENT, true, true), &rec);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(requests, 1);
  EXPECT_FALSE(gone);
  EXPECT_FALSE(res->isMarkedForDeletion());
  rec.tn_registration_id = 6;
  answer(new RsrcUnregEvtResp(res, new CountingRequest(&requests), HEALTHSTATE_EVENT, true, true), &rec);
  EXPECT_EQ(callbacks, 2);
  EXPECT_TRUE(gone);  // nothing held it
}

// A refused unregistration (as one by id 0 is) does not free the callback
// a live registration may still call: the slot lets it go, unfreed.
TEST(RsrcUnregEvtResp, RefusedUnregistrationKeepsTheCallback) {
  int callbacks = 0, requests = 0;
  bool gone = false;
  auto* res = new TrackedResource(&gone);
  auto* cb = new CountingCallback(&callbacks);
  ResBase::setRegEvntID(res, OPSTATE_EVENT, 0, true, cb);
  tn_registration_resp_t rec{};
  rec.tn_error.tn_errnum = 0x10008;
  rec.tn_error.tn_error_msg = const_cast<char*>("no such registration");
  answer(new RsrcUnregEvtResp(res, new CountingRequest(&requests), OPSTATE_EVENT, true, true), &rec);
  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(gone);  // no slot holds anything any more
  delete cb;
}

}  // namespace
