/*
 * Opens dump files through openDumpTarget and checks which paths it accepts and which it turns
 * down. An accepted path comes back as a stream that the caller closes; a refused one comes back
 * as a null stream with the reason in refusal. The tests read the target again after a refusal to
 * prove that its content did not change. File system magic numbers are checked separately, without
 * opening anything.
 */
#include "morvane/shell/DumpTarget.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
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

class DumpTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dump_target_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DumpTargetTest, AnOrdinaryFileIsCreatedPrivateOrEmptied) {
  const std::string fresh = dir_ + "/fresh";
  DumpTarget t = openDumpTarget(fresh);
  ASSERT_NE(t.stream, nullptr) << t.refusal;
  std::fputs("new", t.stream);
  std::fclose(t.stream);
  EXPECT_EQ(slurp(fresh), "new");
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask keeps the permission bits alone; owner read and write must be set and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string old = dir_ + "/old";
  { std::ofstream(old) << "a much longer earlier dump"; }
  // The new text is shorter than the old one on purpose: if the file were not emptied first, the
  // tail of the earlier dump would still follow "short".
  t = openDumpTarget(old);
  ASSERT_NE(t.stream, nullptr) << t.refusal;
  std::fputs("short", t.stream);
  std::fclose(t.stream);
  EXPECT_EQ(slurp(old), "short");
}

// Each refused target is left exactly as it was: no write, no truncation.
TEST_F(DumpTargetTest, TargetsThatAreNotOrdinaryFilesAreRefusedUntouched) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/link").c_str()), 0);
  // Opening a FIFO for writing normally blocks until a reader comes, and there is none here, so a
  // plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ + "/folder").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {dir_ + "/link", "symbolic link"},
      {dir_ + "/fifo", "not a regular file"},
      {dir_ + "/folder", "directory"},
      {"/dev/null", "not a regular file"},
      {dir_ + "/no-such-folder/f", "No such file"},
  };
  for (const Case& c : cases) {
    DumpTarget t = openDumpTarget(c.path);
    EXPECT_EQ(t.stream, nullptr) << c.path;
    // A stream that was opened against expectation is still closed, so one failing case does not
    // leak a descriptor into the next.
    if (t.stream != nullptr) std::fclose(t.stream);
    // Only a part of the reason is compared, since the refusal may hold more text around it.
    EXPECT_NE(t.refusal.find(c.why), std::string::npos) << c.path << ": " << t.refusal;
  }
  // The victim is read after the whole loop, because the link case is the one that could have
  // emptied or overwritten it.
  EXPECT_EQ(slurp(victim), "keep");
}

// A process's own name under /proc is a regular, writable file: only the
// check of the opened file's file system refuses it.
TEST_F(DumpTargetTest, AFileOnProcIsRefusedByItsFileSystem) {
  const std::string before = slurp("/proc/self/comm");
  DumpTarget t = openDumpTarget("/proc/self/comm");
  EXPECT_EQ(t.stream, nullptr);
  if (t.stream != nullptr) std::fclose(t.stream);
  EXPECT_EQ(t.refusal, "it is on a proc file system");
  EXPECT_EQ(slurp("/proc/self/comm"), before);
}

// The host's name: refused whatever this process may open there, and the
// refusal comes before any byte is written.
TEST_F(DumpTargetTest, KernelSettingsAreRefused) {
  const std::string before = slurp("/proc/sys/kernel/hostname");
  DumpTarget t = openDumpTarget("/proc/sys/kernel/hostname");
  EXPECT_EQ(t.stream, nullptr);
  if (t.stream != nullptr) std::fclose(t.stream);
  EXPECT_FALSE(t.refusal.empty());
  EXPECT_EQ(slurp("/proc/sys/kernel/hostname"), before);
}

TEST(KernelFileSystemTest, KernelAndDeviceFileSystemsAreNamed) {
  struct Case {
    long type;
    const char* name;
  };
  const Case cases[] = {
      {PROC_SUPER_MAGIC, "proc"},
      {SYSFS_MAGIC, "sysfs"},
      {DEVPTS_SUPER_MAGIC, "devpts"},
      {DEBUGFS_MAGIC, "debugfs"},
      {SECURITYFS_MAGIC, "securityfs"},
      {CGROUP_SUPER_MAGIC, "cgroup"},
      {0x63677270, "cgroup2"},
      // f_type as a signed word: a magic number with its top bit set.
      {static_cast<long>(static_cast<int>(0xf97cff8cu)), "selinuxfs"},
  };
  // The selinuxfs entry passes through int, so on a 64-bit long it is sign-extended to a negative
  // value; the lookup has to match that form as well.
  for (const Case& c : cases) {
    const char* name = kernelFileSystemName(c.type);
    ASSERT_NE(name, nullptr) << std::hex << c.type;
    EXPECT_STREQ(name, c.name);
  }
  // Null means that the type is not on the refused list, which is what ordinary disk file systems
  // and tmpfs must give.
  for (long ordinary : {static_cast<long>(TMPFS_MAGIC), static_cast<long>(EXT4_SUPER_MAGIC),
                        static_cast<long>(XFS_SUPER_MAGIC), static_cast<long>(BTRFS_SUPER_MAGIC)})
    EXPECT_EQ(kernelFileSystemName(ordinary), nullptr) << std::hex << ordinary;
}

}  // namespace
