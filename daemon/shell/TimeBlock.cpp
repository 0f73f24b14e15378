/*
 * A timer that reports to its owner: setTime() stores the due time in whole seconds, and doTime()
 * passes the expiry on and then drops one reference on the owner.
 */
#include "morvane/shell/TimeBlock.h"

#include "ixo_time.h"

void TimeBlock::init(int seconds, WorkOwner* owner) {
  pCallback = owner;
  setTime(seconds);
  locked = false;
}

void TimeBlock::setTime(int seconds) {
  ixo_getCurrentTime(&waitTime, seconds > 0 ? seconds : 0, 0);
  waitTime.tv_nsec = 0;
}

void TimeBlock::upRef(bool lockedByCaller) {
  if (pCallback != nullptr) pCallback->upRef(lockedByCaller, false);
}

void TimeBlock::decRef(bool lockedByCaller) {
  if (pCallback != nullptr) pCallback->decRef(lockedByCaller);
}

void TimeBlock::doTime() {
  if (pCallback == nullptr) return;
  // Copied first, so that this block is not read again after owner->doTime() returns.
  WorkOwner* owner = pCallback;
  owner->doTime(this);
  owner->decRef(false);
}
