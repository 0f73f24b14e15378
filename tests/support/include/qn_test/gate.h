// A latch a test opens once: a call-back or thread waits on it (without
// burning a core) until the test lets it go. Each wait is bounded, so a
// broken test fails instead of hanging: false when the bound passed first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qn_test {

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, bound, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace qn_test
