// Who reaches moxad's Tarn socket: root and the members of the domain's
// client and administrators groups connect, anybody else is refused by the
// file system; once connected, a client-group member may read and not
// change, an administrator may change. The users are real (uid "nobody"
// with a primary group chosen per case) and the groups are groups this
// machine already has, named in the domain definition: nothing of the
// machine's own user or group files is touched.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_fixture.h"
#include "moxa_cli/RsrcCommand.h"

namespace moxa_cli {
namespace {

using namespace std::chrono_literals;

constexpr char kClass[] = "Fixture.TestThing";
constexpr uid_t kNobody = 65534;
constexpr auto kDeadline = std::chrono::seconds(30);

// Two groups of this machine that "nobody" is not a member of.
std::optional<std::pair<gid_t, gid_t>> twoForeignGroups(std::string* clientName, std::string* adminName) {
  const passwd* pw = ::getpwuid(kNobody);
  std::set<gid_t> nobodys;
  if (pw != nullptr) {
    int n = 64;
    std::vector<gid_t> list(static_cast<std::size_t>(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, list.data(), &n) >= 0)
      nobodys.insert(list.begin(), list.begin() + n);
    nobodys.insert(pw->pw_gid);
  }
  std::vector<std::pair<gid_t, std::string>> found;
  ::setgrent();
  while (const group* g = ::getgrent()) {
    if (g->gr_gid == 0 || g->gr_gid == kNobody || nobodys.count(g->gr_gid) != 0) continue;
    found.emplace_back(g->gr_gid, g->gr_name);
    if (found.size() == 2) break;
  }
  ::endgrent();
  if (found.size() < 2) return std::nullopt;
  *clientName = found[0].second;
  *adminName = found[1].second;
  return std::make_pair(found[0].first, found[1].first);
}

using Result = clitest::CommandResult;

class MoxadAccess : public clitest::TempRootTest {
 protected:
  MoxadAccess() : TempRootTest("qn_cli_access") {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    std::string clientName, adminName;
    const auto groups = twoForeignGroups(&clientName, &adminName);
    if (!groups) GTEST_SKIP() << "this machine has no two groups to lend";
    clientGid_ = groups->first;
    adminGid_ = groups->second;
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    writeFile("var/qn/cfg/domain",
              "version 1\ncluster Alpha\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n"
              "client_group " +
                  clientName + "\nadmin_group " + adminName + "\n");
    writeFile("var/qn/cfg/subsystems", std::string("Fixture.EchoRM auto ") + MOXAD_ECHO_RM + "\n");
    // The other users reach the socket's folder.
    for (const char* dir : {"", "/var", "/var/qn", "/var/qn/cfg"}) ::chmod((root_ + dir).c_str(), 0755);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(MOXAD_PROGRAM, MOXAD_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Ready: root lists the manager's class.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    Result r;
    while (std::chrono::steady_clock::now() < deadline) {
      r = rsrcAs(0, 0, {"ls", "-c", kClass, "Name"});
      if (r.code == 0 && r.out.find("Thing") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(r.code, 0) << "moxad never served " << kClass << ": " << r.out << r.err;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    TempRootTest::TearDown();
  }
  // "moxa rsrc ARGS" run as `uid` with `gid` its only group.
  Result rsrcAs(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
    return clitest::runInChild(
        [uid, gid] { return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0; },
        runRsrc, args);
  }

  pid_t pid_ = -1;
  gid_t clientGid_ = 0;
  gid_t adminGid_ = 0;
};

TEST_F(MoxadAccess, TheSocketIsTheClientGroupsAndNobodyElses) {
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/var/qn/run/moxad/tarn").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, clientGid_);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

struct Case {
  const char* who;
  enum Group { Client, Admin, Neither } group;
  std::vector<std::string> args;
  bool succeeds;
  const char* text;  // in the output (success) or the error output
};

TEST_F(MoxadAccess, EachGroupMayDoWhatItsRoleAllows) {
  const std::vector<std::string> list{"ls", "-c", kClass, "Name"};
  const std::vector<std::string> change{"mk", "-c", kClass, "Name=Made"};
  const Case cases[] = {
      {"a client-group member lists", Case::Client, list, true, "Thing"},
      {"a client-group member is refused a change", Case::Client, change, false,
       "User 65534 is not permitted to run a command that changes state"},
      {"an administrator lists", Case::Admin, list, true, "Thing"},
      {"an administrator changes", Case::Admin, change, true, "Resource of Fixture.TestThing defined"},
      {"a user of neither group cannot connect", Case::Neither, list, false, "ermission denied"},
  };
  for (const Case& c : cases) {
    const gid_t gid = c.group == Case::Client ? clientGid_ : c.group == Case::Admin ? adminGid_ : kNobody;
    const Result r = rsrcAs(kNobody, gid, c.args);
    EXPECT_EQ(r.code == 0, c.succeeds) << c.who << ": exit " << r.code << "\n" << r.out << r.err;
    EXPECT_NE((c.succeeds ? r.out : r.err).find(c.text), std::string::npos) << c.who << ":\n"
                                                                            << r.out << r.err;
  }
}

}  // namespace
}  // namespace moxa_cli
