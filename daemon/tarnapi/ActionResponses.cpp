/*
 * Turns the answers to resource commands into calls on the registered ActionAnswerSink. Each
 * processAnswer takes the error of the first record, or a no-session error when there are no
 * records, traces it and hands it on with its Action. The Rsrc responses then delete themselves,
 * while InvokeActionResp also signals its bundle and shares its deletion with deleteSelf.
 */
#include "morvane/tarnapi/ActionResponses.h"

#include "morvane/classes/TarnMessages.h"
#include "wexae_action.h"

namespace {
// Not owned. Each handover loads the pointer once, so a sink being replaced must outlive the calls
// already under way.
std::atomic<ActionAnswerSink*> gSink{nullptr};

const char* msgOf(const tn_error& e) { return e.tn_error_msg != nullptr ? e.tn_error_msg : ""; }

void traceAnswer(const char* who, const tn_error& e, const Action* act) {
  if (e.tn_errnum != 0) {
    tarnTrace(1, "%s: %s error %#x %s", who, act != nullptr ? ActTypeName(act->requestedAction) : "-",
              e.tn_errnum, msgOf(e));
  } else {
    tarnTrace(2, "%s: %s done", who, act != nullptr ? ActTypeName(act->requestedAction) : "-");
  }
}

void orderAnswer(const char* who, Action* act, const tn_error& e) {
  traceAnswer(who, e, act);
  // The target comes from the action, so without one the answer is only traced.
  if (act == nullptr) return;
  if (ActionAnswerSink* s = gSink.load()) {
    s->processResponse(act->target, e, act);
  } else {
    tarnTrace(1, "%s: no handler for the answer of %s", who, ActTypeName(act->requestedAction));
  }
}
}  // namespace

// Works only for record types that begin with a tn_error. Only the first record is read: with a
// count of 3, the other two are not looked at. The result points into the caller's records unless
// there are none.
const tn_error& leadingErrorOf(const void* first, std::uint32_t count) {
  static const tn_error kNoSession = [] {
    tn_error e{};
    e.tn_errnum = TN_E_NO_SESSION;
    e.tn_ffdc_id = const_cast<char*>("");
    e.tn_error_msg = const_cast<char*>("");
    return e;
  }();
  if (first == nullptr || count == 0) return kNoSession;
  return *static_cast<const tn_error*>(first);
}

void handMoveAnswer(const char* who, Action* act, const tn_error& e, Resource* moveTarget) {
  if (act == nullptr) return;
  if (ActionAnswerSink* s = gSink.load()) {
    s->processMoveResponse(act->target, e, act, moveTarget);
  } else {
    tarnTrace(1, "%s: no handler for the answer of %s", who, ActTypeName(act->requestedAction));
  }
}

ActionAnswerSink* actionAnswerSink() { return gSink.load(); }
void setActionAnswerSink(ActionAnswerSink* sink) { gSink.store(sink); }

// ---------------------------------------------------------------- InvokeActionResp

InvokeActionResp::InvokeActionResp(TarnCore*, ConditionBundle* bundle, Action* action)
    : SyncResponse(bundle, 1), its_pAct(action) {}

int InvokeActionResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int InvokeActionResp::processAnswer(const void* records, std::uint32_t count) {
  const tn_error& e = leadingError<tn_action_resp_t>(records, count);
  traceAnswer("InvokeActionResp", e, its_pAct);
  // The count drops before the sink is called, so a waiter does not depend on the sink finishing.
  signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.lowerAndSignal(0, 1); });
  // The exchange lets one call through, so a repeated answer cannot reach the sink twice.
  if (!handedOver_.exchange(true)) handMoveAnswer("InvokeActionResp", its_pAct, e, nullptr);
  // deleteSelf holds the matching half of this decision through releaseDone(). No member may be
  // touched after this line.
  if (answerDone()) delete this;
  return 0;
}

void InvokeActionResp::deleteSelf(InvokeActionResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

// ---------------------------------------------------------------- RsrcActionResp

int RsrcActionResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int RsrcActionResp::processAnswer(const void* records, std::uint32_t count) {
  const tn_error& e = leadingError<tn_action_resp_t>(records, count);
  traceAnswer("RsrcActionResp", e, its_pAct);
  handMoveAnswer("RsrcActionResp", its_pAct, e, its_pTarget);
  // The object must come from new, and the caller must not use it after this call.
  delete this;
  return 0;
}

// ---------------------------------------------------------------- online, offline, reset

int RsrcOnlineResp::processAnswer(const void* records, std::uint32_t count) {
  orderAnswer("RsrcOnlineResp", its_pAct, leadingError<tn_command_resp_t>(records, count));
  delete this;
  return 0;
}

int RsrcOfflineResp::processAnswer(const void* records, std::uint32_t count) {
  orderAnswer("RsrcOfflineResp", its_pAct, leadingError<tn_command_resp_t>(records, count));
  delete this;
  return 0;
}

int RsrcResetResp::processAnswer(const void* records, std::uint32_t count) {
  orderAnswer("RsrcResetResp", its_pAct, leadingError<tn_command_resp_t>(records, count));
  delete this;
  return 0;
}
