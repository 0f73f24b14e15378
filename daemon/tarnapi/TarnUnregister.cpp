// The synchronous removal of one event registration.
#include <atomic>
#include <chrono>

#include "morvane/tarnapi/CompCB.h"
#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "morvane/tarnapi/TarnUnregister.h"
#include "tarn/QUIV.h"

namespace {

// The answer a waiting unregister reads; slot 0 of the bundle is its flag.
class UnregWaitResp final : public QUIVUnregEventResponseV1, public SyncResponse {
 public:
  explicit UnregWaitResp(ConditionBundle* bundle) : SyncResponse(bundle, 1) {}
  int processResponse() override { return processAnswer(getResponses(), getResponseCount()); }
  int processAnswer(const void* records, std::uint32_t count) override {
    auto* recs = static_cast<const tn_registration_resp_t*>(records);
    // The number is stored before the signal, so a requester that finds slot 0 cleared reads this
    // answer's number. A null or empty answer counts as a lost session.
    errnum_.store(recs != nullptr && count > 0 ? recs[0].tn_error.tn_errnum : TN_E_NO_SESSION);
    signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.clearAndSignal(0); });
    // The answer and the requester's deleteSelf each report once, and whichever comes second
    // deletes the object, so no member may be touched after this line.
    if (answerDone()) delete this;
    return 0;
  }
  std::uint32_t errnum() const { return errnum_.load(); }
  static void deleteSelf(UnregWaitResp* r) {
    if (r != nullptr && r->releaseDone()) delete r;
  }

 private:
  ~UnregWaitResp() override = default;
  std::atomic<std::uint32_t> errnum_{TN_E_NO_SESSION};
};

// The error numbers of a failed unregistration that the trace names.
constexpr std::uint32_t kUnregErrNoRegistration = 34;
constexpr std::uint32_t kUnregErrSessionEnded = 52;

}  // namespace

// Blocks the caller until the answer or the deadline. Returns true only for an answer with error
// number 0; a missing session, a failed send, a time-out and any other number give false.
bool unregisterAndWait(tn_registration_id_t registrationId) {
  TarnPort* port = tarnPort();
  if (port == nullptr) {
    tarnTrace(1, "unregister %u: no session", static_cast<unsigned>(registrationId));
    return false;
  }
  ConditionBundle* bundle = ConditionBundle::create();
  CompCB* done = compCBPool().newCompCB();
  auto* req = new QUIVUnregEventRequestV1(registrationId);
  auto* resp = new UnregWaitResp(bundle);
  done->addRequest(req, QUIV_UNREGEVENT_REQUEST, resp);
  bool sent = false;
  bool opened = false;
  unsigned group = 0;
  // Held from before the send until the wait, which lets go of it: an early answer cannot clear
  // slot 0 before the flag is set, nor signal before anyone waits.
  bundle->lock();
  bundle->aValue[0] = 1;
  try {
    group = port->newGroup();
    opened = true;
    done->setGroup(group);
    port->submitRequest(group, req, resp);
    port->sendCommandGroup(group, done);
    sent = true;
  } catch (const QUIVOperErrorV1& e) {
    tarnTrace(1, "unregister %u: %s", static_cast<unsigned>(registrationId), e.what());
  }
  bool answered = false;
  if (sent) {
    // Bounded: the answer comes on the session's dispatch thread, which
    // must therefore never be the thread that waits here.
    const qn::MonoTime deadline = qn::clock().now() + std::chrono::seconds(kUnregisterWaitSeconds);
    // The slot decides, not the wake-up, so a spurious wake-up waits again for the same deadline.
    while (bundle->aValue[0] > 0) {
      if (bundle->waitUntil(deadline) == std::cv_status::timeout) break;
    }
    // Read again after a time-out, so an answer that cleared the slot just at the deadline still
    // counts.
    answered = bundle->aValue[0] <= 0;
    if (!answered) tarnTrace(1, "unregister %u: no answer", static_cast<unsigned>(registrationId));
  }
  resp->doNotSignal();
  bundle->unlock();
  std::uint32_t errnum = answered ? resp->errnum() : TN_E_NO_SESSION;
  // With the release below this makes the record's two, which frees the request and tells the
  // response that no answer will come, so that deleteSelf can delete it. The group is finished
  // only if newGroup returned one.
  if (!sent) {
    if (opened) port->finishedCommandGroup(group);
    CompCB::deleteMe(done);  // in place of the completion that never runs
  }
  CompCB::deleteMe(done);
  UnregWaitResp::deleteSelf(resp);
  ConditionBundle::release(bundle);
  if (!answered) return false;
  // These two are traced in decimal, as "error 34"; others in hex, so 0x40004 reads "error
  // 0x40004".
  if (errnum == kUnregErrNoRegistration || errnum == kUnregErrSessionEnded) {
    tarnTrace(1, "unregister %u: error %u", static_cast<unsigned>(registrationId), errnum);
    return false;
  }
  if (errnum != 0) {
    tarnTrace(1, "unregister %u: error %#x", static_cast<unsigned>(registrationId), errnum);
    return false;
  }
  return true;
}
