// For tests: runs the process out of descriptors for real. The soft limit
// is lowered just above what the process holds and the rest of the table is
// filled; release() and the destructor give everything back.
//
// Thread safety: the whole process is affected; use it while no other test
// opens files.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace qn::testing {

class DescriptorExhaustion {
 public:
  // `headroom`: descriptors above the highest in use that the limit allows.
  explicit DescriptorExhaustion(int headroom = 8) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!ok_) return;
    const int highest = ::dup(0);
    ::close(highest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + headroom);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorExhaustion() { end(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  bool ok() const { return ok_; }
  // Frees `n` descriptors (the limit stays low).
  void release(std::size_t n) {
    for (; n > 0 && !fillers_.empty(); --n) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  // Frees every descriptor and restores the limit.
  void end() {
    release(fillers_.size());
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

}  // namespace qn::testing
