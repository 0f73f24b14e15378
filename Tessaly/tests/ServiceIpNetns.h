// A private network namespace for the tests of the service address class:
// the calling thread moves into a new namespace holding a veth pair, "eth0"
// (up, 10.1.1.1/24, the node's side) and "peer0" (up, the wire's other end,
// where the tests capture what the node sends). Duplicate address detection
// is off so addresses are usable at once. The thread returns to its
// namespace when the object goes; the namespace then disappears.
//
// Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN); `error` tells why it failed.
// One object per thread at a time; the children it runs ("ip") are spawned
// from the calling thread, so they act in the new namespace.
#pragma once

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessaly::testing {

extern "C" char** environ;

class ServiceIpNetns {
 public:
  ServiceIpNetns() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
      error_ = "cannot open the namespace: " + std::string(std::strerror(errno));
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = "unshare: " + std::string(std::strerror(errno));
      return;
    }
    moved_ = true;
    ok_ = writeFile("/proc/sys/net/ipv6/conf/all/accept_dad", "0") &&
          writeFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0") &&
          ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) &&
          ip({"link", "set", "eth0", "up"}) && ip({"link", "set", "peer0", "up"}) &&
          ip({"link", "set", "lo", "up"}) && ip({"addr", "add", "10.1.1.1/24", "dev", "eth0"});
  }
  ~ServiceIpNetns() {
    if (moved_) (void)::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  ServiceIpNetns(const ServiceIpNetns&) = delete;
  ServiceIpNetns& operator=(const ServiceIpNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Runs /usr/sbin/ip with `args`; true when it exits 0.
  bool ip(std::initializer_list<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("/usr/sbin/ip")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      error_ = "cannot run ip";
      return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string line = "ip";
      for (const char* a : args) line += std::string(" ") + a;
      error_ = line + " failed";
      return false;
    }
    return true;
  }

 private:
  bool writeFile(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = std::string("cannot open ") + path;
      return false;
    }
    bool done = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    if (!done) error_ = std::string("cannot write ") + path;
    return done;
  }

  int saved_ = -1;
  bool moved_ = false;
  bool ok_ = false;
  std::string error_;
};

// The frames that arrive on one interface of the namespace, from the
// moment the capture is made.
class ServiceIpCapture {
 public:
  static constexpr std::uint16_t kMarkerType = 0x88B5;  // local experimental EtherType

  explicit ServiceIpCapture(const char* ifname) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(ifname));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ServiceIpCapture() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceIpCapture(const ServiceIpCapture&) = delete;
  ServiceIpCapture& operator=(const ServiceIpCapture&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends a marker frame out of `ifname`; frames on a veth pair keep their
  // order, so once the marker is captured everything sent before it is.
  static bool sendMarker(const char* ifname) {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return false;
    std::uint8_t frame[60] = {};
    std::memset(frame, 0xFF, 6);
    frame[12] = kMarkerType >> 8;
    frame[13] = kMarkerType & 0xFF;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(ifname));
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    bool sent = ::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(sizeof frame);
    ::close(fd);
    return sent;
  }

  // The frames received until the marker (not included); false when the
  // marker did not come within the bound.
  bool untilMarker(std::vector<std::vector<std::uint8_t>>* frames,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      std::vector<std::uint8_t> frame(2048);
      ssize_t got = ::recv(fd_, frame.data(), frame.size(), 0);
      if (got < 0) continue;
      frame.resize(static_cast<std::size_t>(got));
      if (frame.size() >= 14 && frame[12] == (kMarkerType >> 8) && frame[13] == (kMarkerType & 0xFF))
        return true;
      frames->push_back(std::move(frame));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace tessaly::testing
