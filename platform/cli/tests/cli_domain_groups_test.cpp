// "moxa domain create" and the domain's two groups: those the machine knows
// are named, the others made with "groupadd --system NAME", an error when
// one cannot be made (nothing is written then). Each command runs in a child
// with a mount namespace of its own, where a copy of the group file is
// mounted over /etc/group and PATH holds only a fake groupadd that appends
// to that copy: the machine's own group file is never touched.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_test_fixture.h"
#include "moxa_cli/DomainCommand.h"

namespace moxa_cli {
namespace {

using clitest::CommandResult;

// Adds the group it is asked for to the group file with a gid of its own
// (qnclient 4201, anything else 4202) and logs its arguments; or, with
// FAKE_GROUPADD_FAIL set, ends with that code.
constexpr char kFakeGroupAdd[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$FAKE_GROUPADD_LOG\"\n"
    "if [ -n \"$FAKE_GROUPADD_FAIL\" ]; then echo \"groupadd: refused\" >&2; exit \"$FAKE_GROUPADD_FAIL\"; "
    "fi\n"
    "case \"$2\" in qnclient) gid=4201 ;; *) gid=4202 ;; esac\n"
    "echo \"$2:x:$gid:\" >> /etc/group\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DomainGroupsTest : public clitest::TempRootTest {
 protected:
  DomainGroupsTest() : TempRootTest("qn-cli-groups") {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::copy_file("/etc/group", root_ + "/group");
    writeFile("fakebin/groupadd", kFakeGroupAdd);
    ASSERT_EQ(::chmod((root_ + "/fakebin/groupadd").c_str(), 0755), 0);
  }

  // "moxa domain ARGS" in a child with its own /etc/group and the fake
  // groupadd alone on PATH; `fail` non-zero: the fake ends with it.
  CommandResult domain(const std::vector<std::string>& args, int fail = 0) {
    return clitest::runInChild(
        [&] {
          // Nothing runs unless the group file seen is the copy.
          if (::unshare(CLONE_NEWNS) != 0 ||
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount((root_ + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return false;
          ::setenv("PATH", (root_ + "/fakebin").c_str(), 1);
          ::setenv("FAKE_GROUPADD_LOG", (root_ + "/groupadd.log").c_str(), 1);
          if (fail != 0) ::setenv("FAKE_GROUPADD_FAIL", std::to_string(fail).c_str(), 1);
          return true;
        },
        runDomain, args);
  }
  std::vector<std::string> create(std::vector<std::string> extra) {
    std::vector<std::string> args{"create", "grp", "n1=127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string definition() { return readFile(root_ + "/var/qn/cfg/domain"); }
  std::string calls() { return readFile(root_ + "/groupadd.log"); }
};

TEST_F(DomainGroupsTest, MissingGroupsAreMadeAndSaid) {
  const CommandResult r = domain(create({"--make-groups"}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(calls(), "--system qnclient\n--system qnadmin\n");
  EXPECT_NE(r.out.find("Group qnclient made (groupadd --system qnclient): gid 4201.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Group qnadmin made (groupadd --system qnadmin): gid 4202.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Domain grp created with 1 node."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Members of the group qnadmin are root on every node of the domain: the applications "
                       "they define run as any user they name, root included. Grant it as you would grant "
                       "root.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile("/etc/group").find("qnclient:"), std::string::npos)
      << "the machine's group file changed";
}

TEST_F(DomainGroupsTest, GroupsTheMachineKnowsAreNamedNotMade) {
  const CommandResult r =
      domain(create({"--make-groups", "--client-group", "daemon", "--admin-group", "bin"}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(calls(), "");
  EXPECT_NE(r.out.find("Group daemon exists (gid 1).\nGroup bin exists (gid 2).\n"), std::string::npos)
      << r.out;
  EXPECT_NE(definition().find("client_group daemon\nadmin_group bin\n"), std::string::npos) << definition();
}

TEST_F(DomainGroupsTest, AGroupThatCannotBeMadeStopsBeforeAnythingIsWritten) {
  const CommandResult r = domain(create({"--make-groups"}), 9);
  EXPECT_EQ(r.code, static_cast<int>(DomainExit::NoGroups)) << r.out << r.err;
  EXPECT_NE(r.err.find("groupadd: refused\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("moxa domain: cannot make the group qnclient (groupadd --system qnclient): groupadd "
                       "ended with exit code 9"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(calls(), "--system qnclient\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/qn/cfg/domain"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/qn/cfg/ssl/ca.pem"));
}

// A node kept under another root than the machine's (a node simulated
// here, a tree to copy elsewhere) leaves the machine's groups alone unless
// asked; --no-groups always does.
TEST_F(DomainGroupsTest, UnderAnotherRootTheGroupsAreLeftAloneAndSaid) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--no-groups"}}) {
    std::filesystem::remove_all(root_ + "/var");
    const CommandResult r = domain(create(extra));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(calls(), "");
    EXPECT_NE(r.out.find("Groups qnclient and qnadmin not made ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"groupadd --system NAME\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Members of the group qnadmin are root on every node"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace moxa_cli
