// The responses of the engine's orders sent to other resource managers:
// invoked actions, move and cleanup actions, online, offline and reset.
//
// None of them interprets the answer itself: each hands the answer's
// leading error block, with the order's Action, to the managed resource's
// answer processing behind the ActionAnswerSink seam (the daemon's managed
// resources implement it; tests record the calls). An answer without any
// record is handed over as a lost session (TN_E_NO_SESSION), so that the
// engine always gets its order back.
//
// Release: InvokeActionResp follows the synchronous responses' protocol
// (TarnResponses.h: the requester's deleteSelf and the answer, whichever
// comes second, delete it). The other four have no requester waiting and
// delete themselves after their answer. The Action stays its holder's.
//
// Thread safety: the answers run on the session dispatch thread; the sink
// is installed before the session is opened.
#pragma once

#include <atomic>
#include <cstdint>

#include "morvane/tarnapi/TarnResponses.h"
#include "tarn/QUIV.h"

class Action;
class ResBase;
class Resource;

class ActionAnswerSink {
 public:
  virtual ~ActionAnswerSink() = default;
  // The final answer of an online, offline or reset order for `target`.
  virtual void processResponse(ResBase* target, const tn_error& answer, Action* action) = 0;
  // One answer of a move, cleanup, invoked or set-attribute order;
  // `moveTarget` is the move's target (null when none).
  virtual void processMoveResponse(ResBase* target, const tn_error& answer, Action* action,
                                   Resource* moveTarget) = 0;
};

// The sink the responses use (null: answers are traced and dropped).
ActionAnswerSink* actionAnswerSink();
void setActionAnswerSink(ActionAnswerSink* sink);

// The leading error block of an answer's records, or a lost session's
// (TN_E_NO_SESSION) when the answer holds none.
const tn_error& leadingErrorOf(const void* firstErrorBlock, std::uint32_t count);
template <typename Rec>
const tn_error& leadingError(const void* records, std::uint32_t count) {
  return leadingErrorOf(
      records != nullptr && count > 0 ? &static_cast<const Rec*>(records)[0].tn_error : nullptr, count);
}
// Hands one answer of a move-like order to the sink (nothing without an
// Action; traced without a sink).
void handMoveAnswer(const char* who, Action* action, const tn_error& answer, Resource* moveTarget);

// An invoked resource action; slot 0 is lowered by 1 when it signals. The
// first answer goes to processMoveResponse (no move target) when an Action
// is given.
class InvokeActionResp final : public QUIVActionResponseV1, public SyncResponse {
 public:
  InvokeActionResp(TarnCore* core, ConditionBundle* bundle, Action* action);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  static void deleteSelf(InvokeActionResp* r);

 private:
  ~InvokeActionResp() override = default;
  Action* const its_pAct;
  std::atomic<bool> handedOver_{false};
};

// A move or cleanup action: its answer goes to processMoveResponse with
// the move target.
class RsrcActionResp final : public QUIVActionResponseV1, public AnswerSink {
 public:
  RsrcActionResp(Action* action, Resource* target) : its_pAct(action), its_pTarget(target) {}
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;

 private:
  ~RsrcActionResp() override = default;
  Action* const its_pAct;
  Resource* const its_pTarget;
};

// Online, offline and reset: the answer goes to processResponse.
#define QN_ORDER_RESPONSE(Name, Base)                                                            \
  class Name final : public Base, public AnswerSink {                                            \
   public:                                                                                       \
    explicit Name(Action* action) : its_pAct(action) {}                                          \
    int processResponse() override { return processAnswer(getResponses(), getResponseCount()); } \
    int processAnswer(const void* records, std::uint32_t count) override;                        \
                                                                                                 \
   private:                                                                                      \
    ~Name() override = default;                                                                  \
    Action* const its_pAct;                                                                      \
  };
QN_ORDER_RESPONSE(RsrcOnlineResp, QUIVOnlineResponseV1)
QN_ORDER_RESPONSE(RsrcOfflineResp, QUIVOfflineResponseV1)
QN_ORDER_RESPONSE(RsrcResetResp, QUIVResetResponseV1)
#undef QN_ORDER_RESPONSE
