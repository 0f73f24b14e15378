// The base of the event callbacks registered by a selection string on
// behalf of a container object (an equivalency, or one of the core object's
// internal resources). Its first-event handshake is that of the per-resource
// callbacks, with two differences: a secondary registration's callback is
// invalid from its creation (it ignores every event), and the first event
// counts the start-up verification down whether or not a bundle was given.
//
// Lock order: signalingLock, then the bundle's mutex; doNotSignal is called
// without holding the bundle's mutex. The container pointer changes only
// under the callback's container lock and then the container's member lock
// (noContainer); subclasses read it under either. The container lock comes
// before every lock of the container (its object lock, then its member
// lock), so it is never taken while one of those is held.
//
// Thread safety: handleCallback runs on the session dispatch thread; the
// other members may be called from any thread.
#pragma once

#include <atomic>

#include "morvane/tarnapi/ConditionBundle.h"
#include "cu_error.h"
#include "qn/mutex.h"
#include "tarn/QUIV.h"

class ResBase;
class TarnCore;

class SlctQUIVEventCallback : public QUIVEventCallbackV1 {
 public:
  enum FirstTime : std::int32_t { NOT_FIRST_TIME = 0, FIRST_TIME = 1, FIRST_TIME_NO_SIGNAL = 2 };

  SlctQUIVEventCallback(ResBase* container, TarnCore* core, ConditionBundle* cond, bool secondary);
  ~SlctQUIVEventCallback() override;

  void handleCallback(QUIVResponseBaseV1* response) final;
  // Hands one event to handleEvent with a reference on the container held
  // for its length (what handleCallback does with a response's event). An
  // invalid callback's event is handed on without the container, which is
  // not touched.
  int deliverEvent(tn_event_2_t* event);
  // One event; always 0. Subclasses follow the skeleton of the family.
  virtual int handleEvent(tn_event_2_t* event) = 0;

  void firstTimeCheck(const char* cbname, bool verify);
  void doNotSignal();
  void makeInvalid() { _isInvalid.store(true); }
  bool isInvalid() const { return _isInvalid.load(); }
  const cu_error_t* getError();
  FirstTime firstTimeState();
  // Detaches the callback from its container, under the container's member
  // lock. Waits for a member being made for an event to be added: once it
  // returns, no event adds a member to the container. Call it holding no
  // lock of the container.
  void noContainer();
  // The container; read it under the container's member lock.
  ResBase* container() const { return pItsContainer.load(); }

 protected:
  // The container held for the event being handled (dispatch thread only).
  ResBase* eventContainer() const { return eventContainer_; }
  // Schedules the removal of a member that no longer matches from the
  // container of the event (nothing without one or without a member).
  void _deleteMbr(ResBase* member);
  // The selection family's handling of one event (SlctCallbacks.cpp);
  // `family` says which of the five callbacks runs it.
  int runFamilyEvent(tn_event_2_t* event, int family);

  // Runs `make` with the container lock held when the callback is still
  // attached; whether it ran. A detach waits until `make` has returned.
  template <class Make>
  bool whileAttached(Make&& make) {
    qn::MutexLock lk(containerLock_);
    if (pItsContainer.load() == nullptr) return false;
    make();
    return true;
  }

  void keepError(cu_error_t* error);
  TarnCore* const pItsZENOR;

 private:
  std::atomic<ResBase*> pItsContainer;
  // Taken around reading the container and referencing it, around making a
  // new member, and around detaching it: once noContainer returns, no event
  // takes a new reference or adds a member.
  qn::Mutex containerLock_;
  ResBase* eventContainer_ = nullptr;
  qn::Mutex signalingLock;
  FirstTime firstTime QN_GUARDED_BY(signalingLock);
  ConditionBundle* pCond QN_GUARDED_BY(signalingLock);
  std::atomic<bool> _isInvalid;
  qn::Mutex errorLock_;
  cu_error_t* pError QN_GUARDED_BY(errorLock_) = nullptr;
};
