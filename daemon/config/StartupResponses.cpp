/*
 * Takes the answers to the start-up quorum-type query and event registrations and wakes the thread
 * waiting for them. Each processAnswer stores its result or failure first, then lowers slot 0 of
 * the bundle, because the waiter reads the results as soon as it wakes. Deletion is shared between
 * the answering side, through answerDone, and the requester, through deleteSelf.
 */
#include "morvane/config/StartupResponses.h"

#include <cstring>

#include "morvane/config/EventCallbacks.h"
#include "morvane/shell/ZENORError.h"

namespace {
bool named(const tn_attribute_t& a, const char* name) {
  return a.tn_at_name != nullptr && std::strcmp(a.tn_at_name, name) == 0;
}
bool number(const tn_attribute_t& a, std::uint32_t* out) {
  if (a.tn_at_dtype == QN_UINT32) {
    *out = a.tn_at_value.u32;
    return true;
  }
  // A negative value is refused rather than wrapped, so an attribute of -1 leaves the stored
  // setting as it was.
  if (a.tn_at_dtype == QN_INT32 && a.tn_at_value.i32 >= 0) {
    *out = static_cast<std::uint32_t>(a.tn_at_value.i32);
    return true;
  }
  return false;
}
const char* msgOf(const tn_error& e) { return e.tn_error_msg != nullptr ? e.tn_error_msg : ""; }
}  // namespace

int QuorumTypeEvntRgstrResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int QuorumTypeEvntRgstrResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_query_resp_t*>(records);
  // Only the first record is examined; an answer without records is a failure too, but has no
  // message to keep.
  if (recs == nullptr || count == 0 || recs[0].tn_error.tn_errnum != 0) {
    failed_.store(true);
    if (recs != nullptr && count > 0)
      keepError(pkgError(0x10001, 22, "QuorumTypeEvntRgstrResp::processResponse", __LINE__, __FILE__, "",
                         msgOf(recs[0].tn_error)));
  } else {
    for (std::uint32_t i = 0; recs[0].tn_attrs != nullptr && i < recs[0].tn_attr_count; ++i) {
      const tn_attribute_t& a = recs[0].tn_attrs[i];
      std::uint32_t v = 0;
      if (named(a, kAttrQuorumType) && number(a, &v)) {
        quorumType_.store(v);
      } else if (named(a, kAttrCritRsrcProtMethod) && number(a, &v)) {
        protMethod_.store(v);
      }
    }
  }
  signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.lowerAndSignal(0, 1); });
  // The object may be gone after this, so nothing below may touch a member.
  if (answerDone()) delete this;
  return 0;
}

void QuorumTypeEvntRgstrResp::deleteSelf(QuorumTypeEvntRgstrResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

int StartupRgstrResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int StartupRgstrResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_registration_resp_t*>(records);
  // A registration is worth two counts in slot 0: its answer and its first event. With two
  // registrations the slot starts at 4; a granted one takes 1 here and 1 in its callback, a
  // refused one takes 2 here, and both ways it reaches 0.
  int lower = 1;
  if (recs == nullptr || count == 0 || recs[0].tn_error.tn_errnum != 0) {
    refused_.store(true);
    if (recs != nullptr && count > 0)
      keepError(pkgError(0x10001, 22, "StartupRgstrResp::processResponse", __LINE__, __FILE__, "",
                         msgOf(recs[0].tn_error)));
    // No event follows a refusal: its first event is counted here, once.
    if (cb_ != nullptr && cb_->claimFirstEvent()) ++lower;
  } else {
    id_.store(recs[0].tn_registration_id);
  }
  // Set after refused_ and id_, so whoever sees answered_ finds the outcome already stored.
  answered_.store(true);
  signal([lower](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.lowerAndSignal(0, lower); });
  if (answerDone()) delete this;
  return 0;
}

void StartupRgstrResp::deleteSelf(StartupRgstrResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}
