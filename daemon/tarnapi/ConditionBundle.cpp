/*
 * Waits on and signals counters under a mutex the caller already holds.
 */
#include "morvane/tarnapi/ConditionBundle.h"

#include <mutex>

std::cv_status ConditionBundle::waitUntil(qn::MonoTime deadline) {
  std::unique_lock<std::mutex> lk(aMutex.native(), std::adopt_lock);
  const std::cv_status st = qn::clock().waitUntil(aCondVar, lk, deadline);
  // Gives up ownership without unlocking, so the caller still holds aMutex on return, as on entry.
  lk.release();
  return st;
}

bool ConditionBundle::anyPending(int slots) const {
  for (int i = 0; i < slots && i < kBundleSlots; ++i) {
    if (aValue[i] > 0) return true;
  }
  return false;
}

void ConditionBundle::lowerAndSignal(int slot, std::int32_t by) {
  aValue[slot] -= by;
  aCondVar.notify_all();
}

void ConditionBundle::clearAndSignal(int slot) {
  aValue[slot] = 0;
  aCondVar.notify_all();
}
