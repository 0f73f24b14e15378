/*
 * Checks the allocation wrappers at their edges: requests for nothing, a reallocation to zero, an
 * impossible size, and the swap of the lock they use. The tracking tests then allocate through the
 * dbg calls, each with a made-up file and line, and read back what the dump writes to a file in a
 * temporary directory or to standard error. Both locks are process-wide settings, so a test takes
 * its lock out again before destroying it.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ed_mem.h"
#include "ed_threads.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EdMemTest, PlainWrappersRefuseEmptyRequests) {
  EXPECT_EQ(nullptr, doMalloc(0));
  EXPECT_EQ(nullptr, doCalloc(0, 4));
  EXPECT_EQ(nullptr, doCalloc(4, 0));
  EXPECT_EQ(nullptr, doStrdup(nullptr));
  EXPECT_EQ(nullptr, doRealloc(nullptr, 8));
  doFree(nullptr);
}

TEST(EdMemTest, ReallocToZeroKeepsTheBlock) {
  char* block = static_cast<char*>(doMalloc(16));
  ASSERT_NE(nullptr, block);
  // Byte 15 is the last of the 16, so it shows that the refused call left the block alone and that
  // growing to 32 copied up to the old end.
  block[15] = 'x';
  EXPECT_EQ(nullptr, doRealloc(block, 0));
  EXPECT_EQ('x', block[15]);  // still ours
  block = static_cast<char*>(doRealloc(block, 32));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ('x', block[15]);
  doFree(block);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ED_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ED_SANITIZED 1
#endif
#endif

TEST(EdMemTest, FailureKeepsErrnoVisible) {
#ifdef ED_SANITIZED
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
#endif
  // Cleared first so that ENOMEM can only come from the refused request.
  errno = 0;
  EXPECT_EQ(nullptr, doMalloc(SIZE_MAX / 2));
  EXPECT_EQ(ENOMEM, errno);
}

TEST(EdMemTest, MemoryLockIsInstalledOnce) {
  EdLock* first = createLock("memory");
  EdLock* second = createLock("memory 2");
  initMemoryHandler(first);
  initMemoryHandler(second);  // ignored
  void* p = doMalloc(8);
  ASSERT_NE(nullptr, p);
  doFree(p);
  freeMemoryHandler();
  initMemoryHandler(second);
  p = doStrdup("abc");
  EXPECT_STREQ("abc", static_cast<char*>(p));
  doFree(p);
  // The handler is removed before the locks go, so no later allocation can take a destroyed one.
  freeMemoryHandler();
  destroyLock(first);
  destroyLock(second);
}

class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ed_mem_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Unset before the lock is destroyed, as the dbg calls would otherwise go on using freed
    // memory.
    _set_mem_tracking_lock(nullptr);
    if (lock_) destroyLock(lock_);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  std::string dir_;
  EdLock* lock_ = nullptr;
};

TEST_F(TrackingTest, WithoutTrackingLockNothingIsRecordedOrWritten) {
  // With no tracking lock set, the block gets no record and the dump does not even create its
  // file; dbgFree must still accept the block.
  void* p = dbgMalloc("x.c", 10, 32);
  std::string path = dir_ + "/dump";
  _dump_mem_list(path.c_str());
  EXPECT_NE(0, access(path.c_str(), F_OK));
  dbgFree("x.c", 11, p);
}

TEST_F(TrackingTest, RecordsSizesAndDumpsNewestFirst) {
  lock_ = createLock("tracking");
  _set_mem_tracking_lock(lock_);
  void* a = dbgMalloc("a.c", 1, 10);
  void* b = dbgCalloc("b.c", 2, 3, 4);
  char* c = dbgStrdup("c.c", 3, "abcd");
  void* d = dbgMalloc("d.c", 4, 100);
  d = dbgRealloc("e.c", 5, d, 200);
  dbgFree("a.c", 6, a);
  std::string path = dir_ + "/dump";
  _dump_mem_list(path.c_str());
  std::string text = ReadFile(path);
  EXPECT_EQ(0u, text.find("all.time mem. ptr  bytes line  file\n")) << text;
  size_t e = text.find(" 00005 e.c\n");
  size_t cpos = text.find(" 00003 c.c\n");
  size_t bpos = text.find(" 00002 b.c\n");
  ASSERT_NE(std::string::npos, e) << text;
  ASSERT_NE(std::string::npos, cpos);
  ASSERT_NE(std::string::npos, bpos);
  EXPECT_LT(e, cpos);
  EXPECT_LT(cpos, bpos);
  EXPECT_EQ(std::string::npos, text.find("a.c"));
  EXPECT_EQ(std::string::npos, text.find("d.c"));
  EXPECT_NE(std::string::npos, text.find("   200 00005 e.c"));
  EXPECT_NE(std::string::npos, text.find("     4 00003 c.c"));
  EXPECT_NE(std::string::npos, text.find("    12 00002 b.c"));
  // Blocks still held: 200 from the realloc, 3 * 4 = 12 from the calloc and 4 for the text without
  // its terminator; a was freed and does not count.
  EXPECT_NE(std::string::npos, text.find("\n216 bytes leaked\n\n"));
  EXPECT_NE(std::string::npos, text.find("file = file where the memory has been allocated\n"));
  dbgFree("x", 0, b);
  dbgFree("x", 0, c);
  dbgFree("x", 0, d);
  _rmv_mem_list();
}

TEST_F(TrackingTest, UnopenablePathGoesToStandardError) {
  lock_ = createLock("tracking");
  _set_mem_tracking_lock(lock_);
  void* a = dbgMalloc("a.c", 7, 10);
  testing::internal::CaptureStderr();
  _dump_mem_list((dir_ + "/missing/dir/dump").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("10 bytes leaked"));
  EXPECT_GE(fprintf(stderr, "%s", ""), 0);  // stream still open
  dbgFree("a.c", 8, a);
}

TEST(EdMemDeathTest, FatalMemoryErrorExitsWithOne) {
  EXPECT_EXIT(fatal_memory_error(), ::testing::ExitedWithCode(1),
              "Memory allocation failure, exiting\\.\\.\\.");
}

}  // namespace
