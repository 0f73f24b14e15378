// Store and forward through a buffering handle: the sender thread, its
// pacing and packets, outages of the server (a scriptable fake transport),
// failed activations, the cache filter, destruction during a retry wait,
// writing straight into the buffer file, and buffered receive handles.
#include "ed_cc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qn/clock.h>

#include "ed_cache.h"
#include "ed_cache_test_util.h"
#include "ed_fake_transport.h"
#include "ed_tc.h"
#include "ed_test_clock.h"
#include "vek_api.h"
#include "vek_buffer_file.h"
#include "vek_config_internal.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

using edtest::EdVirtualClock;
using edtest::FakeTransport;
using edtest::ReadFile;
namespace fs = std::filesystem;

// Checks how a handle stores events in its buffer and how its sender thread brings them to a
// transport. Typically a test builds a configuration with Config, creates the handle, installs a
// FakeTransport in it and switches that between refusing and accepting while events are put; the
// fake records payloads, attempts and accept times. Install has to come before the first put, or
// the real file transport could take the event. Virtual clocks replace real waiting, and
// ManualClockTest moves its clock step by step to catch the sender inside a wait. The last tests
// use receive handles, with and without a buffer.
const char kBuffer[] = "/var/buf/cache";

// Waits (without a time-out of its own: the test's CTest limit is the
// backstop) until `pred` holds, giving other threads the processor.
template <class Pred>
bool WaitFor(Pred pred) {
  // Sixty seconds of real time, whatever the virtual clock shows.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// "Ev;seq=N" as the client normalises it.
std::string Norm(int seq) { return "Ev;seq=" + std::to_string(seq) + ";END\n\x01"; }
// The event as a caller puts it: for 1 it has 8 bytes, and Norm has 14 with ;END, a newline and
// \x01.
std::string Text(int seq) { return "Ev;seq=" + std::to_string(seq); }

class BufferedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vek_config_reset();
    ASSERT_EQ(vek_agent_init(nullptr), 0);
    // The file transport opens its file in this directory but does not create the directory.
    fs::create_directories(root_.Real("/var/ev"));
  }
  // Destroying the handles ends their sender threads before the clock and the fake of the derived
  // fixtures go away.
  void TearDown() override {
    for (VekHandle* h : handles_) vek_destroy_handle(h);
    vek_config_reset();
  }
  // The base lines of a buffering handle with one FILE transport; a line of
  // `extra` replaces the base line of the same key (the first value of a
  // key is the one that counts).
  std::string Config(std::vector<std::string> extra = {}) {
    std::vector<std::string> lines{"BufferEvents=YES",     std::string("BufEvtPath=") + kBuffer,
                                   "BufEvtMaxSize=64",     "TransportList=f",
                                   "fType=FILE",           "fChannels=c",
                                   "cFileName=/var/ev/out"};
    for (const auto& e : extra) {
      // The key keeps its '=' so that it matches a whole name and not just the start of a longer
      // one. Each extra therefore needs an '='; a key not yet in the list is appended.
      std::string key = e.substr(0, e.find('=') + 1);
      auto same = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(key, 0) == 0; });
      if (same != lines.end())
        *same = e;
      else
        lines.push_back(e);
    }
    // The number in the name keeps a second configuration of one test from overwriting the first.
    fs::path p = root_.path() / ("vek" + std::to_string(configs_++) + ".conf");
    std::ofstream out(p);
    for (const auto& l : lines) out << l << "\n";
    return p.string();
  }
  VekHandle* Create(const std::string& config, int connection_option = 2) {
    VekHandle* h =
        vek_create_handle_c(config.c_str(), nullptr, 0, 0, connection_option, VEK_DELIVERY_MODE_SEND);
    if (h) handles_.push_back(h);
    return h;
  }
  void Destroy(VekHandle* h) {
    handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    vek_destroy_handle(h);
  }
  // Events pending in the buffer file (the file must not be open elsewhere).
  std::vector<std::string> FileEvents() {
    // This is a second EventCache on the path, and it cannot open while a handle holds the file;
    // the result would then be empty. The 65536 has no effect on an existing buffer, which keeps
    // the size in its header.
    EventCache ec;
    cache_constructor(&ec);
    std::vector<std::string> out;
    if (cache_open_file(&ec, kBuffer, 65536, 1)) out = edtest::Drain(&ec);
    cache_destructor(&ec);
    return out;
  }
  // A missing file counts as 0, like a truncated one.
  std::uintmax_t FileSize() {
    return fs::exists(root_.Real(kBuffer)) ? fs::file_size(root_.Real(kBuffer)) : 0;
  }

  edtest::TempRoot root_;
  std::vector<VekHandle*> handles_;
  int configs_ = 0;
};

class AutoClockTest : public BufferedTest {
 protected:
  EdVirtualClock clock_{EdVirtualClock::kAuto};
  FakeTransport fake_;
};

// refused is how many sends fail before the fake accepts again, events the number put, and packet
// the value for MaxPacketSize.
struct OutageCase {
  int refused;
  int events;
  long packet;
};

void PrintTo(const OutageCase& c, std::ostream* os) {
  qn_test::printFields(os, "refused", c.refused, "events", c.events, "packet", c.packet);
}

class OutageTest : public AutoClockTest, public ::testing::WithParamInterface<OutageCase> {};

// The payloads are joined before comparing, because with packets the same events may be split
// differently from run to run. The buffer is waited for separately: an event is removed only after
// its send has worked, and the file is truncated after that.
TEST_P(OutageTest, EventsHeldDuringAnOutageArriveOnceInOrder) {
  const OutageCase& c = GetParam();
  VekHandle* h = Create(Config({"MaxPacketSize=" + std::to_string(c.packet)}));
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.RefuseNext(c.refused);
  std::string expected;
  for (int i = 1; i <= c.events; i++) {
    // The return value is the normalised length, 14 for event 1, not the 8 bytes passed in.
    ASSERT_EQ(vek_put_event(h, Text(i).c_str()), static_cast<int>(Norm(i).size()));
    expected += Norm(i);
  }
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedBytes() >= static_cast<long>(expected.size()); }));
  std::string got;
  for (const auto& payload : fake_.Received()) got += payload;
  EXPECT_EQ(got, expected);
  EXPECT_GE(fake_.Attempts(), c.refused);
  ASSERT_TRUE(WaitFor([&] { return vek_cache_empty(h) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return FileSize() == 0; })) << "the emptied buffer file is truncated";
  // After an accepted send the connection counts as available again, however many failed before.
  EXPECT_EQ(cc_connection_available(h->cacheController), 1);
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest,
                         ::testing::Values(OutageCase{0, 5, 0}, OutageCase{7, 7, 0}, OutageCase{30, 12, 0},
                                           OutageCase{7, 20, 1000}),
                         [](const auto& i) {
                           return qn_test::caseName("refused", i.param.refused, "events", i.param.events,
                                                    "packet", i.param.packet);
                         });

TEST_F(AutoClockTest, ServerDownEventsStayBufferedAndConnectionIsReported) {
  VekHandle* h = Create(Config());
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  for (int i = 1; i <= 3; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  // Waiting for three attempts makes sure that refusals have been seen before the state is read.
  ASSERT_TRUE(WaitFor([&] { return fake_.Attempts() >= 3; }));
  EXPECT_EQ(cc_connection_available(h->cacheController), 0);
  EXPECT_EQ(vek_flushing_cache(h), 0);
  EXPECT_EQ(vek_cache_empty(h), 0);
  // The handle has to let go of the file before FileEvents can open it.
  Destroy(h);
  EXPECT_EQ(FileEvents(), (std::vector<std::string>{Norm(1), Norm(2), Norm(3)}));
}

TEST_F(AutoClockTest, PacketsOfWholeEventsUpToMaxPacketSize) {
  VekHandle* h = Create(Config({"MaxPacketSize=1000", "EventMaxSize=8192"}));
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  std::string event(294, 'p');  // 300 bytes once normalised
  // 294 bytes plus ;END, a newline and \x01 make 300, so a limit of 1000 has room for three
  // events, 900 bytes, and not for four.
  for (int i = 0; i < 6; i++) ASSERT_EQ(vek_put_event(h, event.c_str()), 300);
  fake_.SetMode(FakeTransport::kAccept);
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedBytes() >= 1800; }));
  // A packet read while the events were still being put may hold fewer of
  // them; every packet holds whole events and stays within the limit, and
  // some packet is filled to three.
  std::vector<std::string> got = fake_.Received();
  size_t total = 0;
  for (const auto& packet : got) {
    EXPECT_EQ(packet.size() % 300, 0u) << packet.size();
    EXPECT_LE(packet.size(), 900u);
    total += packet.size();
  }
  EXPECT_EQ(total, 1800u);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& p) { return p.size() == 900; }));
}

TEST_F(AutoClockTest, RestartSendsWhatAnEarlierHandleLeftInTheFile) {
  VekHandle* h = Create(Config());
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  for (int i = 1; i <= 3; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  // The first handle leaves the events in the file and releases it; a second one on the same path
  // could not be created before that.
  Destroy(h);
  // The new handle sends through its real file transport.
  VekHandle* again = Create(Config());
  ASSERT_NE(again, nullptr);
  std::string expected = Norm(1) + Norm(2) + Norm(3);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(root_.Real("/var/ev/out")).size() >= expected.size(); }));
  EXPECT_EQ(ReadFile(root_.Real("/var/ev/out")), expected);
}

TEST_F(AutoClockTest, AFullBufferUnderConcurrentPutAndSendLosesOnlyTheOldest) {
  // 8 KB of buffer for 17-byte events: an outage of 600 events overflows it.
  VekHandle* h = Create(Config({"BufEvtMaxSize=8"}));
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  const int outage = 600, total = 1500;
  // Events of 14 to 16 bytes, 600 of them, come to 9492 and exceed the 8138 bytes the buffer has
  // for events, so the oldest fall out.
  for (int i = 1; i <= outage; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  fake_.SetMode(FakeTransport::kAccept);
  // The newest events of the outage, as many as the buffer held, arrive.
  ASSERT_TRUE(WaitFor([&] { return vek_cache_empty(h) == 1; }));
  size_t held = fake_.ReceivedCount();
  // Then puts race the sender and overflow the buffer now and then.
  for (int i = outage + 1; i <= total; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return vek_cache_empty(h) == 1; }));
  std::vector<int> seqs;
  for (const auto& payload : fake_.Received()) {
    ASSERT_EQ(payload.compare(0, 7, "Ev;seq="), 0) << payload;
    char* end = nullptr;
    const long number = std::strtol(payload.c_str() + 7, &end, 10);
    ASSERT_EQ(*end, ';') << payload;
    const int seq = static_cast<int>(number);
    // Rebuilding the event from its number and comparing reveals a payload that was overwritten
    // while the sender read it.
    ASSERT_EQ(payload, Norm(seq)) << "not a whole event";
    seqs.push_back(seq);
  }
  ASSERT_GT(held, static_cast<size_t>(7000 / 17));
  ASSERT_LT(held, static_cast<size_t>(outage));
  // The survivors must be the newest without a gap: with 500 held, they run from 600 - 500 + 1 =
  // 101 to 600.
  for (size_t i = 0; i < held; i++)
    ASSERT_EQ(seqs[i], outage - static_cast<int>(held) + 1 + static_cast<int>(i));
  // Later gaps are allowed, since a put may push out old events, but no number may come twice or
  // go back.
  for (size_t i = 1; i < seqs.size(); i++) ASSERT_LT(seqs[i - 1], seqs[i]) << "order or a double at " << i;
  EXPECT_EQ(seqs.back(), total);
}

TEST_F(AutoClockTest, ActivationThatFailedIsRetriedAndBufferedEventsFollow) {
  // Connection-oriented: the file is opened at activation, and its
  // directory does not exist yet.
  VekHandle* h = Create(Config({"cFileName=/var/later/out"}), VEK_CONN_ORIENTED);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_errno, 0);
  // A failed activation does not fail the creation: the handle exists without a transport and the
  // sender tries again later.
  EXPECT_EQ(h->currentTransport, nullptr);
  for (int i = 1; i <= 3; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  // Several passes fail to activate; then the directory appears.
  ASSERT_TRUE(WaitFor([&] { return cc_connection_available(h->cacheController) == 0; }));
  // Two more seconds of virtual time let further attempts fail; a missing file reads as an empty
  // string.
  auto failed_at = clock_.elapsed();
  ASSERT_TRUE(WaitFor([&] { return clock_.elapsed() - failed_at > std::chrono::seconds(2); }));
  EXPECT_EQ(ReadFile(root_.Real("/var/later/out")), "");
  fs::create_directories(root_.Real("/var/later"));
  std::string expected = Norm(1) + Norm(2) + Norm(3);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(root_.Real("/var/later/out")).size() >= expected.size(); }));
  EXPECT_EQ(ReadFile(root_.Real("/var/later/out")), expected);
}

TEST_F(AutoClockTest, UnbufferedPutsActivateTheTransportOnceItCanStart) {
  VekHandle* h = Create(Config({"BufferEvents=NO", "cFileName=/var/later/out"}), VEK_CONN_ORIENTED);
  ASSERT_NE(h, nullptr);
  // Without a buffer the event is lost with the -1; the next put tries the activation again, and
  // so only event 2 is in the file.
  EXPECT_EQ(vek_put_event(h, Text(1).c_str()), -1);
  fs::create_directories(root_.Real("/var/later"));
  EXPECT_EQ(vek_put_event(h, Text(2).c_str()), static_cast<int>(Norm(2).size()));
  EXPECT_NE(h->currentTransport, nullptr);
  vek_destroy_handle(h);
  handles_.clear();
  EXPECT_EQ(ReadFile(root_.Real("/var/later/out")), Norm(2));
}

TEST_F(AutoClockTest, CacheFilterAppliesWhileTheServerIsAway) {
  VekHandle* h = Create(Config({"FilterCache:Class=Drop"}));
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  // While the last send worked, nothing is filtered.
  ASSERT_GT(vek_put_event(h, "Drop;n=1"), 0);
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedCount() == 1; }));
  fake_.SetMode(FakeTransport::kRefuse);
  ASSERT_GT(vek_put_event(h, "Keep;n=2"), 0);
  ASSERT_TRUE(WaitFor([&] { return cc_connection_available(h->cacheController) == 0; }));
  // cc_put takes several normalised events at once and returns the bytes it kept, 2 * 14 = 28 for
  // the two Keep events. The literals are split because \x01 followed by the D of Drop would be
  // read as one longer hex escape.
  std::string three =
      "Keep;n=3;END\n\x01"
      "Drop;n=4;END\n\x01"
      "Keep;n=5;END\n\x01";
  EXPECT_EQ(cc_put(h->cacheController, three.c_str()), 2 * 14);
  // Nothing is left to store, so 0 comes back, and the discarded count is 2 with the Drop event
  // from the call before.
  EXPECT_EQ(cc_put(h->cacheController, "Drop;n=6;END\n\x01"), 0);
  EXPECT_EQ(cc_discarded_count(h->cacheController), 2);
  fake_.SetMode(FakeTransport::kAccept);
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedCount() == 4; }));
  EXPECT_EQ(fake_.Received(), (std::vector<std::string>{"Drop;n=1;END\n\x01", "Keep;n=2;END\n\x01",
                                                        "Keep;n=3;END\n\x01", "Keep;n=5;END\n\x01"}));
}

TEST_F(AutoClockTest, FilterFunctionsCutDiscardedEvents) {
  VekHandle* h = Create(Config({"FilterCache:Class=Drop"}));
  ASSERT_NE(h, nullptr);
  // A writable array, since if_filter_events cuts the Drop event out in place and closes the gap.
  char text[] =
      "Keep;a=1;END\n\x01"
      "Drop;a=2;END\n\x01"
      "Keep;a=3;END\n\x01";
  EXPECT_EQ(if_filter_events(h, text, static_cast<long>(strlen(text))), 1);
  EXPECT_STREQ(text,
               "Keep;a=1;END\n\x01"
               "Keep;a=3;END\n\x01");
  EXPECT_EQ(filter_callback("Keep;a=1", 1, h), 1);
  EXPECT_EQ(filter_callback("Drop;a=1", 1, h), 0);
  // With 0 as the second argument the answer is 0 even for an event that passes the filter.
  EXPECT_EQ(filter_callback("Keep;a=1", 0, h), 0);
}

TEST_F(AutoClockTest, EventsWrittenStraightIntoTheBufferAreSentToo) {
  VekHandle* h = Create(Config());
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  // The leading \x03 and the unfinished tail are left out: two events of 7 bytes are stored, 14 in
  // all, and the file has 54 + 14 = 68. The refusing fake keeps them there until the size is read.
  std::string two =
      "\x03"
      "A;END\n\x01"
      "B;END\n\x01"
      "tail";
  EXPECT_EQ(vek_buffer_event(h, two.c_str()), 14);
  int fd = -1;
  EXPECT_EQ(vek_event_buffer_size(h, nullptr, &fd), static_cast<long>(54 + 14));
  EXPECT_GE(fd, 0);
  close(fd);
  fake_.SetMode(FakeTransport::kAccept);
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedCount() == 2; }));
  EXPECT_EQ(fake_.Received(), (std::vector<std::string>{"A;END\n\x01", "B;END\n\x01"}));
}

TEST_F(AutoClockTest, WritingToABufferFileWithBufferingOff) {
  VekHandle* h = Create(Config({"BufferEvents=NO"}));
  ASSERT_NE(h, nullptr);
  // With buffering off there is no buffer to write to, and asking for the size of a file that does
  // not exist gives -1 too.
  EXPECT_EQ(vek_buffer_event(h, "A;END\n\x01"), -1);
  EXPECT_EQ(vek_event_buffer_size(h, "/var/buf/none", nullptr), -1);
}

TEST_F(AutoClockTest, WritingToAnotherBufferFileOpensItForTheCall) {
  VekHandle* h = Create(Config());
  ASSERT_NE(h, nullptr);
  // Only the 7 bytes of the finished event are written; B has no end. The new file gets 65536 as
  // its size, the 64 KB of the configuration, and a tail of 54 + 7 = 61.
  EXPECT_EQ(common_buffer_event_to_file(h,
                                        "A;END\n\x01"
                                        "B",
                                        "/var/buf/other"),
            7);
  EXPECT_EQ(vek_event_buffer_size(h, "/var/buf/other", nullptr), 54 + 7);
  EXPECT_EQ(ReadFile(root_.Real("/var/buf/other")), edtest::Header(65536, 54, 61) + "A;END\n\x01");
}

TEST_F(AutoClockTest, MemoryOnlyBufferingDelivers) {
  VekHandle* h = Create(Config({"BufferEvents=memory_only"}));
  ASSERT_NE(h, nullptr);
  // 0 means that the buffer lives in memory alone; the last check confirms that no file was made.
  EXPECT_EQ(h->agentInfo->persistence, 0);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  for (int i = 1; i <= 3; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  fake_.SetMode(FakeTransport::kAccept);
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedCount() == 3; }));
  EXPECT_EQ(fake_.Received(), (std::vector<std::string>{Norm(1), Norm(2), Norm(3)}));
  EXPECT_FALSE(fs::exists(root_.Real(kBuffer)));
}

TEST_F(AutoClockTest, TwoHandlesCannotShareOneBufferFile) {
  ASSERT_NE(Create(Config()), nullptr);
  // The first handle holds the buffer file, so the second creation fails as a whole and gives no
  // handle.
  EXPECT_EQ(Create(Config()), nullptr);
  EXPECT_EQ(vek_errno, HC_T_CONTROLLER);
}

TEST_F(AutoClockTest, DelayedDestroyWaitsForABufferThatNeverEmpties) {
  VekHandle* h = Create(Config());
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  ASSERT_GT(vek_put_event(h, Text(1).c_str()), 0);
  // vek_destroy_handle_delay_ext destroys h itself, so TearDown must not.
  handles_.clear();
  auto start = clock_.elapsed();
  int remain = 0;
  vek_destroy_handle_delay_ext(h, 2, &remain);
  // Eight polls of 250 ms (the sender's own pauses move this clock too).
  EXPECT_GE(clock_.elapsed() - start, std::chrono::seconds(2));
  EXPECT_EQ(remain, 1);
  EXPECT_EQ(FileEvents(), (std::vector<std::string>{Norm(1)}));
}

TEST_F(AutoClockTest, DelayedDestroyReturnsOnceTheBufferIsEmpty) {
  VekHandle* h = Create(Config());
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  for (int i = 1; i <= 3; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  handles_.clear();
  // Starts at 1 so that the 0 below must come from the call.
  int remain = 1;
  vek_destroy_handle_delay_ext(h, -1, &remain);
  EXPECT_EQ(remain, 0);
  EXPECT_EQ(fake_.ReceivedCount(), 3u);
}

// ---- pacing ----

struct RateCase {
  // Sends per minute. The pause is 60 / rate in whole seconds, rounded to the nearest with halves
  // going up: 7 gives 8.57 and so 9, 45 gives 1.33 and so 1, 40 gives 1.5 and so 2, 120 gives 0.5
  // and so 1.
  int rate;
  int seconds;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  qn_test::printFields(os, "rate", c.rate, "seconds", c.seconds);
}

class FlushRateTest : public AutoClockTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FlushRateTest, PassesArePacedByTheFlushRate) {
  VekHandle* h = Create(Config({"BufferFlushRate=" + std::to_string(GetParam().rate)}));
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  // The events are stored during the refusal, so that the gaps measured later come from pacing and
  // not from waiting for a put.
  fake_.SetMode(FakeTransport::kRefuse);
  for (int i = 1; i <= 3; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  fake_.SetMode(FakeTransport::kAccept);
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedCount() == 3; }));
  // Between two sends the sender pauses once: that pause is the whole gap.
  std::vector<qn::MonoTime> times = fake_.AcceptTimes();
  ASSERT_EQ(times.size(), 3u);
  for (int i = 1; i < 3; i++)
    EXPECT_EQ(times[i] - times[i - 1], std::chrono::seconds(GetParam().seconds)) << i;
}

TEST_F(AutoClockTest, WithoutAFlushRatePassesDoNotPause) {
  VekHandle* h = Create(Config({"BufferFlushRate=0"}));
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  for (int i = 1; i <= 3; i++) ASSERT_GT(vek_put_event(h, Text(i).c_str()), 0);
  fake_.SetMode(FakeTransport::kAccept);
  ASSERT_TRUE(WaitFor([&] { return fake_.ReceivedCount() == 3; }));
  // Equal times on the virtual clock: no wait lay between the last two sends.
  std::vector<qn::MonoTime> times = fake_.AcceptTimes();
  EXPECT_EQ(times[2] - times[1], std::chrono::nanoseconds(0));
}

INSTANTIATE_TEST_SUITE_P(Rates, FlushRateTest,
                         ::testing::Values(RateCase{10, 6}, RateCase{7, 9}, RateCase{45, 1}, RateCase{40, 2},
                                           RateCase{120, 1}),
                         [](const auto& i) { return qn_test::caseName("rate", i.param.rate); });

// ---- destruction during a retry wait ----

class ManualClockTest : public BufferedTest {
 protected:
  // Moves the clock 1 ms at a time, letting the other threads run a moment
  // after each step, until `pred` holds or `limit` of virtual time passed.
  template <class Pred>
  bool AdvanceUntil(Pred pred, std::chrono::nanoseconds limit) {
    // The limit is in virtual time, so one second allows 1000 steps. Up to 50 yields after a step
    // let a woken thread act before the clock moves on, and the last pred() catches a change made
    // at the limit itself.
    auto start = clock_.elapsed();
    while (!pred()) {
      if (clock_.elapsed() - start >= limit) return pred();
      clock_.advance(std::chrono::milliseconds(1));
      for (int i = 0; i < 50 && !pred(); i++) std::this_thread::yield();
    }
    return true;
  }
  EdVirtualClock clock_{EdVirtualClock::kManual};
  FakeTransport fake_;
};

TEST_F(ManualClockTest, DestroyInterruptsARetryWaitWithinHalfASecond) {
  VekHandle* h = Create(Config({"fRetryInterval=120", "fRetryCount=5"}));
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  fake_.SetMode(FakeTransport::kRefuse);
  ASSERT_GT(vek_put_event(h, Text(1).c_str()), 0);
  // The first attempt fails and the sender waits 120 s for the next one.
  ASSERT_TRUE(AdvanceUntil([&] { return fake_.Attempts() == 1; }, std::chrono::seconds(1)));
  // A waiter on the clock shows that the sender has reached its retry wait; destroying earlier
  // would not test the interruption.
  ASSERT_TRUE(WaitFor([&] { return clock_.waiters() > 0; }));
  handles_.clear();
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread destroyer([&] {
    vek_destroy_handle(h);
    done.set_value();
  });
  // Destruction must not wait for the clock at all; should it, it gets at
  // most half a second of virtual time.
  auto ready = [&] { return finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  bool in_time = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Fifty steps of 10 ms are the half second of virtual time, far below the 120 s of the retry.
  for (int step = 0; !in_time && step < 50; step++) {
    clock_.advance(std::chrono::milliseconds(10));
    in_time = finished.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
  }
  // A late destroy must still finish before the test's state goes away.
  AdvanceUntil(ready, std::chrono::hours(1));
  destroyer.join();
  EXPECT_TRUE(in_time) << "destroy waited for the retry interval";
  // Still one attempt: destruction does not send again, and the event stays in the file for a
  // later handle.
  EXPECT_EQ(fake_.Attempts(), 1);
  EXPECT_EQ(FileEvents(), (std::vector<std::string>{Norm(1)}));
}

TEST_F(ManualClockTest, IdleSenderPicksUpANewEventWithinAnIdlePause) {
  VekHandle* h = Create(Config());
  ASSERT_NE(h, nullptr);
  fake_.Install(h);
  // Two empty passes without a flush rate take no time; then it idles.
  ASSERT_TRUE(AdvanceUntil([&] { return cc_sender_state(h->cacheController) == CC_SENDER_IDLE; },
                           std::chrono::seconds(1)));
  // The clock is moved only once below, so the sender must already be waiting; a wait begun after
  // the advance would not end.
  ASSERT_TRUE(WaitFor([&] { return clock_.waiters() > 0; }));
  ASSERT_GT(vek_put_event(h, Text(1).c_str()), 0);
  // One idle pause later, and no more, the event is sent.
  clock_.advance(std::chrono::milliseconds(CC_IDLE_PAUSE_MS));
  EXPECT_TRUE(WaitFor([&] { return fake_.ReceivedCount() == 1; }));
}

// ---- buffered receive handles ----

TEST_F(AutoClockTest, BufferedReceiveHandleStoresAndHandsOutEvents) {
  edtest::WriteFile(root_.Real("/var/ev/in"),
                    "a;END\n\x01"
                    "b;END\n\x01");
  std::string conf = Config({"cFileName=/var/ev/in"});
  // Called directly, as Create makes send handles only.
  VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE);
  ASSERT_NE(h, nullptr);
  handles_.push_back(h);
  std::vector<std::string> got;
  ASSERT_TRUE(WaitFor([&] {
    char* text = nullptr;
    // The call may find nothing yet, so it is polled; text starts as null, which free accepts, and
    // is the caller's to release.
    long n = vek_get_event(h, &text);
    if (n > 0) got.emplace_back(text, static_cast<size_t>(n));
    free(text);
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"a;END\n\x01", "b;END\n\x01"}));
}

// The callback gets no pointer to data of the test, hence the globals; the mutex guards them
// against the thread that calls Collect.
std::mutex g_callback_mu;
std::vector<std::string> g_callback_events;
int Collect(VekHandle*, const char* text, long length) {
  std::lock_guard<std::mutex> lock(g_callback_mu);
  g_callback_events.emplace_back(text, static_cast<size_t>(length));
  return 0;
}

TEST_F(AutoClockTest, ReceiverThreadHandsEventsToTheCallback) {
  edtest::WriteFile(root_.Real("/var/ev/in"),
                    "x;END\n\x01"
                    "y;END\n\x01");
  std::string conf = Config({"BufferEvents=NO", "cFileName=/var/ev/in"});
  VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE);
  ASSERT_NE(h, nullptr);
  handles_.push_back(h);
  {
    std::lock_guard<std::mutex> lock(g_callback_mu);
    // Events of an earlier test in the same process may still be here.
    g_callback_events.clear();
  }
  ASSERT_EQ(vek_register_callback(h, Collect), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(g_callback_mu);
    return g_callback_events.size() == 2;
  }));
  // Released at the end of the test body, before TearDown, so a thread in Collect is not blocked
  // on it during destruction.
  std::lock_guard<std::mutex> lock(g_callback_mu);
  EXPECT_EQ(g_callback_events, (std::vector<std::string>{"x;END\n\x01", "y;END\n\x01"}));
}

TEST_F(AutoClockTest, BufferedReceiveHandleHandsStoredEventsToTheCallback) {
  edtest::WriteFile(root_.Real("/var/ev/in"),
                    "p;END\n\x01"
                    "q;END\n\x01");
  std::string conf = Config({"cFileName=/var/ev/in"});
  VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE);
  ASSERT_NE(h, nullptr);
  handles_.push_back(h);
  {
    std::lock_guard<std::mutex> lock(g_callback_mu);
    g_callback_events.clear();
  }
  ASSERT_EQ(vek_register_callback(h, Collect), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(g_callback_mu);
    return g_callback_events.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(g_callback_mu);
  EXPECT_EQ(g_callback_events, (std::vector<std::string>{"p;END\n\x01", "q;END\n\x01"}));
  // The buffer may still hold an event whose callback has just run, so emptiness is waited for.
  EXPECT_TRUE(WaitFor([&] { return vek_cache_empty(h) == 1; }));
}

}  // namespace
