// The watch of the recovery manager's active version.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tessaly/ActiveZenorVersion.h"
#include "tessaly/TessalyMessages.h"

namespace {

using tessaly::ActiveZenorVersion;

struct Level {
  std::uint32_t v, r, m, f;
  int expected;
};

void expectTable(const ActiveZenorVersion& w, std::initializer_list<Level> rows, const char* what) {
  for (const Level& l : rows)
    EXPECT_EQ(w.versionAvailable(l.v, l.r, l.m, l.f), l.expected)
        << what << ": " << l.v << "." << l.r << "." << l.m << "." << l.f;
}

TEST(ActiveZenorVersion, WhatCountsAsAvailable) {
  tessaly::makeTessalyTrace();
  ActiveZenorVersion fresh(nullptr);
  expectTable(
      fresh,
      {{2, 2, 0, 0, 1}, {2, 2, 7, 9, 1}, {3, 1, 0, 1, 1}, {3, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {0, 0, 0, 0, 1}},
      "nothing received");
  struct Active {
    const char* text;
    std::initializer_list<Level> rows;
  } actives[] = {
      {"3.1.0.0", {{3, 1, 0, 1, 0}, {2, 2, 0, 0, 1}}},
      {"3.1.0.1", {{3, 1, 0, 1, 1}, {3, 1, 0, 2, 0}}},
      {"3.2.0.0", {{3, 1, 0, 1, 1}}},
      // The fields compare as numbers, not as text.
      {"2.10.0.0", {{3, 1, 0, 1, 0}, {2, 2, 0, 0, 1}}},
  };
  for (const Active& a : actives) {
    ActiveZenorVersion w(nullptr);
    w.setActiveVersion(a.text);
    expectTable(w, a.rows, a.text);
  }
}

TEST(ActiveZenorVersion, ParsingStopsAtTheFirstPartThatDoesNotMatch) {
  ActiveZenorVersion w(nullptr);
  w.setActiveVersion("3.2");
  auto v = w.getVersion();
  EXPECT_EQ(v.v, 3u);
  EXPECT_EQ(v.r, 2u);
  EXPECT_EQ(v.m, 0u);
  EXPECT_EQ(v.f, 0u);
  w.setActiveVersion("4.x.9.9");  // only the first field is read
  v = w.getVersion();
  EXPECT_EQ(v.v, 4u);
  EXPECT_EQ(v.r, 2u);
  // Blanks before a number are read over; one past 32 bits stands at the
  // largest (it compares above every level asked).
  w.setActiveVersion(" 5. 99999999999.1");
  v = w.getVersion();
  EXPECT_EQ(v.v, 5u);
  EXPECT_EQ(v.r, UINT32_MAX);
  EXPECT_EQ(v.m, 1u);
  EXPECT_EQ(v.f, 0u);
}

// An event of the control class with the attributes given.
struct ClassEvent {
  explicit ClassEvent(int error) {
    ev.tn_error.tn_errnum = static_cast<std::uint32_t>(error);
    sd = RMMakeSdImm(2, QN_CHAR_PTR, "3.1.0.1", QN_UINT32, 7u);
    attrs[0].tn_at_name = const_cast<char*>("TimeOut");
    attrs[0].tn_at_dtype = QN_UINT32;
    attrs[0].tn_at_value.u32 = 60;
    attrs[1].tn_at_name = const_cast<char*>("ActiveVersion");
    attrs[1].tn_at_dtype = QN_SD_PTR;
    attrs[1].tn_at_value.sd = sd;
    attrs[2].tn_at_name = const_cast<char*>("ActiveVersion");
    attrs[2].tn_at_dtype = QN_NONE;  // no value: ignored
    ev.tn_attrs = attrs;
    ev.tn_attr_count = 3;
  }
  ~ClassEvent() { std::free(sd); }
  tn_class_event_t ev{};
  tn_attribute_t attrs[3]{};
  qn_structured_data* sd;
};

TEST(ActiveZenorVersion, AnEventChangesOnlyTheVersionAndAnEventWithAnErrorNothing) {
  ActiveZenorVersion w(nullptr);
  ClassEvent failed(5);
  w.handleClassEvent(&failed.ev);
  EXPECT_EQ(w.getVersion().v, 0u);
  ClassEvent ok(0);
  w.handleClassEvent(&ok.ev);
  const auto v = w.getVersion();
  EXPECT_EQ(v.v, 3u);
  EXPECT_EQ(v.r, 1u);
  EXPECT_EQ(v.f, 1u);
  w.handleClassEvent(nullptr);
}

TEST(ActiveZenorVersion, ReadersNeverSeeAMixOfTwoVersions) {
  ActiveZenorVersion w(nullptr);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) w.setActiveVersion((i % 2) != 0 ? "1.1.1.1" : "2.2.2.2");
    stop = true;
  });
  while (!stop.load()) {
    const auto v = w.getVersion();
    ASSERT_TRUE(v.v == v.r && v.r == v.m && v.m == v.f) << v.v << v.r << v.m << v.f;
  }
  writer.join();
}

// The manager may start before the recovery daemon serves its control
// class: the watch tries again until a registration holds, then stops.
TEST(ActiveZenorVersion, AWatchThatCouldNotRegisterTriesAgainUntilItHolds) {
  ActiveZenorVersion w(nullptr);
  EXPECT_FALSE(w.watched());
  EXPECT_FALSE(w.tryRegister(nullptr));
  std::mutex mu;
  std::condition_variable cv;
  int tries = 0;
  w.retryUntilWatched(std::chrono::milliseconds(1), [&] {
    std::lock_guard<std::mutex> g(mu);
    ++tries;
    cv.notify_all();
    return tries == 3;
  });
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return tries >= 3; }));
  lk.unlock();
  w.stopRetrying();
  EXPECT_EQ(tries, 3) << "no try after the one that held";
}

TEST(ActiveZenorVersion, AWatchThatGoesEndsItsRetry) {
  std::atomic<int> tries{0};
  {
    ActiveZenorVersion w(nullptr);
    w.retryUntilWatched(std::chrono::hours(1), [&] {
      ++tries;
      return false;
    });
    while (tries.load() == 0) std::this_thread::yield();
  }  // the retry waits an hour between tries: the watch's end wakes it
  EXPECT_EQ(tries.load(), 1);
}

}  // namespace
