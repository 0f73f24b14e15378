// ApplicationWatcher: the application class's watcher thread. Every 2
// seconds (qn::clock()) one pass reads the node's shutdown marker, deletes
// the killed commands whose process has ended, and visits every resource of
// the class's local table (ApplicationRcp::checkConstituentsMonitor): a
// shutdown seen sets HealthState 31 once, its end sets 5, and a resource
// whose OpState is monitored checks that its monitor still runs.
//
// Lifetime: owned by the class control point, which stops it (stop joins
// the thread) before its tables and resources go. Thread safety: start and
// stop from one thread; runPass may be called from any thread (tests), one
// pass at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>

#include <qn/mutex.h>

namespace tessaly {

class ApplicationRccp;

class ApplicationWatcher {
 public:
  static constexpr int kPeriodSeconds = 2;

  explicit ApplicationWatcher(ApplicationRccp* rccp) : rccp_(rccp) {}
  ~ApplicationWatcher() { stop(); }
  ApplicationWatcher(const ApplicationWatcher&) = delete;
  ApplicationWatcher& operator=(const ApplicationWatcher&) = delete;

  void start();
  void stop();
  // One pass; whether it saw the shutdown marker.
  bool runPass();
  // Whether the node is shutting down, as the last pass saw it.
  bool shuttingDown() const { return shuttingDown_.load(); }
  // Whether the file at `path` marks a shutdown: its first bytes (of at
  // most 10 read) begin with "SHUTDOWN".
  static bool shutdownMarked(const std::string& path);

 private:
  ApplicationRccp* const rccp_;
  std::atomic<bool> shuttingDown_{false};
  qn::Mutex passMu_;
  qn::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ QN_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tessaly
