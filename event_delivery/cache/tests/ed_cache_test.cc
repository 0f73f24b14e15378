// The event buffer: file format, offsets, wrap, old-format conversion,
// ".bak", ".corrupt", full buffers, removal, packets, resize, dumps and the
// memory variant.
#include "ed_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ed_cache_test_util.h"
#include "ed_sysfile.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

using edtest::Drain;
using edtest::Ev;
using edtest::Header;
using edtest::ReadFile;
using edtest::SeqOf;
using edtest::WriteFile;
namespace fs = std::filesystem;

// Runs the event buffer through its C functions and checks both the return values and the bytes on
// disk. CacheTest gives each of its tests a root and a constructed EventCache; Open attaches it to
// kPath, Put appends and syncs, and Drain reads and removes events until none is left. Tests of
// damaged or headerless files write the bytes before Open. Offsets count from the start of the
// file: events begin at 54, behind the header, so a buffer of 8192 has 8138 bytes for them.
const char kPath[] = "/var/buf/cache";

// ec_ must be constructed whenever a test ends, because TearDown destroys it; a test that reopens
// the file therefore calls cache_destructor and cache_constructor in turn.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_constructor(&ec_); }
  void TearDown() override { cache_destructor(&ec_); }
  fs::path File() const { return root_.Real(kPath); }
  bool Open(long size = 8192, EventCache* ec = nullptr) {
    return cache_open_file(ec ? ec : &ec_, kPath, size, 1) == 1;
  }
  // The append alone leaves the event in memory; the sync writes event and header, so after a true
  // result both can be checked on disk.
  bool Put(const std::string& event, EventCache* ec = nullptr) {
    EventCache* e = ec ? ec : &ec_;
    return cache_append_event_l(e, event.data(), static_cast<long>(event.size())) == 1 &&
           cache_sync(e, 0) == 1;
  }
  std::string HeaderOnDisk() const { return ReadFile(File()).substr(0, CACHE_HDR_SZ); }

  edtest::TempRoot root_;
  EventCache ec_;
};

// A header line is a label of 7 characters, a number right-aligned in 10 and a newline: 18 bytes,
// 54 for three lines. Eleven digits do not fit, so formatting such a size gives 0.
TEST_F(CacheTest, HeaderTextRoundTrips) {
  char text[CACHE_HDR_SZ + 1];
  ASSERT_EQ(cache_format_header(text, 8192, 54, 154), 1);
  EXPECT_STREQ(text, "maxsz:       8192\nhead :         54\ntail :        154\n");
  long m = 0, h = 0, t = 0;
  ASSERT_EQ(cache_parse_header(text, &m, &h, &t), 1);
  EXPECT_EQ(m, 8192);
  EXPECT_EQ(h, 54);
  EXPECT_EQ(t, 154);
  EXPECT_EQ(cache_format_header(text, 10000000000L, 0, 0), 0);
  std::string bad = text;
  bad[12] = 'x';
  EXPECT_EQ(cache_parse_header(bad.c_str(), &m, &h, &t), 0);
}

TEST_F(CacheTest, NewFileWithOneEvent) {
  ASSERT_TRUE(Open(8192));
  EXPECT_EQ(HeaderOnDisk(), Header(8192, 0, 0));
  ASSERT_TRUE(Put(Ev(1, 100)));
  EXPECT_EQ(HeaderOnDisk(), Header(8192, 54, 154));
  EXPECT_EQ(ReadFile(File()).substr(54), Ev(1, 100));
  EXPECT_EQ((fs::status(File()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(cache_free_space(&ec_), 8192 - 54 - 100);
}

TEST_F(CacheTest, SmallSizeIsRaisedToTheMinimum) {
  ASSERT_TRUE(Open(100));
  EXPECT_EQ(cache_max_size(&ec_), MIN_CACHE_SZ);
}

// The new event starts at 8100: 92 bytes fill the file up to 8192 and the other 58 go on at 54, so
// the tail becomes 112. What is free is the gap between tail and head, 8000 - 112 = 7888.
TEST_F(CacheTest, AppendAcrossTheEndWritesTwoPieces) {
  // maxsz 8192, one event of 100 bytes at 8000..8100.
  std::string file = Header(8192, 8000, 8100) + std::string(8000 - 54, '\0') + Ev(1, 100);
  WriteFile(File(), file);
  ASSERT_TRUE(Open(8192));
  std::string ev2 = Ev(2, 150);
  ASSERT_TRUE(Put(ev2));
  std::string disk = ReadFile(File());
  EXPECT_EQ(disk.substr(0, 54), Header(8192, 8000, 112));
  EXPECT_EQ(disk.substr(8100, 92), ev2.substr(0, 92));
  EXPECT_EQ(disk.substr(54, 58), ev2.substr(92));
  EXPECT_EQ(cache_free_space(&ec_), 8000 - 112);
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1, 100), ev2}));
}

// Filling stops at 80 events, with 378 bytes free and the tail at 7814. Forty rounds of one out
// and one in move the head to 54 + 40 * 97 = 3934, while the tail passes the end and lands at
// 3556.
TEST_F(CacheTest, EventsAreReadBackInOrderAcrossTheWrapAfterAReopen) {
  ASSERT_TRUE(Open(8192));
  int next = 1;
  // Fill, then remove and add so that the pending events wrap.
  while (cache_free_space(&ec_) > 400) ASSERT_TRUE(Put(Ev(next++, 97)));
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(cache_step_file(&ec_), 1);
    ASSERT_TRUE(Put(Ev(next++, 97)));
  }
  ASSERT_EQ(cache_sync(&ec_, 0), 1);
  EXPECT_GT(ec_.head, ec_.tail) << "the pending events should wrap";
  // This Drain moves the head in memory only; without a sync the header on disk still points at
  // event 41, so the reopened buffer returns the same events.
  int first = SeqOf(Drain(&ec_).front());
  cache_destructor(&ec_);
  cache_constructor(&ec_);

  ASSERT_TRUE(Open(8192));
  std::vector<std::string> events = Drain(&ec_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(SeqOf(events.front()), first);
  for (size_t i = 0; i < events.size(); i++) EXPECT_EQ(events[i], Ev(first + static_cast<int>(i), 97));
  EXPECT_EQ(SeqOf(events.back()), next - 1);
}

// Sizes vary from 60 to 138 bytes, so one Put may have to drop several old events. Equal head and
// tail mean empty, hence at least one byte stays free. As the size follows from the number, the
// loop can rebuild each survivor.
TEST_F(CacheTest, FullBufferDropsTheOldestWholeEvents) {
  ASSERT_TRUE(Open(8192));
  for (int i = 1; i <= 300; i++) {
    ASSERT_TRUE(Put(Ev(i, 60 + (i % 7) * 13)));
    ASSERT_NE(ec_.head, ec_.tail) << "a full area must not look empty";
    ASSERT_GE(cache_free_space(&ec_), 1);
  }
  std::vector<std::string> events = Drain(&ec_);
  ASSERT_GT(events.size(), 40u);
  int first = SeqOf(events.front());
  for (size_t i = 0; i < events.size(); i++)
    EXPECT_EQ(events[i], Ev(first + static_cast<int>(i), 60 + ((first + i) % 7) * 13));
  EXPECT_EQ(SeqOf(events.back()), 300);
}

TEST_F(CacheTest, AnAreaFilledToTheLastByteIsNotTakenForEmpty) {
  ASSERT_TRUE(Open(8192));
  // 8138 bytes of area: one event of exactly the area minus one byte.
  ASSERT_TRUE(Put(Ev(1, 8137)));
  // The tail is now 54 + 8137 = 8191; one byte more would wrap it to 54, the head, and the full
  // buffer would read as empty.
  EXPECT_FALSE(cache_is_empty(&ec_));
  EXPECT_EQ(cache_free_space(&ec_), 1);
  ASSERT_TRUE(Put(Ev(2, 100)));  // drops event 1
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(2, 100)}));
}

struct SizeCase {
  long maxsz;
  long length;
  int taken;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  qn_test::printFields(os, "maxsz", c.maxsz, "length", c.length, "taken", c.taken);
}

class EventSizeTest : public CacheTest, public ::testing::WithParamInterface<SizeCase> {};

// The event of 50 bytes shows whether a refusal has side effects: the length has to be checked
// before room is made. Accepting 8137 bytes does push it out, so there only the last event is
// compared.
TEST_P(EventSizeTest, LongEventsAreRefusedNotReportedAsTaken) {
  const SizeCase& c = GetParam();
  ASSERT_TRUE(Open(c.maxsz));
  ASSERT_TRUE(Put(Ev(1, 50)));
  std::string event = Ev(2, static_cast<size_t>(c.length));
  EXPECT_EQ(cache_append_event_l(&ec_, event.data(), c.length), c.taken);
  ASSERT_EQ(cache_sync(&ec_, 0), 1);
  std::vector<std::string> events = Drain(&ec_);
  if (c.taken)
    EXPECT_EQ(events.back(), event);
  else
    EXPECT_EQ(events, (std::vector<std::string>{Ev(1, 50)}));  // nothing dropped for a refused event
}

INSTANTIATE_TEST_SUITE_P(Sizes, EventSizeTest,
                         ::testing::Values(SizeCase{65536, 16384, 1}, SizeCase{65536, 16385, 0},
                                           SizeCase{8192, 8139, 0}, SizeCase{8192, 8138, 0},
                                           SizeCase{8192, 8137, 1}),
                         [](const auto& i) {
                           return qn_test::caseName("max", i.param.maxsz, "length", i.param.length);
                         });

// Events without a header are the old format. Conversion puts 54 bytes in front, so the tail is
// 1054, and the size becomes 9246, that is 1054 + 8192, not the 65536 asked for.
TEST_F(CacheTest, OldFormatFileIsConverted) {
  std::string events;
  for (int i = 1; i <= 10; i++) events += Ev(i, 100);
  ASSERT_EQ(events.size(), 1000u);
  WriteFile(File(), events);
  ASSERT_TRUE(Open(65536));
  EXPECT_EQ(ec_.maxsz, 9246);
  EXPECT_EQ(ec_.head, 54);
  EXPECT_EQ(ec_.tail, 1054);
  EXPECT_EQ(ReadFile(File()), Header(9246, 54, 1054) + events);
  EXPECT_FALSE(fs::exists(File().string() + CACHE_SUFFIX_TMP));
  std::vector<std::string> got = Drain(&ec_);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[9], Ev(10, 100));
}

struct DamageCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "bytes", c.bytes);
}

class DamagedFileTest : public CacheTest, public ::testing::WithParamInterface<DamageCase> {};

// Open still succeeds: the old bytes stay unchanged under the .corrupt suffix and a new buffer
// takes the configured 16384, not the size in the damaged header.
TEST_P(DamagedFileTest, IsMovedAsideAndANewBufferStarts) {
  WriteFile(File(), GetParam().bytes);
  ASSERT_TRUE(Open(16384));
  EXPECT_EQ(ReadFile(File().string() + CACHE_SUFFIX_CORRUPT), GetParam().bytes);
  EXPECT_EQ(HeaderOnDisk(), Header(16384, 0, 0));
  EXPECT_TRUE(cache_is_empty(&ec_));
  ASSERT_TRUE(Put(Ev(1)));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1)}));
}

std::string Padded(const std::string& header, size_t size) {
  std::string s = header;
  s.resize(size, 'y');
  return s;
}

// Offsets must be at least 54 and below maxsz, and head and tail are set together. With head 5000
// and tail 100 the events wrap, so the file would have to reach 8192 but ends at 6000. The junk
// needs its length of 11 since it contains NUL bytes, and its literal is split so that \x7f does
// not take in the E as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(DamageCase{"SizeBelowMinimum", Padded(Header(4096, 54, 154), 200)},
                      DamageCase{"SizeAboveMaximum", Padded(Header(9999999999L, 54, 154), 200)},
                      DamageCase{"HeadPastTheEnd", Padded(Header(8192, 8192, 154), 8192)},
                      DamageCase{"TailInTheHeader", Padded(Header(8192, 54, 20), 200)},
                      DamageCase{"HeadWithoutTail", Padded(Header(8192, 54, 0), 200)},
                      DamageCase{"TailBeyondTheFile", Padded(Header(8192, 54, 5000), 300)},
                      DamageCase{"WrapBeyondTheFile", Padded(Header(8192, 5000, 100), 6000)},
                      DamageCase{"GarbledNumber",
                                 "maxsz:       8x92\nhead :         54\ntail :        154\n" + Ev(1)},
                      DamageCase{"CutHeader", "maxsz:       8192\nhead :   "},
                      DamageCase{"BinaryJunk", std::string("\x7f"
                                                           "ELF\x02\x01\x01\0\0\0\x01",
                                                           11)},
                      DamageCase{"TextWithoutEventEnd", "just some text\n"},
                      DamageCase{"EventTooLong", std::string(20000, 'a') + "\x01"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Where the events wrap depends on the size they were written with, so the 8192 in the file stays
// in force.
TEST_F(CacheTest, SizeInTheHeaderWinsOverTheConfiguredOne) {
  ASSERT_TRUE(Open(8192));
  ASSERT_TRUE(Put(Ev(1)));
  cache_destructor(&ec_);
  cache_constructor(&ec_);
  ASSERT_TRUE(Open(65536));
  EXPECT_EQ(cache_max_size(&ec_), 8192);
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1)}));
}

TEST_F(CacheTest, MissingFileIsRestoredFromBak) {
  WriteFile(File().string() + CACHE_SUFFIX_BAK, Header(8192, 54, 154) + Ev(7));
  ASSERT_TRUE(Open(8192));
  EXPECT_FALSE(fs::exists(File().string() + CACHE_SUFFIX_BAK));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(7)}));
}

TEST_F(CacheTest, BakDoesNotReplaceAnExistingFile) {
  WriteFile(File(), Header(8192, 54, 154) + Ev(1));
  WriteFile(File().string() + CACHE_SUFFIX_BAK, Header(8192, 54, 154) + Ev(2));
  ASSERT_TRUE(Open(8192));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1)}));
  EXPECT_TRUE(fs::exists(File().string() + CACHE_SUFFIX_BAK));
}

TEST_F(CacheTest, MissingDirectoriesAreMade) {
  ASSERT_TRUE(Open(8192));
  EXPECT_TRUE(fs::is_directory(File().parent_path()));
}

// The refusal has to work between two buffers of one process. The failed open leaves other usable,
// so it can open the file once ec_ is destroyed.
TEST_F(CacheTest, ASecondOpenOfTheSameFileIsRefused) {
  ASSERT_TRUE(Open(8192));
  EventCache other;
  cache_constructor(&other);
  EXPECT_FALSE(Open(8192, &other));
  EXPECT_FALSE(cache_is_open(&other));
  cache_destructor(&ec_);
  EXPECT_TRUE(Open(8192, &other));
  cache_destructor(&other);
}

// Stepping over the only event sets the head to 0. Truncation removes the header as well, so the
// next Put has to write it anew and starts again at 54.
TEST_F(CacheTest, RemovingTheLastEventEmptiesAndTruncateMakesTheFileEmpty) {
  ASSERT_TRUE(Open(8192));
  ASSERT_TRUE(Put(Ev(1)));
  ASSERT_EQ(cache_step_file(&ec_), 1);
  EXPECT_EQ(ec_.head, 0);
  EXPECT_TRUE(cache_is_empty(&ec_));
  ASSERT_EQ(cache_sync(&ec_, 0), 1);
  ASSERT_EQ(cache_truncate(&ec_), 1);
  EXPECT_EQ(fs::file_size(File()), 0u);
  ASSERT_TRUE(Put(Ev(2)));
  EXPECT_EQ(HeaderOnDisk(), Header(8192, 54, 154));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(2)}));
}

// A stray end mark and NULs stand before the events; unless they are skipped, Drain would return
// extra or longer events. Explicit lengths keep the NULs in the strings.
TEST_F(CacheTest, JunkAtTheHeadIsSkipped) {
  std::string area = std::string("\x01\0\0", 3) + Ev(1) + std::string("\0\0", 2) + Ev(2);
  WriteFile(File(), Header(8192, 54, 54 + static_cast<long>(area.size())) + area);
  ASSERT_TRUE(Open(8192));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1), Ev(2)}));
}

// Event 1 is whole and comes out first. The next read finds no \x01 in the 200 bytes left, moves
// the file aside and leaves an empty buffer that takes events without another open.
TEST_F(CacheTest, PendingBytesWithoutAnEventEndMoveTheFileAside) {
  std::string area = Ev(1) + std::string(200, 'z');
  WriteFile(File(), Header(8192, 54, 54 + static_cast<long>(area.size())) + area);
  ASSERT_TRUE(Open(8192));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1)}));
  EXPECT_TRUE(fs::exists(File().string() + CACHE_SUFFIX_CORRUPT));
  EXPECT_TRUE(cache_is_empty(&ec_));
  ASSERT_TRUE(Put(Ev(2)));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(2)}));
}

// Only 138 bytes are free, so 500 need room, but the junk holds no end of an event to drop. The
// append has to go on in a new file.
TEST_F(CacheTest, DamageFoundWhileMakingRoomStartsANewFileThatTakesTheEvent) {
  WriteFile(File(), Header(8192, 54, 54 + 8000) + std::string(8000, 'z'));
  ASSERT_TRUE(Open(8192));
  ASSERT_TRUE(Put(Ev(1, 500)));
  EXPECT_TRUE(fs::exists(File().string() + CACHE_SUFFIX_CORRUPT));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1, 500)}));
}

// The offsets reach to 254 while the file ends at 204. Event 1 is complete at 54 to 154 and still
// not handed out, as the whole file is given up.
TEST_F(CacheTest, AFileCutShorterThanItsHeaderSaysIsMovedAsideWhenRead) {
  ASSERT_TRUE(Open(8192));
  ASSERT_TRUE(Put(Ev(1)));
  ASSERT_TRUE(Put(Ev(2)));
  ASSERT_EQ(truncate(File().c_str(), 54 + 150), 0);
  EXPECT_EQ(Drain(&ec_), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(File().string() + CACHE_SUFFIX_CORRUPT));
}

TEST_F(CacheTest, AFailedSyncKeepsTheOffsetsAndTheFileReadable) {
  ASSERT_TRUE(Open(8192));
  ASSERT_TRUE(Put(Ev(1)));
  long head = ec_.head, tail = ec_.tail;
  std::string before = ReadFile(File());
  ASSERT_EQ(cache_append_event(&ec_, Ev(2).c_str()), 1);
  // Writes fail and the file cannot be opened again.
  int ro = open(File().c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  // A directory at the path makes a reopen fail, and the read-only descriptor makes writes fail.
  // ro has to be opened before the rename, while the path still names the file.
  fs::rename(File(), File().string() + ".away");
  fs::create_directory(File());
  close(ec_.fd);
  ec_.fd = ro;
  EXPECT_EQ(cache_sync(&ec_, 0), 0);
  // The unwritten event is given up and the offsets keep describing what is on disk; a tail moved
  // too early would cover bytes that were not written.
  EXPECT_EQ(ec_.head, head);
  EXPECT_EQ(ec_.tail, tail);
  EXPECT_EQ(ec_.bytes_to_write, 0);
  EXPECT_EQ(ReadFile(File().string() + ".away"), before);
  fs::remove(File());
  fs::rename(File().string() + ".away", File());
  cache_destructor(&ec_);
  cache_constructor(&ec_);
  ASSERT_TRUE(Open(8192));
  EXPECT_EQ(Drain(&ec_), (std::vector<std::string>{Ev(1)}));
}

// Three events make 900 bytes and a fourth would exceed 1000. Stepping by n removes just what was
// read, and the packet is the caller's to free.
TEST_F(CacheTest, PacketsHoldWholeEventsUpToTheLimit) {
  ASSERT_TRUE(Open(65536));
  for (int i = 1; i <= 5; i++) ASSERT_TRUE(Put(Ev(i, 300)));
  char* packet = nullptr;
  long n = 0;
  ASSERT_EQ(cache_get_curr_packet_l(&ec_, 1000, &packet, &n), 1);
  EXPECT_EQ(std::string(packet, static_cast<size_t>(n)), Ev(1, 300) + Ev(2, 300) + Ev(3, 300));
  free(packet);
  ASSERT_EQ(cache_step_file_s(&ec_, n), 1);
  ASSERT_EQ(cache_get_curr_packet_l(&ec_, 100, &packet, &n), 1);
  EXPECT_EQ(std::string(packet, static_cast<size_t>(n)), Ev(4, 300));  // alone when it does not fit
  free(packet);
  EXPECT_EQ(cache_step_file_s(&ec_, 100000), 0);
}

// The tail at the reopen is 254. The second step brings the head there and the answer turns to
// true, although event 3 is still pending.
TEST_F(CacheTest, TailOnOpenMarksTheEventsThatWereThere) {
  ASSERT_TRUE(Open(8192));
  ASSERT_TRUE(Put(Ev(1)));
  ASSERT_TRUE(Put(Ev(2)));
  cache_destructor(&ec_);
  cache_constructor(&ec_);
  ASSERT_TRUE(Open(8192));
  EXPECT_FALSE(cache_done_with_ev_cached_at_open(&ec_));
  ASSERT_TRUE(Put(Ev(3)));
  ASSERT_EQ(cache_step_file(&ec_), 1);
  EXPECT_FALSE(cache_done_with_ev_cached_at_open(&ec_));
  ASSERT_EQ(cache_step_file(&ec_), 1);
  EXPECT_TRUE(cache_done_with_ev_cached_at_open(&ec_));
  EXPECT_EQ(cache_curr_step_no(&ec_), 2);
}

class ResizeTest : public CacheTest, public ::testing::WithParamInterface<long> {};

// 120 events take 12000 bytes. A buffer of 8192 can keep 81 at most, so the oldest go, while the
// larger one has room for the whole run; both must end in 121 without a gap. Success is 0 here,
// not 1 as for cache_sync.
TEST_P(ResizeTest, KeepsTheNewestEventsInOrder) {
  ASSERT_TRUE(Open(16384));
  for (int i = 1; i <= 120; i++) ASSERT_TRUE(Put(Ev(i)));
  ASSERT_EQ(cache_resize_file(&ec_, GetParam()), 0);
  EXPECT_EQ(cache_max_size(&ec_), GetParam());
  // The first 18 bytes are the size line; the offsets depend on how many events were kept.
  EXPECT_EQ(HeaderOnDisk().substr(0, 18), Header(GetParam(), 0, 0).substr(0, 18));
  EXPECT_FALSE(fs::exists(File().string() + CACHE_SUFFIX_TMP));
  ASSERT_TRUE(Put(Ev(121)));
  std::vector<std::string> events = Drain(&ec_);
  ASSERT_FALSE(events.empty());
  int first = SeqOf(events.front());
  for (size_t i = 0; i < events.size(); i++) EXPECT_EQ(SeqOf(events[i]), first + static_cast<int>(i));
  EXPECT_EQ(SeqOf(events.back()), 121);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeTest, ::testing::Values(8192L, 65536L),
                         [](const ::testing::TestParamInfo<long>& i) {
                           return qn_test::caseName("maxsz", i.param);
                         });

// The step moves the head to 154 but leaves event 1 in the file. A last argument of 1 limits the
// dump to pending events, 0 adds stale ones with pending 0.
TEST_F(CacheTest, DumpWalksPendingAndStaleEvents) {
  ASSERT_TRUE(Open(8192));
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(Put(Ev(i)));
  ASSERT_EQ(cache_step_file(&ec_), 1);
  ASSERT_EQ(cache_sync(&ec_, 0), 1);
  std::vector<std::pair<int, int>> seen;
  auto collect = [](const char* event, int pending, void* arg) {
    static_cast<std::vector<std::pair<int, int>>*>(arg)->emplace_back(SeqOf(event), pending);
    return 1;
  };
  ASSERT_EQ(cache_dump(&ec_, collect, &seen, 1), 1);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 1}, {3, 1}}));
  seen.clear();
  ASSERT_EQ(cache_dump(&ec_, collect, &seen, 0), 1);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 1}}));
  char* info = dump_cache_info_str(&ec_);
  EXPECT_NE(std::string(info).find("head           154\n"), std::string::npos) << info;
  EXPECT_NE(std::string(info).find("persistence    TRUE\n"), std::string::npos) << info;
  vek_free_func(info);
}

// 200 events make 20000 bytes, so the oldest are dropped as in a file. A limit of 250 yields two
// events, and reading a packet removes nothing: Drain starts with the same one.
TEST_F(CacheTest, MemoryBufferKeepsEventsWithoutAFile) {
  ASSERT_EQ(cache_open_file(&ec_, nullptr, 8192, 0), 1);
  EXPECT_TRUE(cache_is_open(&ec_));
  EXPECT_EQ(cache_file_name(&ec_), nullptr);
  for (int i = 1; i <= 200; i++) ASSERT_TRUE(Put(Ev(i)));
  EXPECT_FALSE(fs::exists(File()));
  char* packet = nullptr;
  long n = 0;
  ASSERT_EQ(cache_get_curr_packet_l(&ec_, 250, &packet, &n), 1);
  EXPECT_EQ(n, 200);
  int first = SeqOf(packet);
  free(packet);
  std::vector<std::string> events = Drain(&ec_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(SeqOf(events.front()), first);
  EXPECT_EQ(SeqOf(events.back()), 200);
  EXPECT_GT(first, 1);  // the oldest made room
  EXPECT_TRUE(cache_is_empty(&ec_));
}

// A directory that exists counts as success, a relative path gives -3, and a plain file among the
// parents a negative value.
TEST(SysFileTest, MkdirMakesEveryMissingParent) {
  edtest::TempRoot root;
  std::string dir = (root.path() / "a/b/c").string();
  EXPECT_EQ(sys_mkdir_r(dir.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(sys_mkdir_r(dir.c_str()), 0);
  EXPECT_EQ(sys_mkdir_r("relative"), -3);
  edtest::WriteFile(root.path() / "f", "x");
  EXPECT_LT(sys_mkdir_r((root.path() / "f/g").c_str()), 0);
  EXPECT_STREQ(sys_basename("/x/y/z"), "z");
}

// The current length is accepted and a greater one refused with 0, so the call cannot extend a
// file.
TEST(SysFileTest, TruncateOnlyShortens) {
  edtest::TempRoot root;
  fs::path p = root.path() / "t";
  edtest::WriteFile(p, "12345");
  int fd = sys_open_file(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_truncate(fd, 5), 1);
  EXPECT_EQ(sys_truncate(fd, 9), 0);
  EXPECT_EQ(sys_truncate(fd, 2), 1);
  EXPECT_EQ(sys_get_file_size2(fd), 2);
  sys_close_file(fd);
}

}  // namespace
