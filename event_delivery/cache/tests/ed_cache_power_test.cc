// A power loss, not only a killed process: the buffer file holds after it
// only what was synced to the disk (ed_power_loss_fake.h). Every event whose
// cache_sync returned must be read back after the power loss, in order; and
// the fake must catch a buffer that never syncs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ed_cache.h"
#include "ed_cache_test_util.h"
#include "ed_power_loss_fake.h"

namespace {

using edtest::Drain;
using edtest::Ev;
using edtest::PowerLossFake;
using edtest::SeqOf;

const char kPath[] = "/var/buf/power";
constexpr long kMaxSize = 8192;

size_t LengthOf(int seq) { return 40 + static_cast<size_t>((seq * 37) % 211); }

// The child: appends numbered events for ever, acknowledging each one whose
// sync returned.
[[noreturn]] void AppendForEver(int ack_fd) {
  EventCache ec;
  cache_constructor(&ec);
  if (!cache_open_file(&ec, kPath, kMaxSize, 1)) _exit(2);
  for (int seq = 1;; seq++) {
    std::string event = Ev(seq, LengthOf(seq));
    if (!cache_append_event_l(&ec, event.data(), static_cast<long>(event.size())) || !cache_sync(&ec, 0))
      _exit(3);
    int32_t ack = seq;
    if (write(ack_fd, &ack, sizeof ack) != sizeof ack) _exit(4);
  }
}

struct AfterPowerLoss {
  int last_acked = 0;
  std::vector<std::string> events;
};

// Runs the child until `acks` events are acknowledged, kills it, cuts the
// power and opens the buffer again.
AfterPowerLoss RunAndCutPower(const edtest::TempRoot& root, int acks, bool drop_syncs) {
  AfterPowerLoss out;
  const std::string shadow = root.path().string() + ".shadow";
  PowerLossFake::Watch(root.path().string(), shadow);
  PowerLossFake::set_drop_syncs(drop_syncs);
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    AppendForEver(fds[1]);
  }
  close(fds[1]);
  int32_t ack = 0;
  while (out.last_acked < acks && read(fds[0], &ack, sizeof ack) == sizeof ack) out.last_acked = ack;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  while (read(fds[0], &ack, sizeof ack) == sizeof ack) out.last_acked = ack;
  close(fds[0]);
  PowerLossFake::PowerLoss();
  PowerLossFake::Unwatch();
  std::filesystem::remove_all(shadow);

  EventCache ec;
  cache_constructor(&ec);
  if (cache_open_file(&ec, kPath, kMaxSize, 1) == 1) out.events = Drain(&ec);
  cache_destructor(&ec);
  return out;
}

class PowerLossTest : public ::testing::TestWithParam<int> {};

TEST_P(PowerLossTest, EveryAcknowledgedEventIsReadBackInOrder) {
  edtest::TempRoot root;
  const AfterPowerLoss r = RunAndCutPower(root, GetParam(), false);
  ASSERT_GE(r.last_acked, GetParam());
  ASSERT_FALSE(r.events.empty()) << "the buffer file lost every acknowledged event";
  const int first = SeqOf(r.events.front());
  for (size_t i = 0; i < r.events.size(); i++) {
    const int seq = first + static_cast<int>(i);
    ASSERT_EQ(r.events[i], Ev(seq, LengthOf(seq))) << "event " << i;
  }
  // One more than acknowledged may have been synced before its
  // acknowledgement was written.
  const int last = SeqOf(r.events.back());
  EXPECT_GE(last, r.last_acked) << "acknowledged events were lost";
  EXPECT_LE(last, r.last_acked + 1);
}

INSTANTIATE_TEST_SUITE_P(CutPoints, PowerLossTest, ::testing::Values(1, 60, 700));

// A buffer whose syncs never reach the disk loses acknowledged events; the
// fake shows it (the check above would fail).
TEST(PowerLossFakeTest, CatchesABufferThatNeverSyncs) {
  edtest::TempRoot root;
  const AfterPowerLoss r = RunAndCutPower(root, 20, true);
  ASSERT_GE(r.last_acked, 20);
  const bool lost = r.events.empty() || SeqOf(r.events.back()) < r.last_acked;
  EXPECT_TRUE(lost) << "the fake kept writes that were never synced";
}

}  // namespace
