// One trace file: appends whole records under its lock and wraps at its
// size limit (layout and wrapping in moxa_base/CTraceManager.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qn/thread_annotations.h"
#include "qn/mutex.h"

namespace moxa_base::tr_detail {

inline constexpr std::string_view kOldSuffix = ".1";

class TraceFile {
 public:
  // `path` is already resolved under the path root.
  TraceFile(std::string path, uint64_t limit);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  const std::string& path() const { return path_; }
  // Opens the file (creating it and its folders when missing); true when it
  // is open. Opening an open file does nothing.
  bool open() QN_EXCLUDES(mu_);
  void setLimit(uint64_t limit) QN_EXCLUDES(mu_);
  // Appends one whole record line; false when it could not be written.
  bool write(std::string_view record) QN_EXCLUDES(mu_);

  // Held across fork(2) so that the child finds the lock free. A child
  // never wraps the file: it shares it with the parent, whose size
  // bookkeeping it cannot see, and the parent wraps it.
  void lockForFork() QN_ACQUIRE(mu_) { mu_.lock(); }
  void unlockAfterFork(bool inChild) QN_RELEASE(mu_) {
    if (inChild) sharedWithParent_ = true;
    mu_.unlock();
  }

 private:
  bool openLocked(bool truncate) QN_REQUIRES(mu_);
  void wrapLocked() QN_REQUIRES(mu_);
  bool appendLocked(std::string_view bytes) QN_REQUIRES(mu_);
  std::string noteLocked(std::string_view what) QN_REQUIRES(mu_);

  qn::Mutex mu_;
  const std::string path_;
  int fd_ QN_GUARDED_BY(mu_) = -1;
  uint64_t size_ QN_GUARDED_BY(mu_) = 0;
  uint64_t limit_ QN_GUARDED_BY(mu_);
  bool sharedWithParent_ QN_GUARDED_BY(mu_) = false;
};

}  // namespace moxa_base::tr_detail
