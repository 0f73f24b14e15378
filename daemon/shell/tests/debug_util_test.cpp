/*
 * Pins down a rate limiter, a hex dump formatter and a counter of allocated blocks. The limiter
 * runs on a virtual clock, so 300 seconds pass without waiting. The dump tests strip the
 * addresses, which differ from run to run, and compare the rest as exact text. The block counter
 * is shared by the whole process, so tests compare it with a value taken at their start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "morvane/shell/DebugMem.h"
#include "morvane/shell/IntervalHitter.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;

TEST(IntervalHitter, ZeroIntervalAlwaysHits) {
  qn::ScopedVirtualClock clock;
  IntervalHitter h(0);
  EXPECT_EQ(h.hit(), 1);
  EXPECT_EQ(h.hit(), 1);
  EXPECT_EQ(h.remaining_secs_to_hit(), 0);
}

TEST(IntervalHitter, HitsAtMostOncePerInterval) {
  qn::ScopedVirtualClock clock;
  IntervalHitter h(300);
  EXPECT_EQ(h.remaining_secs_to_hit(), 0);
  EXPECT_EQ(h.hit(), 1);
  clock->advance(100s);
  EXPECT_EQ(h.hit(), 0);
  // 100 of the 300 seconds have passed since the hit, which leaves 200; the refused call in
  // between does not restart the interval.
  EXPECT_EQ(h.remaining_secs_to_hit(), 200);
  clock->advance(200s);
  EXPECT_EQ(h.remaining_secs_to_hit(), 0);
  EXPECT_EQ(h.hit(), 1);
  EXPECT_EQ(h.hit(), 0);
}

// The dump without the addresses (the first nine characters of each line).
std::vector<std::string> bodies(const std::string& dump) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < dump.size()) {
    // Each line has to end in a newline: without one, find gives npos, npos + 1 wraps to 0 and the
    // loop starts over.
    const std::size_t nl = dump.find('\n', at);
    const std::string line = dump.substr(at, nl - at);
    lines.push_back(line.substr(9));
    at = nl + 1;
  }
  return lines;
}

TEST(DumpMem, TwentyBytesGiveTwoLines) {
  // Twenty bytes fill one line of 16 and leave 4. Bytes 127, newline and 0xC3 are there to come
  // out as dots, and the short line must be padded so that its text column lines up.
  const char data[20] = {'A', 'B', 'C', 'D',  0,   1,   2,   3,   'x', 'y',
                         'z', '~', 127, '\n', ' ', '0', 'q', 'r', 's', static_cast<char>(0xC3)};
  const std::string dump = formatMemDump(data, 20);
  const auto lines = bodies(dump);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " 41424344 00010203 78797A7E 7F0A2030 |ABCD....xyz~.. 0|");
  EXPECT_EQ(lines[1], " 717273C3                            |qrs.|");
  const std::string first = dump.substr(0, 9);
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(first[8], ' ');
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), 8u);
}

TEST(DumpMem, LongDumpsAreCutAndNothingIsWrittenForEmptyOnes) {
  const int before = memchunks.load();
  std::vector<char> big(100000, 'a');
  const std::string dump = formatMemDump(big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(dump.size(), kDumpMemMaxText);
  EXPECT_TRUE(formatMemDump(big.data(), 0).empty());
  EXPECT_TRUE(formatMemDump(nullptr, 5).empty());
  dump_mem(big.data(), 0);
  dump_mem(big.data(), 20);
  EXPECT_EQ(memchunks.load(), before);
}

TEST(DebugMem, BlocksAreCounted) {
  const int before = memchunks.load();
  void* p = nullptr;
  vrk_comm_malloc(&p, 64, "test");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memchunks.load(), before + 1);
  vrk_comm_free(static_cast<char*>(p));
  EXPECT_EQ(memchunks.load(), before);
}

}  // namespace
