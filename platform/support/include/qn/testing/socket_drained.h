// For tests of servers on stream sockets: whether the peer has read what a
// test wrote, so that a step that depends on the read (a deadline passed on
// a virtual clock, say) is not taken before it.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

namespace qn::testing {

// True once nothing written on `fd` is left unread in the socket's queue
// (the peer has read it all), within `bound` in real time; false at the
// bound or when the socket cannot be asked.
inline bool drainedByPeer(int fd, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace qn::testing
