// The one rule every daemon's named dump follows. The recovery daemon's
// shell tests hold its older cases (kernel settings, a plain link, a
// folder); these are the cases a user other than the daemon's may set up.
#include "qn/dump_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SharedDumpTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_dump_target_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// An existing file of ours is emptied and made private like a new one.
TEST_F(SharedDumpTargetTest, OwnFileIsEmptiedAndMadePrivate) {
  const std::string own = dir_ + "/own";
  { std::ofstream(own) << "an earlier and longer dump"; }
  ASSERT_EQ(::chmod(own.c_str(), 0644), 0);
  qn::DumpTarget t = qn::openDumpTarget(own);
  ASSERT_NE(t.stream, nullptr) << t.refusal;
  std::fputs("now", t.stream);
  std::fclose(t.stream);
  EXPECT_EQ(slurp(own), "now");
  EXPECT_EQ(modeOf(own), 0600u);
}

// What another user can put in the dump's place: each is refused, with its
// reason, and left exactly as it was (content and mode).
TEST_F(SharedDumpTargetTest, NamesSetUpByOthersAreRefusedUntouched) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // A second name of a file of ours, where the first is not the one given.
  ASSERT_EQ(::link(victim.c_str(), (dir_ + "/hardlink").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/link").c_str()), 0);
  // A link to nowhere: no file may be created at its target either.
  ASSERT_EQ(::symlink((dir_ + "/made-through-link").c_str(), (dir_ + "/dangling").c_str()), 0);
  // A FIFO with a reader opens for writing: it must still be refused.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string theirs = dir_ + "/theirs";
  { std::ofstream(theirs) << "theirs"; }
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases = {
      {dir_ + "/hardlink", "hard links"},
      {dir_ + "/link", "symbolic link"},
      {dir_ + "/dangling", "symbolic link"},
      {fifo, "not a regular file"},
      {"", "No such file"},
  };
  if (root) cases.push_back({theirs, "another user (uid 65534)"});
  for (const Case& c : cases) {
    qn::DumpTarget t = qn::openDumpTarget(c.path);
    EXPECT_EQ(t.stream, nullptr) << c.path;
    if (t.stream != nullptr) std::fclose(t.stream);
    EXPECT_NE(t.refusal.find(c.why), std::string::npos) << c.path << ": " << t.refusal;
  }
  ::close(reader);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_EQ(slurp(theirs), "theirs");
  EXPECT_FALSE(fs::exists(dir_ + "/made-through-link"));
}

// A device attribute is a regular file of root's: only its file system
// tells it from an ordinary one. Neither its value nor its mode changes.
TEST_F(SharedDumpTargetTest, ASysfsAttributeIsRefusedByItsFileSystem) {
  const std::string attr = "/sys/class/net/lo/mtu";
  if (!fs::exists(attr)) GTEST_SKIP() << "no " << attr;
  const std::string value = slurp(attr);
  const mode_t mode = modeOf(attr);
  qn::DumpTarget t = qn::openDumpTarget(attr);
  EXPECT_EQ(t.stream, nullptr);
  if (t.stream != nullptr) std::fclose(t.stream);
  if (::geteuid() == 0) {
    EXPECT_EQ(t.refusal, "it is on a sysfs file system");
  }
  EXPECT_FALSE(t.refusal.empty());
  EXPECT_EQ(slurp(attr), value);
  EXPECT_EQ(modeOf(attr), mode);
}

TEST_F(SharedDumpTargetTest, AProcFileOfOursIsRefusedByItsFileSystem) {
  const std::string before = slurp("/proc/self/comm");
  qn::DumpTarget t = qn::openDumpTarget("/proc/self/comm");
  EXPECT_EQ(t.stream, nullptr);
  if (t.stream != nullptr) std::fclose(t.stream);
  EXPECT_EQ(t.refusal, "it is on a proc file system");
  EXPECT_EQ(slurp("/proc/self/comm"), before);
}

}  // namespace
