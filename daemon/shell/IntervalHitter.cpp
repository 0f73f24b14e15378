/*
 * Limits an action to one pass per _interval seconds: hit() restarts the window only when it
 * grants a pass, and an _interval of 0 turns the limit off.
 */
#include "morvane/shell/IntervalHitter.h"

#include "ixo_time.h"

namespace {
time_t nowSecond() {
  struct timespec ts;
  ixo_getCurrentTime(&ts, 0, 0);
  return ts.tv_sec;
}
}  // namespace

int IntervalHitter::hit() {
  if (_interval == 0) return 1;
  const time_t now = nowSecond();
  // With _start 100 and _interval 30, calls are refused up to 129 and pass at 130.
  if (_start != 0 && _start + _interval > now) return 0;
  _start = now;
  return 1;
}

int IntervalHitter::remaining_secs_to_hit() const {
  if (_interval == 0 || _start == 0) return 0;
  const time_t left = _interval - (nowSecond() - _start);
  return left > 0 ? static_cast<int>(left) : 0;
}
