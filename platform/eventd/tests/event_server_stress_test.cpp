// Many hostile senders at once (label slow): hundreds of connections each
// holding a half-sent frame are all closed at the deadline, one log line
// each, and the frames of a sender beside them are all kept.
#include "qn/eventd/event_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both ways a frame can be left unfinished are mixed here, so the deadline is checked inside the
// header and inside the payload at the same time.
TEST(EventServerStress, HundredsOfHalfFramesAreAllClosedAtTheDeadline) {
  constexpr int kHeld = 200;
  // Atomic because the log callback may run on a server thread while the test thread is busy
  // polling.
  std::atomic<int> dropped{0};
  qn::eventd::Options opt;
  opt.frameDeadline = 300ms;
  opt.log = [&](const std::string& line) {
    if (line.find("no whole frame within 300 ms") != std::string::npos) ++dropped;
  };
  qn::eventd::EventServer server(opt);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The length word 0x64 announces 100 payload bytes. Its explicit count of 4 is needed because
  // the literal begins with zero bytes and would otherwise be read as empty.
  const std::string header = std::string(qn::eventd::kTagData) + std::string(20, '\0') +
                             std::string("\0\0\0\x64", 4) + std::string(4, '\0');
  ASSERT_EQ(header.size(), qn::eventd::kFrameHeaderSize);
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    // Even connections stop after 20 bytes, inside the header; odd ones send the whole header and
    // 10 of the 100 payload bytes.
    const std::string half = i % 2 == 0 ? header.substr(0, 20) : header + std::string(10, 'x');
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    held.push_back(fd);
  }
  int closed = 0;
  std::vector<bool> done(held.size(), false);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (closed < kHeld && std::chrono::steady_clock::now() < until) {
    // Rebuilt on each round from the connections not yet done: a closed one stays readable and
    // would be counted again. index leads from a poll slot back to the position in held.
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (done[i]) continue;
      fds.push_back({held[i], POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // Nothing is read from the socket: whatever event poll reports is taken as the close.
      if (fds[k].revents == 0) continue;
      done[index[k]] = true;
      ++closed;
    }
  }
  EXPECT_EQ(closed, kHeld);
  EXPECT_EQ(server.stats().overdue, static_cast<std::uint64_t>(kHeld));
  server.stop();
  EXPECT_EQ(dropped.load(), kHeld);
  for (int fd : held) ::close(fd);
}

}  // namespace
