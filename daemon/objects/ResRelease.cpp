// The object's side of releasing its registrations: the Tarn client layer
// does it when it is in the program (ObjectRegistrations); without it there
// is no session and no callback of that layer, and the slots are let go
// here. A file of its own: the Tarn client's callback header and the
// framework constants the rest of the object base uses cannot be included
// together.
#include <atomic>
#include <utility>
#include <vector>

#include "morvane/objects/ObjectRegistrations.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "tarn/QUIVCallbacks.h"

namespace {
std::atomic<ObjectRegistrations*> gRegistrations{nullptr};
}  // namespace

ObjectRegistrations* objectRegistrations() { return gRegistrations.load(); }

void setObjectRegistrations(ObjectRegistrations* registrations) { gRegistrations.store(registrations); }

bool ResBase::unreg(bool deleteWhenDone) {
  if (ObjectRegistrations* layer = objectRegistrations()) return layer->unreg(*this, deleteWhenDone);
  // No session: nothing can be sent. A callback without an id belongs to a
  // refused registration and goes; the slots let the others go, kept.
  std::vector<QUIVEventCallbackV1*> refused;
  std::vector<std::pair<unsigned, bool>> lapsed;
  its_Lock.lock();
  if (its_UnregPending) {
    its_Lock.unlock();
    return false;
  }
  its_UnregPending = true;
  for (unsigned i = 0; its_pAggr == nullptr && i < MAX_NUM_EVENT; ++i) {
    for (bool byHandle : {true, false}) {
      tn_registration_id_t& id = (byHandle ? regEvntId : regSlctId)[i];
      QUIVEventCallbackV1*& cb = (byHandle ? regEvntCbk : regSlctCbk)[i];
      if ((its_UnregInFlight & (1u << (i + (byHandle ? 0 : 8)))) != 0) continue;
      if (id != 0) {
        lapsed.emplace_back(i, byHandle);
      } else if (cb != nullptr) {
        refused.push_back(cb);
        cb = nullptr;
      }
    }
  }
  its_Lock.unlock();
  for (QUIVEventCallbackV1* cb : refused) delete cb;
  for (const auto& [slot, byHandle] : lapsed)
    setRegEvntID(this, static_cast<RegEvent_t>(slot), 0, byHandle, nullptr);
  return true;
}

void ResBase::detachSelectionCallbacks() {
  // Without the layer no selection callback of it is in a slot.
  if (ObjectRegistrations* layer = objectRegistrations()) layer->detachSelectionCallbacks(*this);
}

void ResBase::releaseRegistrationsDetached() {
  if (ObjectRegistrations* layer = objectRegistrations()) {
    layer->releaseRegistrationsDetached(*this);
    return;
  }
  // No session: the registrations lapse; only the callbacks of refused
  // registrations (no id) go, since no event can come for them.
  std::vector<QUIVEventCallbackV1*> refused;
  its_Lock.lock();
  for (unsigned i = 0; i < MAX_NUM_EVENT; ++i) {
    for (bool byHandle : {true, false}) {
      tn_registration_id_t& id = (byHandle ? regEvntId : regSlctId)[i];
      QUIVEventCallbackV1*& cb = (byHandle ? regEvntCbk : regSlctCbk)[i];
      if (id == 0 && cb != nullptr) refused.push_back(cb);
      id = 0;
      cb = nullptr;
    }
  }
  its_Lock.unlock();
  for (QUIVEventCallbackV1* cb : refused) delete cb;
}

bool Resource::regConstituents(const char* selection, const char* className) {
  ObjectRegistrations* layer = objectRegistrations();
  return layer != nullptr && layer->regConstituents(*this, selection, className);
}
