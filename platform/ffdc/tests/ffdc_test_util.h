// A system-log seam that captures records, for the first-failure tests.
#pragma once

#include <syslog.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ffdc.h"

namespace ffdctest {

struct Captured {
  int priority;
  std::string record;
};

// Installs itself as the seam for its own lifetime. The seam holds a pointer to this object, so
// threads that log must have ended before it is destroyed, and a test should have one at a time.
class CapturingLog {
 public:
  CapturingLog() { install(); }
  ~CapturingLog() { fc_set_syslog_seam(nullptr); }

  // Whether the system log answers as reachable; takes effect at the next probe.
  void setUsable(bool usable) {
    std::lock_guard<std::mutex> lock(mu_);
    usable_ = usable;
  }
  int probes() {
    std::lock_guard<std::mutex> lock(mu_);
    return probes_;
  }
  std::vector<Captured> records() {
    // Returns a copy made under the lock, so a test can look at it while other threads still log.
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  void install() {
    // The seam takes plain functions; `this` travels as the context so that they find the object
    // again.
    fc_syslog_seam_t seam{&CapturingLog::usable, &CapturingLog::write, this};
    fc_set_syslog_seam(&seam);
  }
  static int usable(void* ctx) {
    auto* self = static_cast<CapturingLog*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    // Counts failed probes too.
    ++self->probes_;
    return self->usable_ ? 1 : 0;
  }
  static void write(void* ctx, int priority, const char* record) {
    auto* self = static_cast<CapturingLog*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    // Stores its own copy of the text, so the record need not outlive the call.
    self->records_.push_back({priority, record});
  }

  std::mutex mu_;
  bool usable_ = true;
  int probes_ = 0;
  std::vector<Captured> records_;
};

}  // namespace ffdctest
