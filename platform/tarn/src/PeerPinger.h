// The probes of the Tarn server's peer links: a peer hello to every other
// node of the domain every two seconds, so that the interim membership (the
// nodes whose moxad answers) stays current; a link comes up with its first
// frame either way.
//
// Thread safety: start and stop from the thread that owns the server; the
// probes run on the pinger's own thread, which calls `nodes` and the peer
// link (both safe to call from any thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <qn/thread_annotations.h>

#include "tarn/PeerLink.h"

namespace tarn {

class PeerPinger {
 public:
  PeerPinger() = default;
  PeerPinger(const PeerPinger&) = delete;
  PeerPinger& operator=(const PeerPinger&) = delete;
  ~PeerPinger() { stop(); }

  // Starts the probes over `peer` (which must outlive stop()). Throws
  // std::system_error when the thread cannot be made.
  void start(PeerLink* peer, std::function<std::vector<std::uint32_t>()> nodes);
  // Ends the probes and waits for the thread; a pinger never started, or
  // stopped already, stays as it is. It may be started again.
  void stop();

 private:
  void run(PeerLink* peer, const std::function<std::vector<std::uint32_t>()>& nodes);

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // under mu_
};

}  // namespace tarn
