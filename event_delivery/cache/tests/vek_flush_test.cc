// Flushing a buffer file in one call: through the handle's transport, one
// event or one packet at a time, paced, removing only delivered events; and
// through a caller's function.
#include "vek_flush.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <qn/clock.h>

#include "ed_cache.h"
#include "ed_cache_test_util.h"
#include "ed_fake_transport.h"
#include "ed_test_clock.h"
#include "vek_api.h"
#include "vek_buffer_file.h"
#include "vek_config_internal.h"

namespace {

using edtest::Drain;
using edtest::EdVirtualClock;
using edtest::Ev;
using edtest::FakeTransport;
using edtest::ReadFile;
namespace fs = std::filesystem;

// The path is handed to the buffer and flush calls as it stands; tests that look at the file
// themselves go through root_.Real(kBuffer), which gives its place below the temporary root.
const char kBuffer[] = "/var/buf/cache";

// Each test creates the handle, writes events with Fill, flushes them, then compares what the fake
// or a Taker received with what Left still finds in the file.
class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vek_config_reset();
    ASSERT_EQ(vek_agent_init(nullptr), 0);
  }
  void TearDown() override {
    // The handle has to go here, while fake_ still exists: members are destroyed only after
    // TearDown, and the handle's send operation points into the fake.
    if (handle_) vek_destroy_handle(handle_);
    vek_config_reset();
  }
  // A handle without buffering, its transport replaced by the fake.
  VekHandle* Handle(std::vector<std::string> extra = {}) {
    std::vector<std::string> lines{"BufferEvents=NO",  std::string("BufEvtPath=") + kBuffer,
                                   "BufEvtMaxSize=64", "TransportList=f",
                                   "fType=FILE",       "fChannels=c",
                                   "cFileName=/out"};
    // Extra lines go before the defaults because the first setting of a name wins: BufEvtMaxSize=8
    // from a test overrides the 64 below it.
    lines.insert(lines.begin(), extra.begin(), extra.end());
    fs::path p = root_.path() / "vek.conf";
    std::ofstream out(p);
    for (const auto& l : lines) out << l << "\n";
    // Closing writes out the stream's buffer, so the handle created next reads the whole
    // configuration.
    out.close();
    handle_ = vek_create_handle_c(p.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    if (handle_) fake_.Install(handle_);
    return handle_;
  }
  // Writes events into the buffer file with a buffer of `maxsz`.
  void Fill(const std::vector<std::string>& events, long maxsz = 65536) {
    EventCache ec;
    cache_constructor(&ec);
    // ASSERT macros need a function returning void, and a failure here ends only Fill, not the
    // test that called it.
    ASSERT_EQ(cache_open_file(&ec, kBuffer, maxsz, 1), 1);
    for (const auto& e : events) {
      ASSERT_EQ(cache_append_event_l(&ec, e.data(), static_cast<long>(e.size())), 1);
      ASSERT_EQ(cache_sync(&ec, 0), 1);
    }
    cache_destructor(&ec);
  }
  std::vector<std::string> Left() {
    EventCache ec;
    cache_constructor(&ec);
    std::vector<std::string> out;
    // A file that cannot be opened gives an empty list, the same as a file without events; the
    // tests therefore compare with lists that are not empty.
    if (cache_open_file(&ec, kBuffer, 65536, 1)) out = Drain(&ec);
    cache_destructor(&ec);
    return out;
  }
  std::vector<std::string> Events(int n, size_t len = 100) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; i++) out.push_back(Ev(i, len));
    return out;
  }

  edtest::TempRoot root_;
  EdVirtualClock clock_{EdVirtualClock::kAuto};
  FakeTransport fake_;
  VekHandle* handle_ = nullptr;
};

TEST_F(FlushTest, SendsEveryEventOldestFirstAndTruncatesTheFile) {
  ASSERT_NE(Handle(), nullptr);
  Fill(Events(5));
  EXPECT_EQ(vek_flush_events_from_file(handle_, nullptr), 5);
  EXPECT_EQ(fake_.Received(), Events(5));
  EXPECT_EQ(fs::file_size(root_.Real(kBuffer)), 0u);
  // The flag must be back at 0, since a handle with it set refuses the next flush.
  EXPECT_EQ(handle_->in_flush_events, 0);
}

TEST_F(FlushTest, OnlyDeliveredEventsAreRemoved) {
  ASSERT_NE(Handle(), nullptr);
  Fill(Events(5));
  // The third send finds the budget at 0 and is refused, so events 3 to 5 must stay in the file.
  fake_.AcceptOnly(2);
  EXPECT_EQ(vek_flush_events_from_file(handle_, nullptr), 2);
  std::vector<std::string> all = Events(5);
  EXPECT_EQ(fake_.Received(), std::vector<std::string>(all.begin(), all.begin() + 2));
  EXPECT_EQ(Left(), std::vector<std::string>(all.begin() + 2, all.end()));
}

TEST_F(FlushTest, AFileLeftWithEventsIsResizedToTheConfiguredSize) {
  ASSERT_NE(Handle({"BufEvtMaxSize=8"}), nullptr);
  // The file is made with 16384 bytes, twice the configured 8 KB, so the header shows whether the
  // flush resized it.
  Fill(Events(5), 16384);
  fake_.AcceptOnly(1);
  EXPECT_EQ(vek_flush_events_from_file(handle_, nullptr), 1);
  // The header line is 18 bytes: "maxsz:", the size right-aligned in 11 columns, and the newline.
  EXPECT_EQ(ReadFile(root_.Real(kBuffer)).substr(0, 18), "maxsz:       8192\n");
  std::vector<std::string> all = Events(5);
  EXPECT_EQ(Left(), std::vector<std::string>(all.begin() + 1, all.end()));
}

TEST_F(FlushTest, PacketsHoldWholeEventsBelowTheirCapacity) {
  ASSERT_NE(Handle({"MaxPacketSize=100"}), nullptr);
  // With a capacity of 100, 60 + 60 does not fit, so the first two travel alone; 150 exceeds the
  // capacity and still goes out whole; 30 + 30 share a packet. The result counts 5 events, not 4
  // packets.
  Fill({Ev(1, 60), Ev(2, 60), Ev(3, 150), Ev(4, 30), Ev(5, 30)});
  EXPECT_EQ(vek_flush_events_from_file(handle_, nullptr), 5);
  EXPECT_EQ(fake_.Received(),
            (std::vector<std::string>{Ev(1, 60), Ev(2, 60), Ev(3, 150), Ev(4, 30) + Ev(5, 30)}));
}

TEST_F(FlushTest, RateOf120SendsTwoEventsASecond) {
  ASSERT_NE(Handle({"BufferFlushRate=120"}), nullptr);
  Fill(Events(6));
  EXPECT_EQ(vek_flush_events_from_file(handle_, nullptr), 6);
  std::vector<qn::MonoTime> t = fake_.AcceptTimes();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[1] - t[0], std::chrono::seconds(0));
  // Events go out in pairs at 0, 1 and 2 seconds, so index 2 opens the second pair and index 4 the
  // third.
  EXPECT_EQ(t[2] - t[0], std::chrono::seconds(1));
  EXPECT_EQ(t[4] - t[0], std::chrono::seconds(2));
}

TEST_F(FlushTest, RateOf7SendsAnEventEveryNineSeconds) {
  ASSERT_NE(Handle({"BufferFlushRate=7"}), nullptr);
  Fill(Events(3));
  EXPECT_EQ(vek_flush_events_from_file(handle_, nullptr), 3);
  std::vector<qn::MonoTime> t = fake_.AcceptTimes();
  ASSERT_EQ(t.size(), 3u);
  // 60 / 7 is about 8.57 seconds, rounded to 9.
  EXPECT_EQ(t[1] - t[0], std::chrono::seconds(9));
  EXPECT_EQ(t[2] - t[1], std::chrono::seconds(9));
}

TEST_F(FlushTest, RefusedWhileAFlushRuns) {
  ASSERT_NE(Handle(), nullptr);
  Fill(Events(2));
  gw_hack_set_in_flush_events(handle_);
  EXPECT_EQ(vek_flush_events_from_file(handle_, nullptr), 0);
  EXPECT_EQ(Left(), Events(2));
}

// refuse_at counts from 1, so 0 refuses nothing; add_one asks for one extra event to be written
// during the flush.
struct Taker {
  int refuse_at;
  std::vector<std::string> taken;
  VekHandle* handle;
  bool add_one;
};
int Take(const char* event, void* argument) {
  Taker* t = static_cast<Taker*>(argument);
  if (t->add_one) {
    // Written to the open file during the flush: not part of this flush.
    t->add_one = false;
    common_buffer_event_to_file_hack(t->handle, Ev(99).c_str(), kBuffer, 1);
  }
  // The event on offer is number taken.size() + 1: with refuse_at 3 and two taken, it is refused
  // before being recorded.
  if (static_cast<int>(t->taken.size()) + 1 == t->refuse_at) return 0;
  t->taken.emplace_back(event);
  return 1;
}

TEST_F(FlushTest, FunctionThatRefusesTheThirdEventLeavesItAndTheRest) {
  ASSERT_NE(Handle(), nullptr);
  Fill(Events(5));
  Taker taker{3, {}, handle_, false};
  EXPECT_EQ(vek_flush_events_from_file2(handle_, nullptr, Take, &taker), VEK_FLUSH2_REFUSED);
  std::vector<std::string> all = Events(5);
  EXPECT_EQ(taker.taken, std::vector<std::string>(all.begin(), all.begin() + 2));
  EXPECT_EQ(Left(), std::vector<std::string>(all.begin() + 2, all.end()));
}

TEST_F(FlushTest, EventsWrittenAfterTheOpenAreNotFlushed) {
  ASSERT_NE(Handle(), nullptr);
  Fill(Events(2));
  Taker taker{0, {}, handle_, true};
  EXPECT_EQ(vek_flush_events_from_file2(handle_, nullptr, Take, &taker), VEK_FLUSH2_DONE);
  EXPECT_EQ(taker.taken, Events(2));
  // The event added during the first callback survives the truncation and waits for the next
  // flush.
  EXPECT_EQ(Left(), std::vector<std::string>{Ev(99)});
}

TEST_F(FlushTest, Flush2OfAMissingPathCannotOpen) {
  ASSERT_NE(Handle(), nullptr);
  // "/plain" is a regular file, so nothing below it can be opened or created.
  edtest::WriteFile(root_.Real("/plain"), "x");
  Taker taker{0, {}, handle_, false};
  EXPECT_EQ(vek_flush_events_from_file2(handle_, "/plain/cache", Take, &taker), VEK_FLUSH2_NOT_OPENED);
}

TEST(FlushPacingTest, RatesGiveCountsAndIntervals) {
  struct Case {
    int rate, count, seconds;
  };
  // Rates are per minute. Below 60 the interval is rounded to the nearest second (45 gives 1.33,
  // so 1); above it the count per second is, halves going up (90 gives 1.5, so 2). Zero and
  // negative rates give 0 and 0, no pacing.
  for (const Case& c : {Case{0, 0, 0}, Case{-5, 0, 0}, Case{7, 1, 9}, Case{10, 1, 6}, Case{45, 1, 1},
                        Case{60, 1, 1}, Case{90, 2, 1}, Case{120, 2, 1}, Case{150, 3, 1}}) {
    // No case expects -1, so an output left unset fails.
    int count = -1, seconds = -1;
    vek_flush_pacing(c.rate, &count, &seconds);
    EXPECT_EQ(count, c.count) << c.rate;
    EXPECT_EQ(seconds, c.seconds) << c.rate;
  }
}

}  // namespace
