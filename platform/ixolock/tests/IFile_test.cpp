/*
 * Checks IFile's buffered reading and writing against real files in a temporary folder made for
 * each test. Most writing tests open an IFile, write items, close it, and then read the file back
 * through a separate stream. Others bind a stream that belongs to the caller, or provoke errors
 * and check the return value and errno. Since output waits in a memory block, several tests depend
 * on what has or has not reached the file before the close.
 */
#include "IFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class IFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ixofile-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and dir_ is set only
    // after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Reads through its own stream, so it sees only bytes that have left the IFile's buffer. A file
  // that cannot be opened also gives an empty string.
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(IFileTest, DefaultObjectHasTheDocumentedFields) {
  IFile f;
  EXPECT_EQ(f.getBlockLength(), 1024u);
  EXPECT_EQ(f.getPath(), nullptr);
  EXPECT_EQ(f.getFile(), nullptr);
  EXPECT_EQ(f.getReadPosition(), 0);
  EXPECT_EQ(f.getWritePosition(), 0);
  EXPECT_EQ(f.getMode(), 0);
  EXPECT_FALSE(f.isEof());
  EXPECT_EQ(f.getMemBlock().data, nullptr);
  EXPECT_EQ(f.getMemBlock().used, 0u);
  EXPECT_EQ(f.getMemBlock().size, 0u);
}

TEST_F(IFileTest, WritesThroughToTheFileOnClose) {
  const std::string p = path("dump");
  IFile* f = IFile::fopen(p.c_str(), "w", nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->getPath(), p.c_str());
  const char line[] = "List pending mutexes:\n";
  // The result counts items, not bytes: the whole line is one item, and the four bytes below are
  // two items of two. The terminating NUL is left out.
  EXPECT_EQ(IFile::fwrite(line, sizeof line - 1, 1, f), 1u);
  EXPECT_EQ(IFile::fwrite("abcd", 2, 2, f), 2u);
  // Still in the block: the file is written when the block is flushed.
  EXPECT_EQ(contents(p), "");
  EXPECT_EQ(IFile::fclose(f), 0);
  EXPECT_EQ(contents(p), "List pending mutexes:\nabcd");
}

// The sizes sit just below, at and just above the default block length of 1024, with 5000 spanning
// several blocks.
class IFileSizes : public IFileTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(IFileSizes, EveryByteArrivesInOrder) {
  const std::string p = path("data");
  std::string expect;
  for (std::size_t i = 0; i < GetParam(); ++i) expect += static_cast<char>('a' + i % 26);
  IFile* f = IFile::fopen(p.c_str(), "wb", nullptr);
  ASSERT_NE(f, nullptr);
  // Small pieces and one piece larger than a block, across block edges.
  std::size_t at = 0;
  // Pieces alternate between 7 and 1500 bytes. For 5000 bytes that is 7, 1500, 7, 1500, 7, 1500, 7
  // and a last piece of 472.
  for (std::size_t piece = 7; at < expect.size(); piece = piece == 7 ? 1500 : 7) {
    const std::size_t n = std::min(piece, expect.size() - at);
    ASSERT_EQ(IFile::fwrite(expect.data() + at, 1, static_cast<unsigned>(n), f), n);
    at += n;
  }
  EXPECT_EQ(f->getWritePosition(), static_cast<long>(expect.size()));
  EXPECT_EQ(IFile::fclose(f), 0);
  EXPECT_EQ(contents(p), expect);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IFileSizes, ::testing::Values(1, 1023, 1024, 1025, 5000));

TEST_F(IFileTest, BoundStreamIsWrittenAndLeftOpenForItsOwner) {
  const std::string p = path("stdout-like");
  std::FILE* stream = std::fopen(p.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  IFile f;
  // The stream still belongs to the test, which has to close it itself after IFile::fclose.
  f.setFile(stream);
  EXPECT_EQ(IFile::fwrite("via ifile\n", 10, 1, &f), 1u);
  EXPECT_EQ(IFile::fclose(&f), 0);
  // fclose flushed the stream and did not close it.
  EXPECT_EQ(contents(p), "via ifile\n");
  EXPECT_GE(std::fputs("owner still writes\n", stream), 0);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(contents(p), "via ifile\nowner still writes\n");
  // The closed object no longer writes.
  errno = 0;
  EXPECT_EQ(IFile::fwrite("x", 1, 1, &f), 0u);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(IFileTest, UnboundObjectRefusesToWrite) {
  IFile f;
  // Cleared first so that the EBADF below can only come from this write.
  errno = 0;
  EXPECT_EQ(IFile::fwrite("x", 1, 1, &f), 0u);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(IFile::fwrite("x", 1, 1, nullptr), 0u);
  EXPECT_EQ(IFile::fclose(nullptr), EOF);
}

TEST_F(IFileTest, ReadsBackWhatWasWritten) {
  const std::string p = path("snapshot");
  IFile* w = IFile::fopen(p.c_str(), "wb", nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(IFile::fwrite("0123456789", 5, 2, w), 2u);
  ASSERT_EQ(IFile::fclose(w), 0);

  IFile* r = IFile::fopen(p.c_str(), "rb", nullptr);
  ASSERT_NE(r, nullptr);
  char buf[8] = {};
  EXPECT_EQ(IFile::fread(buf, 4, 2, r), 2u);
  EXPECT_EQ(std::string(buf, 8), "01234567");
  EXPECT_EQ(IFile::feof(r), 0);
  // Two of the ten bytes are left, less than one item of four, so the count is 0 and end of file
  // is set. The read position is expected to stay at 8, after the last whole item.
  EXPECT_EQ(IFile::fread(buf, 4, 2, r), 0u);
  EXPECT_EQ(IFile::feof(r), 1);
  EXPECT_EQ(r->getReadPosition(), 8);
  // Opened for reading only.
  EXPECT_EQ(IFile::fwrite("x", 1, 1, r), 0u);
  EXPECT_EQ(IFile::fclose(r), 0);
}

TEST_F(IFileTest, LostOutputIsReportedByClose) {
  // Linux lets this device be opened but fails each write with ENOSPC, so the loss shows only when
  // the block is flushed.
  IFile* f = IFile::fopen("/dev/full", "w", nullptr);
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(IFile::fwrite("abc", 3, 1, f), 1u);  // buffered, not yet written
  EXPECT_EQ(IFile::fclose(f), EOF);
}

TEST_F(IFileTest, DescriptorIsNotInheritedByChildren) {
  IFile* f = IFile::fopen(path("x").c_str(), "w", nullptr);
  ASSERT_NE(f, nullptr);
  // The flag is read from the descriptor itself; with it set, the descriptor closes when a child
  // calls exec.
  const int flags = fcntl(fileno(f->getFile()), F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  IFile::fclose(f);
}

// One failing open: the arguments to pass and the errno expected. The name also becomes the test's
// suffix, so it must be unique and alphanumeric.
struct OpenFailure {
  const char* name;
  const char* file;  // relative to the test folder, or null
  const char* mode;
  int err;
};

// Found by GoogleTest through argument-dependent lookup; it shows the case name in messages
// instead of raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class IFileOpenFailure : public IFileTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(IFileOpenFailure, AnswersNullWithErrno) {
  const OpenFailure& c = GetParam();
  // Kept in a local so that the pointer from c_str() is still valid during the open; a null file
  // is passed on as a null path.
  const std::string p = c.file ? path(c.file) : std::string();
  errno = 0;
  EXPECT_EQ(IFile::fopen(c.file ? p.c_str() : nullptr, c.mode, nullptr), nullptr);
  EXPECT_EQ(errno, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, IFileOpenFailure,
                         ::testing::Values(OpenFailure{"MissingFolder", "no/such/file", "w", ENOENT},
                                           OpenFailure{"MissingFileForReading", "absent", "r", ENOENT},
                                           OpenFailure{"NullPath", nullptr, "w", EINVAL},
                                           OpenFailure{"NullMode", "f", nullptr, EINVAL},
                                           OpenFailure{"EmptyMode", "f", "", EINVAL},
                                           OpenFailure{"UnknownMode", "f", "x", EINVAL},
                                           OpenFailure{"DoubledFlag", "f", "wbb", EINVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
