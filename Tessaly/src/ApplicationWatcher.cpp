/*
 * Polls for a node shutdown and drives the monitors of the resources in the local table. The
 * thread begun by start() calls runPass(), then waits for kPeriodSeconds or until stop() wakes it.
 * A pass reads the boot state file, reaps finished commands and hands every resource in the table
 * the new and the previous shutdown state. shuttingDown_ carries that state from one pass to the
 * next.
 */
#include "tessaly/ApplicationWatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <qn/clock.h>
#include <qn/paths.h>
#include <qn/root_path.h>

#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/LclCommand.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

bool ApplicationWatcher::shutdownMarked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[10];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Only the first 8 bytes count, so a trailing newline does no harm; a shorter or unopenable file
  // means no shutdown.
  return got >= 8 && std::memcmp(buf, "SHUTDOWN", 8) == 0;
}

bool ApplicationWatcher::runPass() {
  qn::MutexLock pass(passMu_);
  const bool seen = shutdownMarked(qn::rootPath(qn::paths::kBootShutdownState));
  const bool was = shuttingDown_.load();
  if (seen && !was && pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpInitStep, "node shutdown seen");
  if (auto killed = rccp_->shareCCommandTable()) killed->reapComplete();
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(qn::clock().wallNow().time_since_epoch()).count());
  // The table's lock keeps its resources alive for the visit.
  moxa_rmf2v::RMRcpList_MT& table = rccp_->getLocalTable();
  table.lock();
  for (moxa_rmf2v::RMRcp* r : table)
    static_cast<ApplicationRcp*>(r)->checkConstituentsMonitor(seen, was, now);
  table.unlock();
  // Stored after the visit: the pass that first finds the mark hands on seen true and was false,
  // the next one true for both.
  shuttingDown_.store(seen);
  return seen;
}

void ApplicationWatcher::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    for (;;) {
      runPass();
      qn::MutexLock lk(mu_);
      lk.waitUntil(cv_, qn::clock().now() + std::chrono::seconds(kPeriodSeconds),
                   [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return stop_; });
      if (stop_) return;
    }
  });
}

void ApplicationWatcher::stop() {
  {
    qn::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaly
