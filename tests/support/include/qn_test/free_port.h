// A TCP port on the loopback interface that nothing listens on at the moment
// of asking, for tests that start servers or peer links of their own. The
// kernel picks it; another process may take it before the caller binds it,
// which on a test machine is rare enough not to matter.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qn_test {

// The port, or 0 after a test failure that names the call that failed.
inline std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind to a free loopback port: " << std::strerror(errno);
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "getsockname: " << std::strerror(errno);
  } else {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace qn_test
