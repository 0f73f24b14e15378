// "moxa domain status" and "domain stop" run by a user who may not look:
// they say that permission is missing (exit 10) instead of reporting a
// moxad that does not answer or does not run.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_test_fixture.h"
#include "moxa_cli/DomainCommand.h"

namespace moxa_cli {
namespace {

// The customary uid of "nobody"; domainAs() uses the same number as the group id.
constexpr uid_t kNobody = 65534;

using Result = clitest::CommandResult;

// Runs "moxa domain ARGS" in a child process as `uid`.
Result domainAs(uid_t uid, const std::vector<std::string>& args) {
  // The group is changed first, since after setuid() the process no longer has the privilege to
  // change it. When `uid` is already the effective user, nothing is switched.
  return clitest::runInChild(
      [uid] { return uid == ::geteuid() || (::setgid(uid) == 0 && ::setuid(uid) == 0); }, runDomain, args);
}

class DomainPermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves before root_ is set, yet TearDown() still runs, hence its checks for unset
    // members.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    char tmpl[] = "/tmp/qn-cli-perm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // mkdtemp makes the folder with mode 0700. Opened up, it lets the other user reach the socket,
    // so that the refusal comes from the socket itself.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ::setenv("QN_ROOT", root_.c_str(), 1);
    const Result made = domainAs(0, {"create", "perm", "n1=127.0.0.1:17311", "n2=127.0.0.1:17312",
                                     "--root-of", "n2=" + root_ + "/n2"});
    ASSERT_EQ(made.code, 0) << made.err;
    std::filesystem::create_directories(root_ + "/var/qn/run/moxad");
    // The modes are set explicitly so that the result does not depend on the umask or on what the
    // create command chose.
    for (const char* dir : {"/var", "/var/qn", "/var/qn/run", "/var/qn/run/moxad", "/var/qn/cfg"}) {
      ::chmod((root_ + dir).c_str(), 0755);
    }
    // moxad's control socket, root's only.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root_ + "/var/qn/run/moxad/control";
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    // Connecting to a Unix socket needs write permission on its file, which 0600 leaves to the
    // owner. The file exists only after bind().
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // A process that passes for this root's moxad.
    const std::string env = "QN_ROOT=" + root_;
    // The program is /bin/sleep for 60 seconds, but its argument zero says moxad and its
    // environment holds just this root's QN_ROOT.
    char* const argv[] = {const_cast<char*>("moxad"), const_cast<char*>("60"), nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
    std::ofstream(root_ + kMoxadPidPath) << moxad_ << "\n";
  }
  void TearDown() override {
    // Until waitpid() reaps it, the child's pid stays taken even if a stop has already ended it,
    // so the kill cannot hit another process.
    if (moxad_ > 0) {
      ::kill(moxad_, SIGKILL);
      ::waitpid(moxad_, nullptr, 0);
    }
    if (listener_ >= 0) ::close(listener_);
    ::unsetenv("QN_ROOT");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string root_;
  int listener_ = -1;
  pid_t moxad_ = 0;
};

TEST_F(DomainPermissionTest, StatusSaysPermissionIsMissing) {
  Result r = domainAs(kNobody, {"status"});
  EXPECT_EQ(r.code, static_cast<int>(DomainExit::NotPermitted)) << r.out << r.err;
  EXPECT_EQ(r.out.find("no answer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not permitted"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  // Root sees the same domain answer.
  r = domainAs(0, {"status", "--json"});
  // The same fixture answers root, so the refusal above is due to the user and not to a dead
  // socket.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"local\":true,\"answers\":true"), std::string::npos) << r.out;
}

// The refused stop comes first, because root's stop ends the process that both need to find.
TEST_F(DomainPermissionTest, StopSaysPermissionIsMissing) {
  Result r = domainAs(kNobody, {"stop"});
  EXPECT_EQ(r.code, static_cast<int>(DomainExit::NotPermitted)) << r.err;
  EXPECT_EQ(r.err.find("not running"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(::kill(moxad_, 0), 0) << "the other user's stop must leave moxad running";
  // Root stops it.
  r = domainAs(0, {"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace moxa_cli
