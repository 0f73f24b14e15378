// For tests: log lines gathered from any thread, and bounded waits for one
// of them (10 s of real time: a test may hold a virtual clock).
//
// Thread safety: add() from any thread; the waits and counts from the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qn::testing {

class RecordedLines {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // A sink that adds to these lines (the lines must outlive its use).
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) { add(line); };
  }
  // The first line holding `part`, waiting up to 10 s; "" when none came.
  std::string waitFor(const std::string& part) {
    std::unique_lock<std::mutex> g(m_);
    std::string found;
    cv_.wait_for(g, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return found = l, true;
      }
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qn::testing
