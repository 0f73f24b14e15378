// A TCP port on the loopback interface that nothing listens on at the moment
// of asking, for tests that start servers or peer links of their own.
//
// It is taken below the kernel's ephemeral range: a port the kernel hands
// out (bind to port 0) is free again once the asker closes it, and any
// process's next outgoing connection may take it as its source port before
// the test binds it, which under a parallel test run happens. Below that
// range only a listener can hold a port; the start is spread by process id
// so that test programs run side by side try different ports first.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace qn_test {

// The port, or 0 after a test failure that names the call that failed.
inline std::uint16_t freePort() {
  constexpr unsigned kLow = 10000;
  unsigned ephemeralLow = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (range >> low && low > kLow + 1000) ephemeralLow = low;
  }
  const unsigned span = ephemeralLow - kLow;
  static std::atomic<unsigned> asked{0};
  const unsigned start = (static_cast<unsigned>(::getpid()) * 7919u + asked.fetch_add(1) * 104729u) % span;
  for (unsigned i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(kLow + (start + i) % span);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free loopback port below " << ephemeralLow;
  return 0;
}

}  // namespace qn_test
