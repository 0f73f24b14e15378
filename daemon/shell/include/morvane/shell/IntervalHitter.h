// Lets something happen at most once per interval of wall-clock seconds
// (a log line, a retry). Not thread safe: one owner uses it.
#pragma once

#include <ctime>

class IntervalHitter {
 public:
  // 0 seconds: every hit() hits.
  explicit IntervalHitter(int seconds) : _interval(seconds), _start(0) {}

  // 1 for the first call and then at most once per interval, else 0.
  int hit();
  // Seconds until the next call would hit; 0 when it would hit now.
  int remaining_secs_to_hit() const;

 private:
  time_t _interval;
  time_t _start;
};
