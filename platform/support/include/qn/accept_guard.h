// Accepting on a listening socket without spinning when the process runs
// out of descriptors. accept(2) failing with EMFILE or ENFILE leaves the
// connection in the backlog, so the socket stays readable and a poll loop
// that only retries runs one core at 100% and serves nothing. The guard
// keeps one reserve descriptor: on EMFILE/ENFILE it gives it up, accepts the
// newest connection, sends it a farewell (when the server has one), closes
// it and takes the reserve again, so the backlog drains and the peer learns
// why. When even that fails, the socket is paused for a back-off and the
// caller leaves it out of its poll until pausedUntil().
//
// An episode (from the first failure to the next connection accepted) is
// reported once at its start and once at its end with the number of
// connections closed in it: the caller logs those two lines, never one per
// connection.
//
// Thread safety: one guard belongs to the one thread that accepts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "qn/clock.h"

namespace qn {

class AcceptGuard {
 public:
  struct Result {
    int fd = -1;                  // >= 0: a connection to serve (owned by the caller)
    bool again = false;           // nothing (more) to accept now, or paused
    bool episodeStarted = false;  // descriptors ran out just now (log it)
    bool episodeEnded = false;    // the first connection after an episode
    unsigned long shed = 0;       // episodeEnded: connections closed in the episode
    int error = 0;                // the errno of the failure that started the episode
  };

  // `backoff`: how long the socket rests when no descriptor is left at all.
  explicit AcceptGuard(Duration backoff = std::chrono::milliseconds(200));
  ~AcceptGuard();
  AcceptGuard(const AcceptGuard&) = delete;
  AcceptGuard& operator=(const AcceptGuard&) = delete;

  // Bytes sent (without waiting) to a connection closed for want of
  // descriptors, before it is closed.
  void setFarewell(std::string bytes) { farewell_ = std::move(bytes); }
  // Test seam: replaces accept4(2) (same contract, errno included).
  void setAcceptFunction(std::function<int(int listenFd, int flags)> fn) { accept_ = std::move(fn); }

  // One accept4(listenFd, ..., flags). Call until `again` (or a connection
  // the caller refuses) while the socket is readable.
  Result accept(int listenFd, int flags);
  // Set while the socket rests; the caller polls it again from then on.
  std::optional<MonoTime> pausedUntil() const;
  bool inEpisode() const { return inEpisode_; }

 private:
  void takeReserve();

  Duration backoff_;
  int reserve_ = -1;
  bool inEpisode_ = false;
  unsigned long shed_ = 0;
  std::optional<MonoTime> pausedUntil_;
  std::string farewell_;
  std::function<int(int, int)> accept_;
};

}  // namespace qn
