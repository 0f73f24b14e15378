/*
 * Real clients connect to a non-blocking listening socket, and the tests check what
 * qn::AcceptGuard reports when accept fails for want of descriptors or buffers. One test uses up
 * the process's descriptors, so the waiting clients are shed; the other fakes an accept that keeps
 * failing, so the socket is rested until virtual time moves on. In both, the failures form one
 * episode, reported at its start and closed by the next accept that succeeds.
 */
#include "qn/accept_guard.h"
#include "qn/testing/descriptor_exhaustion.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A listening socket on an abstract address of its own and clients of it.
struct Listener {
  Listener() {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    addr.sun_family = AF_UNIX;
    const std::string name = "qn-accept-guard-" + std::to_string(::getpid());
    // The first byte of sun_path stays zero, which makes the address abstract: no file is left
    // behind, and the name is free again once the socket is closed.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // An abstract name is not ended by a zero, so the length must stop at its last byte; the whole
    // struct's size would make the padding part of the name.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  ~Listener() { ::close(fd); }
  int connectOne() const {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(c, 0);
    EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&addr), len), 0);
    return c;
  }
  int fd = -1;
  sockaddr_un addr{};
  socklen_t len = 0;
};

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(OutOfDescriptors, ShedsTheBacklogWithAFarewellAndReportsTheEpisodeOnce) {
  Listener l;
  // The clients connect while descriptors remain; the listen backlog holds them without an accept.
  std::vector<int> clients = {l.connectOne(), l.connectOne(), l.connectOne()};
  qn::AcceptGuard guard;
  guard.setFarewell("out of descriptors\n");
  qn::testing::DescriptorExhaustion exhausted;
  ASSERT_TRUE(exhausted.ok());
  int started = 0;
  // The bound makes a guard that never says `again` fail the test instead of hanging it.
  for (int round = 0; round < 10; ++round) {
    const auto r = guard.accept(l.fd, SOCK_CLOEXEC);
    EXPECT_LT(r.fd, 0);
    if (r.episodeStarted) {
      ++started;
      EXPECT_EQ(r.error, EMFILE);
    }
    if (r.again) break;
  }
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(guard.inEpisode());
  for (int c : clients) {
    EXPECT_EQ(readAll(c), "out of descriptors\n");
    ::close(c);
  }
  // The backlog is empty: another call neither spins nor starts a second episode.
  const auto idle = guard.accept(l.fd, SOCK_CLOEXEC);
  EXPECT_TRUE(idle.again);
  EXPECT_FALSE(idle.episodeStarted);

  // The late client and its accepted end each need a descriptor.
  exhausted.release(4);
  const int late = l.connectOne();
  const auto r = guard.accept(l.fd, SOCK_CLOEXEC);
  ASSERT_GE(r.fd, 0);
  EXPECT_TRUE(r.episodeEnded);
  // The call that ends the episode carries its total, here the three clients turned away above.
  EXPECT_EQ(r.shed, 3u);
  EXPECT_FALSE(guard.inEpisode());
  ::close(r.fd);
  ::close(late);
}

TEST(AcceptGuard, RestsTheSocketWhenNoDescriptorCanBeFreed) {
  qn::ScopedVirtualClock vc;
  Listener l;
  const int client = l.connectOne();
  qn::AcceptGuard guard(500ms);
  int calls = 0;
  guard.setAcceptFunction([&](int, int) {
    ++calls;
    errno = ENOBUFS;
    return -1;
  });
  auto r = guard.accept(l.fd, 0);
  EXPECT_TRUE(r.again);
  EXPECT_TRUE(r.episodeStarted);
  EXPECT_EQ(r.error, ENOBUFS);
  ASSERT_TRUE(guard.pausedUntil().has_value());
  r = guard.accept(l.fd, 0);
  EXPECT_TRUE(r.again);
  EXPECT_FALSE(r.episodeStarted);
  EXPECT_EQ(calls, 1) << "a resting socket is not tried";
  vc->advance(500ms);
  guard.setAcceptFunction(nullptr);
  r = guard.accept(l.fd, SOCK_CLOEXEC);
  ASSERT_GE(r.fd, 0);
  EXPECT_TRUE(r.episodeEnded);
  // The client stayed in the backlog through the rest, so it is accepted now and none was shed.
  EXPECT_EQ(r.shed, 0u);
  ::close(r.fd);
  ::close(client);
}

}  // namespace
