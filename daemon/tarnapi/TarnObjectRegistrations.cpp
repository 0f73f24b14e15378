// Releasing the event and selection registrations of an automation object,
// while it lives (unreg) and when it is destroyed: the Tarn client layer's
// side of ObjectRegistrations. The object model holds the slots; only this
// layer knows the callbacks in them and how an unregistration is sent.
//
// Neither path waits for an answer: both may run on the session's dispatch
// thread, which is the thread that delivers the answers.
#include <exception>
#include <vector>

#include "morvane/tarnapi/CompCB.h"
#include "morvane/objects/ObjectRegistrations.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/TarnObjectRegistrations.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "morvane/tarnapi/SlctCallback.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "tarn/QUIV.h"

namespace {

// What one slot held when it was taken out or looked at.
struct SlotCopy {
  unsigned slot;
  bool byHandle;
  tn_registration_id_t id;
  QUIVEventCallbackV1* cb;
};

// Makes a callback ignore every event from now on; a selection callback
// also lets go of its container (its events take no reference after this).
void silence(QUIVEventCallbackV1* cb, bool byHandle, bool detach) {
  if (cb == nullptr) return;
  if (byHandle) {
    if (auto* r = dynamic_cast<RsrcQUIVEventCallback*>(cb)) r->makeInvalid();
  } else if (auto* s = dynamic_cast<SlctQUIVEventCallback*>(cb)) {
    s->makeInvalid();
    if (detach) s->noContainer();
  }
}

// The answer to an unregistration sent while the object was destroyed: it
// refers to no object. Tarn's confirmation frees the callback (no event can
// reach it afterwards); on an error the registration may still be live, so
// the callback, already invalid, is kept. The request goes with the group's
// completion record; the response deletes itself after its answer.
class DetachedUnregResp final : public QUIVUnregEventResponseV1, public AnswerSink {
 public:
  DetachedUnregResp(QUIVEventCallbackV1* cb, tn_registration_id_t id) : cb_(cb), id_(id) {}
  int processResponse() override { return processAnswer(getResponses(), getResponseCount()); }
  int processAnswer(const void* records, std::uint32_t count) override {
    auto* recs = static_cast<const tn_registration_resp_t*>(records);
    const std::uint32_t errnum = recs != nullptr && count > 0 ? recs[0].tn_error.tn_errnum : TN_E_NO_SESSION;
    if (errnum == 0) {
      tarnTrace(2, "unregistration %u of a destroyed object confirmed", static_cast<unsigned>(id_));
      delete cb_;
    } else {
      tarnTrace(1, "unregistration %u of a destroyed object refused (%#x): its callback is kept",
                static_cast<unsigned>(id_), errnum);
    }
    cb_ = nullptr;
    delete this;
    return 0;
  }

 private:
  ~DetachedUnregResp() override = default;
  QUIVEventCallbackV1* cb_;
  const tn_registration_id_t id_;
};

}  // namespace

bool TarnObjectRegistrations::unreg(ResBase& obj, bool deleteWhenDone) {
  std::vector<SlotCopy> send;
  std::vector<SlotCopy> refused;
  {
    obj.its_Lock.lock();
    if (obj.its_UnregPending) {
      obj.its_Lock.unlock();
      return false;
    }
    obj.its_UnregPending = true;
    bool constituent = obj.its_pAggr != nullptr;
    for (unsigned i = 0; !constituent && i < MAX_NUM_EVENT; ++i) {
      for (bool byHandle : {true, false}) {
        tn_registration_id_t& id = (byHandle ? obj.regEvntId : obj.regSlctId)[i];
        QUIVEventCallbackV1*& cb = (byHandle ? obj.regEvntCbk : obj.regSlctCbk)[i];
        const std::uint32_t bit = 1u << (i + (byHandle ? 0 : 8));
        if ((obj.its_UnregInFlight & bit) != 0) continue;  // its answer is due
        if (id != 0) {
          send.push_back({i, byHandle, id, cb});
          obj.its_UnregInFlight |= bit;
        } else if (cb != nullptr) {
          // A callback without an id belongs to a refused registration:
          // no event can come for it.
          refused.push_back({i, byHandle, 0, cb});
          cb = nullptr;
        }
      }
    }
    obj.its_Lock.unlock();
    if (constituent) return true;
  }
  for (const SlotCopy& r : refused) {
    silence(r.cb, r.byHandle, true);
    delete r.cb;
  }
  // Detached before the unregistration goes out: its answer frees the
  // callback, and no event of it adds a member to this object meanwhile.
  for (const SlotCopy& s : send) silence(s.cb, s.byHandle, true);
  if (send.empty()) return true;

  TarnPort* port = tarnPort();
  if (port == nullptr) {
    // No session: nothing can be sent, and the registrations' end cannot be
    // confirmed either. The slots let the callbacks go, invalid and kept.
    tarnTrace(1, "unreg %s: no session, %u registrations left to lapse",
              obj.getNameConst() != nullptr ? obj.getNameConst() : "(no name)",
              static_cast<unsigned>(send.size()));
    for (const SlotCopy& s : send)
      ResBase::setRegEvntID(&obj, static_cast<RegEvent_t>(s.slot), 0, s.byHandle, nullptr);
    return true;
  }

  CompCB* done = compCBPool().newCompCB();
  CompCB::deleteMe(done);  // the requester's release: the completion frees it
  std::vector<RsrcUnregEvtResp*> unsent;
  bool opened = false;
  unsigned group = 0;
  try {
    group = port->newGroup();
    opened = true;
    done->setGroup(group);
    for (const SlotCopy& s : send) {
      auto* req = new QUIVUnregEventRequestV1(s.id);
      auto* resp = new RsrcUnregEvtResp(&obj, req, s.slot, s.byHandle, deleteWhenDone, s.id, s.cb);
      unsent.push_back(resp);
      port->submitRequest(group, req, resp);
    }
    if (port->isGroupEmpty(group)) {
      port->finishedCommandGroup(group);
      CompCB::deleteMe(done);
      // Nothing went out: the responses take the place of their answers.
      for (RsrcUnregEvtResp* r : unsent) r->processAnswer(nullptr, 0);
      return true;
    }
    port->sendCommandGroup(group, done);
    return false;
  } catch (const std::exception& e) {
    tarnTrace(1, "unreg %s: %s", obj.getNameConst() != nullptr ? obj.getNameConst() : "(no name)", e.what());
  }
  // The group never went out: no answer comes, so each response is told so
  // as an answer (its slot lets the invalid callback go, unconfirmed), and
  // the slots not reached are let go the same way.
  if (opened) port->finishedCommandGroup(group);
  CompCB::deleteMe(done);
  for (std::size_t i = unsent.size(); i < send.size(); ++i)
    ResBase::setRegEvntID(&obj, static_cast<RegEvent_t>(send[i].slot), 0, send[i].byHandle, nullptr);
  // Each response holds a reference on this object until its answer is
  // done, so the last of them is the last touch here.
  for (RsrcUnregEvtResp* r : unsent) r->processAnswer(nullptr, 0);
  return true;
}

void TarnObjectRegistrations::detachSelectionCallbacks(ResBase& obj) {
  std::vector<QUIVEventCallbackV1*> held;
  obj.its_Lock.lock();
  for (unsigned i = 0; i < MAX_NUM_EVENT; ++i) {
    // One whose unregistration was sent is detached already and may be
    // freed by its answer at any moment.
    if (obj.regSlctCbk[i] != nullptr && (obj.its_UnregInFlight & (1u << (i + 8))) == 0)
      held.push_back(obj.regSlctCbk[i]);
  }
  obj.its_Lock.unlock();
  for (QUIVEventCallbackV1* cb : held)
    if (auto* s = dynamic_cast<SlctQUIVEventCallback*>(cb)) s->noContainer();
}

void TarnObjectRegistrations::releaseRegistrationsDetached(ResBase& obj) {
  std::vector<SlotCopy> left;
  obj.its_Lock.lock();
  for (unsigned i = 0; i < MAX_NUM_EVENT; ++i) {
    for (bool byHandle : {true, false}) {
      tn_registration_id_t& id = (byHandle ? obj.regEvntId : obj.regSlctId)[i];
      QUIVEventCallbackV1*& cb = (byHandle ? obj.regEvntCbk : obj.regSlctCbk)[i];
      if (id != 0 || cb != nullptr) left.push_back({i, byHandle, id, cb});
      id = 0;
      cb = nullptr;
    }
  }
  obj.its_Lock.unlock();
  if (left.empty()) return;

  std::vector<SlotCopy> live;
  for (const SlotCopy& s : left) {
    silence(s.cb, s.byHandle, true);
    if (s.id != 0) {
      live.push_back(s);
    } else {
      delete s.cb;  // a refused registration: no event comes for it
    }
  }
  if (live.empty()) return;
  TarnPort* port = tarnPort();
  if (port == nullptr) {
    tarnTrace(1, "destroyed object: no session, %u registrations left to lapse",
              static_cast<unsigned>(live.size()));
    return;
  }
  CompCB* done = compCBPool().newCompCB();
  bool opened = false;
  unsigned group = 0;
  std::vector<DetachedUnregResp*> resps;
  try {
    group = port->newGroup();
    opened = true;
    done->setGroup(group);
    for (const SlotCopy& s : live) {
      auto* req = new QUIVUnregEventRequestV1(s.id);
      auto* resp = new DetachedUnregResp(s.cb, s.id);
      done->addRequest(req, QUIV_UNREGEVENT_REQUEST, resp);
      resps.push_back(resp);
      port->submitRequest(group, req, resp);
    }
    port->sendCommandGroup(group, done);
    CompCB::deleteMe(done);  // the requester's release; the completion makes the second
    return;
  } catch (const std::exception& e) {
    tarnTrace(1, "destroyed object: unregistration not sent: %s", e.what());
  }
  // Not sent: the record's two releases free the requests; each response
  // is answered as refused, so its callback stays alive, invalid (the end
  // of its registration is not confirmed), and the response frees itself.
  if (opened) port->finishedCommandGroup(group);
  CompCB::deleteMe(done);
  CompCB::deleteMe(done);
  tn_registration_resp_t refusedAnswer{};
  refusedAnswer.tn_error.tn_errnum = TN_E_NO_SESSION;
  for (DetachedUnregResp* r : resps) r->processAnswer(&refusedAnswer, 1);
  // Slots never reached keep their callbacks alive, invalid, for the same reason.
}

bool TarnObjectRegistrations::regConstituents(Resource& res, const char* selection, const char* className) {
  return tarnOps().regRsrcListBySlct(selection, className, &res, true, false);
}

void installTarnObjectRegistrations() {
  static TarnObjectRegistrations registrations;
  setObjectRegistrations(&registrations);
}
