// Many hostile clients at once (label slow): hundreds of connections each
// holding a half-sent frame are all closed at the deadline and logged, one
// line each.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <qn/node_log.h>

#include "tarn/TarnServer.h"
#include "tarn/TarnWire.h"

namespace {

using namespace std::chrono_literals;
namespace wire = tarn::wire;

TEST(TarnServerStress, HundredsOfHalfFramesAreAllClosedAtTheDeadline) {
  constexpr int kHeld = 400;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * kHeld + 64) {
    rlimit more = lim;
    more.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kHeld + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
  }
  std::atomic<int> dropped{0};
  qn::setNodeLogSink([&](int, const std::string& line) {
    if (line.find("no whole frame within 300 ms") != std::string::npos) ++dropped;
  });
  char tmpl[] = "/tmp/tarn_stress_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::setenv("QN_ROOT", root.c_str(), 1);
  tarn::TarnServerConfig config;
  config.local = tarn::TarnNode{1, 0x11, "node1"};
  config.frameDeadline = 300ms;
  tarn::TarnServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, server.socketPath().c_str(), sizeof addr.sun_path - 1);

  wire::Writer header;
  header.u32(wire::kMagic);
  header.u16(wire::kVersion);
  header.u16(wire::kHello);
  header.u32(100);
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    // Half the clients stop inside the header, half inside the body.
    const std::size_t n = i % 2 == 0 ? 11 : 22;
    std::vector<std::uint8_t> bytes = header.out;
    bytes.resize(n, 0);
    ASSERT_TRUE(wire::writeAll(fd, bytes));
    held.push_back(fd);
  }
  int closed = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<bool> done(held.size(), false);
  while (closed < kHeld && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!done[i]) fds.push_back({held[i], POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i] == p.fd && !done[i]) {
          done[i] = true;
          ++closed;
        }
      }
    }
  }
  EXPECT_EQ(closed, kHeld);
  server.stop();
  qn::setNodeLogSink(nullptr);
  EXPECT_EQ(dropped.load(), kHeld);
  for (int fd : held) ::close(fd);
  std::filesystem::remove_all(root);
}

}  // namespace
