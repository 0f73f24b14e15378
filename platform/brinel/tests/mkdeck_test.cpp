/*
 * Runs the deck-making tool as a child process and checks its exit status and the file it writes.
 * Each test works in its own temporary directory, gives the tool an output path there, then reads
 * the file back and parses it with the container reader. Exit status 0 means a deck was written, 1
 * a bad command line and 2 an output that could not be written.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ixo_qxt.h"

namespace {

namespace fs = std::filesystem;

class MkDeck : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/brinel_mkdeck_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool with arguments; answers its exit status.
  int run(const std::vector<std::string>& args) {
    // The child sends its stderr to /dev/null and becomes the tool. If exec fails it leaves
    // through _exit with 127, a status no test expects, without running the test program's exit
    // handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      std::string tool = QN_MKDECK;
      argv.push_back(tool.data());
      std::vector<std::string> copy = args;
      // execv takes non-const strings and a null-terminated array, hence the copies.
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  struct Deck {
    ixo_qxt_head_t head{};
    std::string stamp;
    uint32_t level = 0;
  };

  // Checks the container, then collects the stamp and level. A missing section leaves the stamp
  // empty or the level 0.
  Deck parse(const std::string& b) {
    Deck d;
    EXPECT_EQ(ixo_checkWorkitem(b.data(), b.size()), IXO_QXT_OK);
    EXPECT_EQ(ixo_qxt_readHead(b.data(), b.size(), &d.head), IXO_QXT_OK);
    size_t off = 0;
    ixo_qxt_section_t s;
    while (ixo_qxt_nextSection(b.data(), &d.head, &off, &s) == 1) {
      if (s.tag == IXO_QXT_SEC_STAMP) d.stamp.assign(reinterpret_cast<const char*>(s.data), s.length);
      if (s.tag == IXO_QXT_SEC_LEVEL) d.level = ixo_qxt_decU32(s.data, d.head.byteOrder);
    }
    return d;
  }

  fs::path dir_;
};

TEST_F(MkDeck, WritesTheBaseDeck) {
  fs::path out = dir_ / "ZENOR_LOGIC.QXT";
  ASSERT_EQ(run({out.string()}), 0);
  Deck d = parse(read(out));
  EXPECT_EQ(d.head.kind, IXO_QXT_KIND_LOGIC_DECK);
  EXPECT_EQ(d.head.byteOrder, IXO_BYTE_ORDER_LITTLE);
  EXPECT_EQ(d.stamp, "ZENOR_LOGIC");
  EXPECT_EQ(d.level, IXO_QXT_LOGIC_LEVEL_BASE);
  // The temporary name next to the output must be gone after success.
  EXPECT_FALSE(fs::exists(dir_ / "ZENOR_LOGIC.QXT.tmp"));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(MkDeck, WritesTheR3DeckWithAStampAndByteOrder) {
  fs::path out = dir_ / "ZENOR_LOGIC_R3.QXT";
  ASSERT_EQ(run({"--r3", "--stamp", "build 42", "--big-endian", out.string()}), 0);
  Deck d = parse(read(out));
  EXPECT_EQ(d.head.byteOrder, IXO_BYTE_ORDER_BIG);
  EXPECT_EQ(d.stamp, "build 42");
  EXPECT_EQ(d.level, IXO_QXT_LOGIC_LEVEL_R3);
}

TEST_F(MkDeck, ReplacesAnOldDeckWhole) {
  fs::path out = dir_ / "deck";
  // The temporary ofstream closes at the end of the statement, so the old content is in place
  // before the tool starts.
  std::ofstream(out) << std::string(100000, 'x');
  ASSERT_EQ(run({"--r3", out.string()}), 0);
  Deck d = parse(read(out));
  // The file is called "deck", so the default stamp follows the --r3 option and not the file name.
  EXPECT_EQ(d.stamp, "ZENOR_LOGIC_R3");
}

TEST_F(MkDeck, UsageAndWriteErrors) {
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(run({"--bogus", (dir_ / "x").string()}), 1);
  EXPECT_EQ(run({"--stamp"}), 1);
  EXPECT_EQ(run({(dir_ / "a").string(), (dir_ / "b").string()}), 1);
  EXPECT_EQ(run({(dir_ / "missing" / "deck").string()}), 2);
  // Two output paths are refused before the first is created.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

}  // namespace
