// The answers of the start-up configuration's requests: the quorum type
// read or defaulted, and a registration's answer counted against its first
// event exactly once.
#include <gtest/gtest.h>

#include <cstring>

#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/config/EventCallbacks.h"
#include "morvane/config/StartupResponses.h"
#include "qn_test/case_print.h"

namespace {

// The attribute keeps the caller's name pointer, so the name has to outlive it. The cast is needed
// because the field is not const.
tn_attribute_t numberAttr(const char* name, std::uint32_t v) {
  tn_attribute_t a;
  std::memset(&a, 0, sizeof a);
  a.tn_at_name = const_cast<char*>(name);
  a.tn_at_dtype = QN_UINT32;
  a.tn_at_value.u32 = v;
  return a;
}

// The two flags choose which attributes the answer carries, while type, method and failed are the
// expected results. An attribute that is left out must give its default, 0 for the type and 1 for
// the method.
struct QuorumCase {
  const char* label;
  std::uint32_t errnum;
  bool withType;
  bool withMethod;
  std::uint32_t type;
  std::uint32_t method;
  bool failed;
};

void PrintTo(const QuorumCase& c, std::ostream* os) {
  qn_test::printFields(os, "label", c.label, "errnum", c.errnum, "withType", c.withType, "withMethod",
                       c.withMethod, "type", c.type, "method", c.method, "failed", c.failed);
}

class QuorumTypeAnswer : public ::testing::TestWithParam<QuorumCase> {};

TEST_P(QuorumTypeAnswer, ReadsTheAttributesOrKeepsTheDefaults) {
  const QuorumCase& c = GetParam();
  ConditionBundle* b = ConditionBundle::create();
  auto* resp = new QuorumTypeEvntRgstrResp(b);
  tn_attribute_t attrs[2];
  // Counts the slots filled so far. The rest of attrs stays uninitialised, so the record must
  // carry n and not the array's size as its attribute count.
  std::uint32_t n = 0;
  if (c.withType) attrs[n++] = numberAttr(kAttrQuorumType, 2);
  if (c.withMethod) attrs[n++] = numberAttr(kAttrCritRsrcProtMethod, 4);
  tn_query_resp_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.tn_error.tn_errnum = c.errnum;
  rec.tn_attrs = attrs;
  rec.tn_attr_count = n;
  {
    qn::MutexLock lk(b->aMutex);
    // One answer is outstanding. Processing it must bring the count to 0 in the errorAnswer case
    // as well, or whoever waits on the bundle would never go on.
    b->aValue[0] = 1;
  }
  resp->processAnswer(&rec, 1);
  {
    qn::MutexLock lk(b->aMutex);
    EXPECT_EQ(b->aValue[0], 0);
  }
  EXPECT_EQ(resp->quorumType(), c.type);
  EXPECT_EQ(resp->critRsrcProtMethod(), c.method);
  EXPECT_EQ(resp->failed(), c.failed);
  // Deleting the response gives back its reference to the bundle. The creator's own reference is
  // then the last one, and release gives that back.
  QuorumTypeEvntRgstrResp::deleteSelf(resp);
  EXPECT_EQ(b->refCount(), 1);
  ConditionBundle::release(b);
}

// The errorAnswer case carries the values 2 and 4 but expects 0 and 1: attributes that come with
// an error must not be taken over.
INSTANTIATE_TEST_SUITE_P(Cases, QuorumTypeAnswer,
                         ::testing::Values(QuorumCase{"both", 0, true, true, 2, 4, false},
                                           QuorumCase{"typeOnly", 0, true, false, 2, 1, false},
                                           QuorumCase{"none", 0, false, false, 0, 1, false},
                                           QuorumCase{"errorAnswer", 0x10008, true, true, 0, 1, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A refusal lowers the count for the first event that will not come, but
// not when the callback has had its first event already.
struct RefusalCase {
  const char* label;
  bool firstEventBefore;
  std::uint32_t errnum;
  // The count expected after the answer, starting from 2: one for the answer and one for the first
  // event. A plain grant leaves 1. A refusal takes off both, and so does a grant whose event came
  // earlier, which leaves 0.
  int left;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  qn_test::printFields(os, "label", c.label, "firstEventBefore", c.firstEventBefore, "errnum", c.errnum,
                       "left", c.left);
}

class RegistrationAnswer : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RegistrationAnswer, CountsTheFirstEventOnce) {
  const RefusalCase& c = GetParam();
  ConditionBundle* b = ConditionBundle::create();
  auto* cb = new NodeRgstrSlctCbk(nullptr, nullptr, b);
  // The response gets the callback as well as the bundle, because the two have to agree on which
  // of them counts the first event.
  auto* resp = new StartupRgstrResp(b, cb);
  {
    qn::MutexLock lk(b->aMutex);
    b->aValue[0] = 2;
  }
  if (c.firstEventBefore) {
    tn_event_2_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.tn_error.tn_errnum = 1;
    cb->handleEvent(&ev);
  }
  tn_registration_resp_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.tn_error.tn_errnum = c.errnum;
  // The id is filled in even for a refusal, so the expected 0 below shows that a refused
  // registration's id is not kept.
  rec.tn_registration_id = 77;
  resp->processAnswer(&rec, 1);
  {
    qn::MutexLock lk(b->aMutex);
    EXPECT_EQ(b->aValue[0], c.left);
  }
  EXPECT_EQ(resp->refused(), c.errnum != 0);
  EXPECT_EQ(resp->getRegID(), c.errnum != 0 ? 0u : 77u);
  // The first event after a refusal lowers nothing more.
  cb->handleEvent(nullptr);
  {
    qn::MutexLock lk(b->aMutex);
    // The whole condition before the question mark selects the value. Only the granted case takes
    // the last branch, where its late first event lowers 1 to 0, so the count ends at 0 in all
    // four cases and never drops below it.
    EXPECT_EQ(b->aValue[0], c.errnum != 0 || c.firstEventBefore ? 0 : c.left - 1);
  }
  StartupRgstrResp::deleteSelf(resp);
  // The callback goes after the response that was given its pointer. With both gone, the bundle is
  // back to the creator's reference.
  delete cb;
  EXPECT_EQ(b->refCount(), 1);
  ConditionBundle::release(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationAnswer,
                         ::testing::Values(RefusalCase{"granted", false, 0, 1},
                                           RefusalCase{"grantedAfterEvent", true, 0, 0},
                                           RefusalCase{"refused", false, 0x10006, 0},
                                           RefusalCase{"refusedAfterEvent", true, 0x10006, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
