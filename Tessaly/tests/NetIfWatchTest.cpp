// The interface watch on a virtual clock, with lists the test hands in.
#include "tessaly/NetIfWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <qn/clock.h>
#include <qn/mutex.h>

namespace tessaly {
namespace {

IfsList listOf(std::uint32_t lastByte) {
  auto* l = static_cast<ifs_info_array*>(std::calloc(1, sizeof(ifs_info_array) + sizeof(ifs_info)));
  l->ifs_count = 1;
  std::strcpy(l->ifs_entries[0].ifs_name, "eth0");
  l->ifs_entries[0].ifs_flags = 1;
  l->ifs_entries[0].ifs_addr.ifs_family = AF_INET;
  l->ifs_entries[0].ifs_addr.ifs_sin.sin_addr.s_addr = htonl(0x0A010100 | lastByte);
  return IfsList(l);
}

class NetIfWatchTest : public ::testing::Test {
 protected:
  NetIfWatchTest() {
    watch_ = std::make_unique<NetIfWatch>(
        schedule_.get(),
        [this](const ifs_info_array*) {
          visits_.fetch_add(1);
          if (throwOnce_.exchange(false)) throw std::runtime_error("removal failed");
        },
        [this] {
          reads_.fetch_add(1);
          return listOf(address_.load());
        });
  }
  ~NetIfWatchTest() override {
    watch_.reset();
    schedule_.reset();
  }

  // One period passes and the scheduler has run what was due.
  void period() {
    ASSERT_TRUE(clock_->waitForWaiters(1));
    clock_->advance(std::chrono::seconds(NetIfWatch::kPeriodSeconds));
    ASSERT_TRUE(clock_->waitIdle());
  }

  qn::ScopedVirtualClock clock_;
  std::unique_ptr<moxa_rmf2v::RMSchedule> schedule_ = std::make_unique<moxa_rmf2v::RMSchedule>("Test");
  std::atomic<int> visits_{0};
  std::atomic<int> reads_{0};
  std::atomic<std::uint32_t> address_{1};
  std::atomic<bool> throwOnce_{false};
  std::unique_ptr<NetIfWatch> watch_;
};

TEST_F(NetIfWatchTest, FirstStartSchedulesOneCheckFiveSecondsAway) {
  watch_->startMonitoringNetIf();
  EXPECT_EQ(schedule_->pendingCount(), 1u);
  EXPECT_EQ(reads_.load(), 0);  // no check at once
  watch_->startMonitoringNetIf();
  EXPECT_EQ(schedule_->pendingCount(), 1u);  // the second does not add a chain
  period();
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(visits_.load(), 1);  // no previous list: changed
  EXPECT_EQ(schedule_->pendingCount(), 1u);
}

TEST_F(NetIfWatchTest, UnchangedListsVisitNothingUnlessForced) {
  watch_->startMonitoringNetIf();
  period();
  period();
  EXPECT_EQ(reads_.load(), 2);
  EXPECT_EQ(visits_.load(), 1);
  watch_->setForceOpStateUpdate(true);
  period();
  EXPECT_EQ(visits_.load(), 2);
  EXPECT_FALSE(watch_->getForceOpStateUpdate());
  address_.store(9);
  period();
  EXPECT_EQ(visits_.load(), 3);
}

TEST_F(NetIfWatchTest, StopsCountDownAndTheLastRemovesTheCheck) {
  watch_->startMonitoringNetIf();
  watch_->startMonitoringNetIf();
  watch_->stopMonitoringNetIf();
  EXPECT_EQ(schedule_->pendingCount(), 1u);
  period();
  EXPECT_EQ(visits_.load(), 1);
  watch_->stopMonitoringNetIf();
  EXPECT_EQ(schedule_->pendingCount(), 0u);
  watch_->stopMonitoringNetIf();
  EXPECT_EQ(watch_->monCount(), 0);
  // The previous list was forgotten: the first check after a new start
  // counts the same list as changed.
  watch_->startMonitoringNetIf();
  period();
  EXPECT_EQ(visits_.load(), 2);
}

TEST_F(NetIfWatchTest, AForcedCheckWithNothingMonitoredLeavesOneChain) {
  watch_->doNetIfCheck(true);
  EXPECT_EQ(visits_.load(), 1);
  EXPECT_EQ(schedule_->pendingCount(), 1u);  // the follow-up
  watch_->startMonitoringNetIf();
  EXPECT_EQ(schedule_->pendingCount(), 1u);  // not a second chain
  watch_->refreshMonitoring(false);
  EXPECT_EQ(schedule_->pendingCount(), 1u);
  EXPECT_EQ(reads_.load(), 2);
  period();
  EXPECT_EQ(reads_.load(), 3);
  EXPECT_EQ(schedule_->pendingCount(), 1u);
}

TEST_F(NetIfWatchTest, RefreshDoesNothingWhenNothingIsMonitored) {
  watch_->refreshMonitoring(true);
  EXPECT_EQ(reads_.load(), 0);
  EXPECT_EQ(schedule_->pendingCount(), 0u);
  watch_->doNetIfCheck(false);
  EXPECT_EQ(reads_.load(), 0);
}

TEST_F(NetIfWatchTest, AFailedVisitKeepsThePreviousList) {
  watch_->startMonitoringNetIf();
  period();
  EXPECT_EQ(visits_.load(), 1);
  address_.store(7);
  throwOnce_.store(true);
  period();
  EXPECT_EQ(visits_.load(), 2);
  period();  // same list as the failed one, compared with the older: visits again
  EXPECT_EQ(visits_.load(), 3);
  period();
  EXPECT_EQ(visits_.load(), 3);
}

}  // namespace
}  // namespace tessaly
