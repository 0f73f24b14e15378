#include "morvane/tarnapi/SlctCallback.h"

#include "morvane/objects/ResBase.h"
#include "morvane/tarnapi/TarnCore.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnObjectRegistrations.h"

SlctQUIVEventCallback::SlctQUIVEventCallback(ResBase* container, TarnCore* core, ConditionBundle* cond,
                                             bool secondary)
    : pItsZENOR(core),
      pItsContainer(container),
      firstTime(!secondary && cond != nullptr ? FIRST_TIME : FIRST_TIME_NO_SIGNAL),
      pCond(!secondary ? cond : nullptr),
      _isInvalid(secondary) {
  if (pCond != nullptr) pCond->upRef();
  tarnTrace(3, "selection callback %p made", static_cast<void*>(this));
}

SlctQUIVEventCallback::~SlctQUIVEventCallback() {
  tarnTrace(3, "selection callback %p deleted", static_cast<void*>(this));
  {
    qn::MutexLock lk(signalingLock);
    ConditionBundle::release(pCond);
    pCond = nullptr;
  }
  qn::MutexLock lk(errorLock_);
  if (pError != nullptr) cu_rel_error_1(pError);
}

void SlctQUIVEventCallback::handleCallback(QUIVResponseBaseV1* response) {
  auto* er = dynamic_cast<QUIVEventResponseV1*>(response);
  if (er == nullptr) return;
  deliverEvent(er->getEvent());
}

int SlctQUIVEventCallback::deliverEvent(tn_event_2_t* event) {
  ResBase* held = nullptr;
  // An invalid callback ignores every event and so needs no container; it
  // may still name one that is gone (a registration abandoned after its
  // time-out leaves its callback invalid, in no slot of the container).
  if (!isInvalid()) {
    qn::MutexLock lk(containerLock_);
    ResBase* c = pItsContainer.load();
    // A container that has already left the object table is never touched
    // (the check reads no member of the object).
    if (c != nullptr && !c->isMarkedForDeletion() && c->upRef(false, true)) held = c;
  }
  eventContainer_ = held;
  const int rc = handleEvent(event);
  eventContainer_ = nullptr;
  if (held != nullptr) held->decRef(false);
  return rc;
}

void SlctQUIVEventCallback::firstTimeCheck(const char* cbname, bool verify) {
  ConditionBundle* done = nullptr;
  {
    qn::MutexLock lk(signalingLock);
    if (firstTime == NOT_FIRST_TIME) return;
    if (firstTime == FIRST_TIME) {
      qn::MutexLock b(pCond->aMutex);
      pCond->lowerAndSignal(0, 1);
    }
    tarnTrace(2, "%s: first event", cbname);
    firstTime = NOT_FIRST_TIME;
    done = pCond;
    pCond = nullptr;
  }
  ConditionBundle::release(done);
  TarnCore* core = pItsZENOR != nullptr ? pItsZENOR : tarnCore();
  if (verify && core != nullptr) core->decVerifyCnt();
}

void SlctQUIVEventCallback::doNotSignal() {
  ConditionBundle* done = nullptr;
  {
    qn::MutexLock lk(signalingLock);
    if (firstTime != NOT_FIRST_TIME) firstTime = FIRST_TIME_NO_SIGNAL;
    done = pCond;
    pCond = nullptr;
  }
  ConditionBundle::release(done);
}

SlctQUIVEventCallback::FirstTime SlctQUIVEventCallback::firstTimeState() {
  qn::MutexLock lk(signalingLock);
  return firstTime;
}

const cu_error_t* SlctQUIVEventCallback::getError() {
  qn::MutexLock lk(errorLock_);
  return pError;
}

void SlctQUIVEventCallback::keepError(cu_error_t* error) {
  if (error == nullptr) return;
  qn::MutexLock lk(errorLock_);
  if (pError != nullptr) cu_rel_error_1(pError);
  pError = error;
}

void SlctQUIVEventCallback::noContainer() {
  // The container lock first: an event holds it while it references the
  // container and while it adds a member, which take the container's
  // object lock and then its member lock.
  qn::MutexLock lk(containerLock_);
  ResBase* c = pItsContainer.load();
  if (c == nullptr) return;
  ResBase::lockMbr(c);
  pItsContainer.store(nullptr);
  ResBase::unlockMbr(c);
}

namespace {
// The layer takes over the objects' registrations as soon as it is in the
// program (before main).
[[maybe_unused]] const bool kRegistrationsInstalled = (installTarnObjectRegistrations(), true);
}  // namespace
