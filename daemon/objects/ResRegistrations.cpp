// The event-registration slots of an automation object. Kept apart from
// ResBase.cpp: the Tarn client's headers and the framework constants the
// rest of the object base uses cannot be included together.
#include "morvane/objects/ResBase.h"
#include "morvane/objects/MaybeLock.h"
#include "tarn/QUIVCallbacks.h"

void ResBase::setRegEvntID(ResBase* obj, RegEvent_t slot, tn_registration_id_t id, bool byHandle,
                           QUIVEventCallbackV1* cb) {
  if (obj == nullptr || slot < 0 || slot >= MAX_NUM_EVENT) return;
  obj->its_Lock.lock();
  (byHandle ? obj->regEvntId : obj->regSlctId)[slot] = id;
  (byHandle ? obj->regEvntCbk : obj->regSlctCbk)[slot] = cb;
  // A registration made after a release begins the next round, which a
  // later unreg must send.
  if (id != 0 || cb != nullptr) obj->its_UnregPending = false;
  // Whatever the slot held before is settled.
  obj->its_UnregInFlight &= ~(1u << (slot + (byHandle ? 0 : 8)));
  obj->its_Lock.unlock();
}

bool ResBase::noRegEvntLeft(unsigned slot, bool byHandle, tn_registration_id_t /*id*/) {
  if (slot >= MAX_NUM_EVENT) return false;
  its_Lock.lock();
  QUIVEventCallbackV1*& cb = (byHandle ? regEvntCbk : regSlctCbk)[slot];
  QUIVEventCallbackV1* gone = cb;
  cb = nullptr;
  its_UnregInFlight &= ~(1u << (slot + (byHandle ? 0 : 8)));
  (byHandle ? regEvntId : regSlctId)[slot] = 0;
  bool none = true;
  for (int i = 0; i < MAX_NUM_EVENT; ++i)
    if (regEvntCbk[i] != nullptr || regSlctCbk[i] != nullptr) none = false;
  its_Lock.unlock();
  delete gone;
  return none;
}

void ResBase::getRegistration(unsigned slot, bool byHandle, tn_registration_id_t& id,
                              QUIVEventCallbackV1*& cb) {
  id = 0;
  cb = nullptr;
  if (slot >= MAX_NUM_EVENT) return;
  its_Lock.lock();
  id = (byHandle ? regEvntId : regSlctId)[slot];
  cb = (byHandle ? regEvntCbk : regSlctCbk)[slot];
  its_Lock.unlock();
}

bool ResBase::endRegistration(unsigned slot, bool byHandle, tn_registration_id_t id, QUIVEventCallbackV1* cb,
                              bool keepCallback) {
  if (slot >= MAX_NUM_EVENT) return false;
  its_Lock.lock();
  tn_registration_id_t& slotId = (byHandle ? regEvntId : regSlctId)[slot];
  QUIVEventCallbackV1*& slotCb = (byHandle ? regEvntCbk : regSlctCbk)[slot];
  const bool held = id != 0 ? slotId == id : slotCb == cb;
  if (held) {
    slotId = 0;
    slotCb = nullptr;
    its_UnregInFlight &= ~(1u << (slot + (byHandle ? 0 : 8)));
  }
  // A slot registered anew is left to the new registration, whose own
  // unregistration is still to be sent.
  const bool heldAnew = !held && cb != nullptr && slotCb == cb;
  bool none = true;
  for (int i = 0; i < MAX_NUM_EVENT; ++i)
    if (regEvntCbk[i] != nullptr || regSlctCbk[i] != nullptr) none = false;
  its_Lock.unlock();
  if (!keepCallback && !heldAnew) delete cb;
  return none;
}

QUIVEventCallbackV1* ResBase::getRegCallback(int slot) {
  if (slot < 0 || slot >= MAX_NUM_EVENT) return nullptr;
  its_Lock.lock();
  QUIVEventCallbackV1* cb = regEvntCbk[slot];
  its_Lock.unlock();
  return cb;
}

bool ResBase::registrationsLeft(bool locked) {
  ObjLockUnlessHeld g(its_Lock, locked);
  bool left = false;
  for (int i = 0; i < MAX_NUM_EVENT; ++i) {
    if (regEvntId[i] != 0 || regEvntCbk[i] != nullptr || regSlctId[i] != 0 || regSlctCbk[i] != nullptr)
      left = true;
  }
  return left;
}
