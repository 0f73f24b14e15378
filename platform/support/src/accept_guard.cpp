#include "qn/accept_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qn {

AcceptGuard::AcceptGuard(Duration backoff) : backoff_(backoff) { takeReserve(); }

AcceptGuard::~AcceptGuard() {
  if (reserve_ >= 0) ::close(reserve_);
}

void AcceptGuard::takeReserve() {
  if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::optional<MonoTime> AcceptGuard::pausedUntil() const { return pausedUntil_; }

AcceptGuard::Result AcceptGuard::accept(int listenFd, int flags) {
  Result r;
  if (pausedUntil_) {
    if (clock().now() < *pausedUntil_) {
      r.again = true;
      return r;
    }
    pausedUntil_.reset();
  }
  auto doAccept = [&] {
    return accept_ ? accept_(listenFd, flags) : ::accept4(listenFd, nullptr, nullptr, flags);
  };
  for (;;) {
    const int fd = doAccept();
    if (fd >= 0) {
      takeReserve();
      r.fd = fd;
      if (inEpisode_) {
        r.episodeEnded = true;
        r.shed = shed_;
        inEpisode_ = false;
        shed_ = 0;
      }
      return r;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      r.again = true;
      return r;
    }
    // A peer that gave up before it was accepted, or a network error on
    // it: that connection only.
    if (err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
    if (!inEpisode_) {
      inEpisode_ = true;
      r.episodeStarted = true;
      r.error = err;
    }
    if ((err == EMFILE || err == ENFILE) && reserve_ >= 0) {
      ::close(reserve_);
      reserve_ = -1;
      const int shedFd = doAccept();
      const int shedErr = errno;
      if (shedFd < 0 && (shedErr == EAGAIN || shedErr == EWOULDBLOCK)) {
        takeReserve();  // the backlog is empty
        r.again = true;
        return r;
      }
      if (shedFd >= 0) {
        if (!farewell_.empty()) {
          [[maybe_unused]] const ssize_t n =
              ::send(shedFd, farewell_.data(), farewell_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(shedFd);
        ++shed_;
      }
      takeReserve();
      if (shedFd >= 0 && reserve_ >= 0) {
        if (r.episodeStarted) return r;  // logged now; the next call goes on
        continue;
      }
    }
    // No descriptor even for shedding (or another resource ran out): the
    // socket rests instead of being polled hot.
    pausedUntil_ = clock().now() + backoff_;
    r.again = true;
    return r;
  }
}

}  // namespace qn
