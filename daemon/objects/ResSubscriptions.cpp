// The event subscriptions of groups, managed resources and equivalencies:
// a "Subscription" value (elements of Consumer, EventFamily, EventFilter)
// becomes the object's list, the reset-init marks travel beside the
// registry, and every change reaches the rules engine as an attribute
// change of mask 0x400.
#include <cstring>

#include "morvane/objects/MaybeLock.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/ResBase.h"
#include "morvane/shell/WorkBlock.h"
#include "moxa_rmf/qn_value.h"

namespace {

constexpr long kSubscriptionsChanged = 0x400;
constexpr std::uint64_t kInitialEventMark = 1;

// The element's fields, when it has the three of a subscription.
bool subscriptionOf(const qn_value_t& v, subscription* out) {
  const qn_structured_data* sd = v.sd;
  if (sd == nullptr || sd->element_count < 3) return false;
  if (sd->elements[0].data_type != QN_CHAR_PTR || sd->elements[1].data_type != QN_UINT32 ||
      sd->elements[2].data_type != QN_UINT64)
    return false;
  out->clear();
  if (const char* consumer = sd->elements[0].value.str) {
    std::strncpy(out->Consumer, consumer, kConsumerLength - 1);
    out->Consumer[kConsumerLength - 1] = '\0';
  }
  out->EventFamily = sd->elements[1].value.u32;
  out->EventFilter = sd->elements[2].value.u64;
  return true;
}

}  // namespace

void ResBase::prepSubscription(qn_array_t* value) {
  ObjLockUnlessHeld g(its_Lock, false);
  itsResetInitBits.prepare(value);
}

void ResBase::prepSubscription2(qn_array_t* value, bool last) {
  ObjLockUnlessHeld g(its_Lock, false);
  itsResetInitBits.aroundWrite(value, last);
}

void ResBase::invalidateResetBit() {
  ObjLockUnlessHeld g(its_Lock, false);
  itsResetInitBits.valid = false;
}

bool ResBase::setSubscription(const qn_array_t* value) {
  const std::uint32_t n = value != nullptr ? value->element_count : 0;
  {
    ObjLockUnlessHeld g(its_Lock, false);
    if (n == 0 && itsSubscriptions.empty()) return false;
    itsSubscriptions.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      subscription s;
      if (!subscriptionOf(value->elements[i], &s) || s.Consumer[0] == '\0') continue;
      if (itsResetInitBits.marked(i)) s.EventFilter |= kInitialEventMark;
      itsSubscriptions.push_back(s);
    }
  }
  subscriptionsChanged();
  return true;
}

void ResBase::addSubscription(const char* consumer, std::uint32_t eventFamily, std::uint64_t eventFilter) {
  {
    ObjLockUnlessHeld g(its_Lock, false);
    subscription s;
    if (consumer != nullptr) {
      std::strncpy(s.Consumer, consumer, kConsumerLength - 1);
      s.Consumer[kConsumerLength - 1] = '\0';
    }
    if (eventFamily == 0) {
      // Withdraws the consumer whatever its families.
      std::erase_if(itsSubscriptions, [&s](const subscription& e) {
        return std::strncmp(e.Consumer, s.Consumer, kConsumerLength) == 0;
      });
    } else {
      s.EventFamily = eventFamily;
      s.EventFilter = eventFilter;
      itsSubscriptions.push_back(s);
    }
  }
  subscriptionsChanged();
}

std::vector<subscription> ResBase::getSubscriptions() {
  ObjLockUnlessHeld g(its_Lock, false);
  return itsSubscriptions;
}

bool ResBase::noSubscriptions() {
  ObjLockUnlessHeld g(its_Lock, false);
  return itsSubscriptions.empty();
}

void ResBase::subscriptionsChanged() {
  ObjectCore* core = objectCore();
  if (core == nullptr || !core->engineEnabled()) return;
  // Added to what is still to pass on: a pending change of another kind
  // is not lost.
  its_Modified.fetch_or(kSubscriptionsChanged);
  core->queueWork(this, MODIFY_ATTRIBUTES, false, {});
}
