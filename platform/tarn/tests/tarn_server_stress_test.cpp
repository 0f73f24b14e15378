// Many hostile clients at once (label slow): hundreds of connections each
// holding a half-sent frame are all closed at the deadline and each is
// accounted for in the log: a line of its own while its user is within the
// log's burst, the rest in the one summary line that follows.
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
  std::atomic<int> dropped{0}, lines{0}, summarised{0};
  qn::setNodeLogSink([&](int, const std::string& line) {
    if (line.find("no whole frame within 300 ms") != std::string::npos) {
      ++dropped;
      ++lines;
    }
    const std::size_t more = line.find(" more like this");
    if (more != std::string::npos) {
      const std::size_t start = line.rfind(' ', more - 1) + 1;
      summarised += std::atoi(line.substr(start, more - start).c_str());
      ++lines;
    }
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
  // The window of the user's lines ends now, so its summary is written.
  const qn::NodeLogLimits limits = qn::nodeLogLimits();
  qn::NodeLogLimits now = limits;
  now.window = std::chrono::seconds(0);
  qn::setNodeLogLimits(now);
  qn::flushNodeLog();
  qn::setNodeLogLimits(limits);
  qn::setNodeLogSink(nullptr);
  EXPECT_EQ(dropped.load() + summarised.load(), kHeld);
  // One user's flood is a bounded number of lines.
  EXPECT_LE(lines.load(), static_cast<int>(limits.burst) + 1);
  for (int fd : held) ::close(fd);
  std::filesystem::remove_all(root);
}

}  // namespace
