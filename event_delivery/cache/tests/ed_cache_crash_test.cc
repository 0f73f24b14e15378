// A process killed (SIGKILL) in the middle of its appends leaves a buffer
// file that, opened again, holds every acknowledged event that was not
// dropped for room, in order across the wrap, none twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ed_cache.h"
#include "ed_cache_test_util.h"

namespace {

using edtest::Drain;
using edtest::Ev;
using edtest::SeqOf;

const char kPath[] = "/var/buf/crash";

// Event lengths vary so that the wrap falls at many places.
constexpr size_t kLongest = 250;
size_t LengthOf(int seq) { return kLongest - 210 + static_cast<size_t>((seq * 37) % 211); }

// The child: appends numbered events for ever, acknowledging each synced
// one on the pipe.
[[noreturn]] void AppendForEver(int ack_fd) {
  EventCache ec;
  cache_constructor(&ec);
  if (!cache_open_file(&ec, kPath, 8192, 1)) _exit(2);
  for (int seq = 1;; seq++) {
    std::string event = Ev(seq, LengthOf(seq));
    if (!cache_append_event_l(&ec, event.data(), static_cast<long>(event.size())) || !cache_sync(&ec, 0))
      _exit(3);
    int32_t ack = seq;
    if (write(ack_fd, &ack, sizeof ack) != sizeof ack) _exit(4);
  }
}

class CrashTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashTest, RestartReadsBackEveryAcknowledgedEventInOrder) {
  edtest::TempRoot root;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    AppendForEver(fds[1]);
  }
  close(fds[1]);
  int32_t last_acked = 0, ack = 0;
  while (last_acked < GetParam() && read(fds[0], &ack, sizeof ack) == sizeof ack) last_acked = ack;
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
  while (read(fds[0], &ack, sizeof ack) == sizeof ack) last_acked = ack;
  close(fds[0]);
  ASSERT_GE(last_acked, GetParam());

  EventCache ec;
  cache_constructor(&ec);
  ASSERT_EQ(cache_open_file(&ec, kPath, 8192, 1), 1);
  bool wrapped = ec.tail <= ec.head;
  std::vector<std::string> events = Drain(&ec);
  cache_destructor(&ec);
  ASSERT_FALSE(events.empty());
  int first = SeqOf(events.front());
  for (size_t i = 0; i < events.size(); i++)
    ASSERT_EQ(events[i], Ev(first + static_cast<int>(i), LengthOf(first + static_cast<int>(i))))
        << "event " << i;
  int last = SeqOf(events.back());
  // The last acknowledged event is there; one more may have been synced
  // before its acknowledgement was written.
  EXPECT_GE(last, last_acked);
  EXPECT_LE(last, last_acked + 1);
  // Only the oldest events were dropped, no more than room for one event
  // needs (a kill between making room and writing leaves that room free).
  size_t bytes = 0;
  for (const auto& e : events) bytes += e.size();
  if (first > 1) {
    EXPECT_GT(bytes + 2 * kLongest + 1, static_cast<size_t>(8192 - 54)) << "dropped more than room needed";
  }
  if (GetParam() > 200) {
    EXPECT_TRUE(wrapped || first > 1);
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashTest, ::testing::Values(1, 37, 150, 611, 2500, 9000));

}  // namespace
