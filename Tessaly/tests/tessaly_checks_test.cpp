// The command check as a named user, the user lookup, the cleanup node
// list trimming and the class tokens of commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <moxa_rmf/RMErrors.h>

#include "tessaly_fixture.h"

namespace {

using namespace tessaly_test;

// Runs tables of inputs through four helpers: the check that a command may run as a given user,
// the lookup of a user by name, the trimming of a cleanup node list and the replacing of class
// tokens in a command. The tests do not depend on one another. Refusals that throw are caught,
// mapped to an error object and told apart by its numbers.
class TessalyChecks : public TessalyFixture {
 protected:
  std::string script(const char* name, mode_t mode) {
    const std::string p = root_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    // The mode is set apart from the creation because the umask would otherwise cut bits from it.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
};

TEST_F(TessalyChecks, CommandsAreCheckedOnTheirProgramPathAsTheUser) {
  ::chmod(root_.c_str(), 0755);  // the folder is searchable for everyone
  UserInfo root;
  ApplicationRccp::getUserInfo("root", &root);
  const std::string open = script("open.sh", 0755);
  const std::string mine = script("mine.sh", 0700);
  // The program path ends at the first blank, so arguments do no harm, but a leading blank, a
  // relative name, a missing file and a folder are refused even for root. mine.sh has mode 0700,
  // which shuts out nobody.
  struct Case {
    std::string command;
    bool asRoot, asNobody;
  } cases[] = {
      {open, true, true},         {open + " start --now", true, true}, {mine, true, false},
      {" " + open, false, false}, {"open.sh", false, false},           {root_ + "/missing.sh", false, false},
      {root_, false, false},  // a folder is no program
  };
  // Only root may act as another user, so without it the nobody column is left out.
  const bool canSwitch = ::geteuid() == 0;
  UserInfo nobody;
  ApplicationRccp::getUserInfo("nobody", &nobody);
  // Another thread watches the process's ids while the checks run.
  std::atomic<bool> stop{false};
  // Set once the watcher sees a changed id: the check must answer for nobody without moving the
  // ids of the whole process, even briefly, since other threads would run under them.
  std::atomic<bool> idsMoved{false};
  const uid_t uid0 = ::geteuid(), ruid0 = ::getuid();
  const gid_t gid0 = ::getegid();
  std::thread watcher([&] {
    while (!stop.load())
      if (::geteuid() != uid0 || ::getuid() != ruid0 || ::getegid() != gid0) idsMoved = true;
  });
  // The rounds repeat so that the sampling watcher has more chances to catch a short switch.
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(ApplicationRccp::checkCommand(c.command.c_str(), "root", &root, "StartCommand", false, false),
                c.asRoot)
          << c.command;
      if (canSwitch) {
        EXPECT_EQ(
            ApplicationRccp::checkCommand(c.command.c_str(), "nobody", &nobody, "StartCommand", false, false),
            c.asNobody)
            << c.command;
      }
    }
  }
  // The watcher loops until this is set, so it has to come before the join.
  stop = true;
  watcher.join();
  EXPECT_FALSE(idsMoved.load());
  // The quick check only looks for the program.
  EXPECT_TRUE(ApplicationRccp::checkCommand(mine.c_str(), "nobody", &nobody, "x", true, false));
  try {
    // With the last argument true a refusal throws and names the attribute; with false, as above,
    // it is only returned.
    ApplicationRccp::checkCommand("rel", "root", &root, "MonitorCommand", false, true);
    FAIL();
  } catch (const std::exception& ex) {
    cu_error_t* e = moxa_rmf::RMMapExceptionToError(ex);
    EXPECT_EQ(e->cu_error_id, kErrIdCommand);
    EXPECT_NE(textOfError(e).find("attribute MonitorCommand"), std::string::npos);
    cu_rel_error_1(e);
  }
}

TEST_F(TessalyChecks, UnknownAndEmptyUserNamesAreRefused) {
  UserInfo u;
  // An empty name gets the same error as an unknown one.
  for (const char* name : {"", "no-such-user-here"}) {
    try {
      ApplicationRccp::getUserInfo(name, &u);
      FAIL() << name;
    } catch (const std::exception& ex) {
      cu_error_t* e = moxa_rmf::RMMapExceptionToError(ex);
      EXPECT_EQ(e->cu_msg_num, kMsgBadUser);
      EXPECT_EQ(e->cu_error_id, kErrIdCommand);
      cu_rel_error_1(e);
    }
  }
  ApplicationRccp::getUserInfo("nobody", &u);
  EXPECT_EQ(u.uid, 65534u);
}

TEST_F(TessalyChecks, TrimCleanupNodeListTable) {
  // The result tells whether trimming changes the list. Entries that fit none of the nodes go, as
  // "" and "delta" do in the first row, but a list trimmed to nothing keeps one empty entry, so
  // {"delta"} becomes {""}. With no nodes nothing is trimmed. With doNotUpdate the list stays as
  // it was and only the result reports the need.
  struct Case {
    std::vector<std::string> list;
    std::vector<std::uint64_t> nodes;
    bool fixed, doNotUpdate;
    std::vector<std::string> after;
    bool result;
  } cases[] = {
      {{"alp", "", "delta"}, {kNode1, kNode2}, false, false, {"alp"}, true},
      {{"", ""}, {kNode1}, false, false, {""}, true},
      {{""}, {kNode1}, false, false, {""}, false},
      {{"delta"}, {kNode1}, false, false, {""}, true},
      {{"alpha", "beta"}, {kNode1, kNode2}, false, false, {"alpha", "beta"}, false},
      {{"gamma"}, {kNode1}, true, false, {"gamma"}, false},  // fixed, updating: untouched
      {{"gamma", "alpha"}, {kNode1}, true, true, {"gamma", "alpha"}, true},
      {{"alpha"}, {}, false, false, {"alpha"}, false},
      {{}, {kNode1}, false, false, {}, false},
  };
  for (const Case& c : cases) {
    // Trimming edits the list in place, so each row works on a copy.
    std::vector<std::string> list = c.list;
    EXPECT_EQ(rccp_->trimCleanupNodeList(&list, c.nodes, c.fixed, c.doNotUpdate), c.result);
    EXPECT_EQ(list, c.after);
  }
}

TEST_F(TessalyChecks, ExpandCmdTable) {
  qn_resource_handle h1{0x00020001, 1, 2, 3, 4};
  qn_resource_handle h2{0x00040003, 5, 6, 7, 8};
  const qn_resource_handle handles[] = {h1, h2};
  // A handle becomes six quoted hex numbers, the low half of its first field before the high half:
  // 0x00020001 gives 0x1 0x2, then 1 2 3 4 follow.
  const std::string q1 = "\"0x1 0x2 0x1 0x2 0x3 0x4\"", q2 = "\"0x3 0x4 0x5 0x6 0x7 0x8\"";
  // Classes pair with handles by position and each serves one token, which may be just the start
  // of the class name; so two %Quor.Se% take h1, then h2. A token with no class left loses its
  // leading percent sign but keeps the closing one, which also turns %% into %.
  struct Case {
    std::string command;
    std::vector<std::string> classes;
    std::string expected;
  } cases[] = {
      {"/bin/start %Quor.ServiceIP% x", {"Quor.ServiceIP"}, "/bin/start " + q1 + " x"},
      {"/bin/start %Quor.Se% %Quor.Se%", {"Quor.ServiceIP", "Quor.ServiceIP"}, "/bin/start " + q1 + " " + q2},
      {"/bin/start %Quor.ServiceIP% %Quor.ServiceIP%",
       {"Quor.ServiceIP"},
       "/bin/start " + q1 + " Quor.ServiceIP%"},
      {"/bin/start %Quor.Other%", {"Quor.ServiceIP"}, "/bin/start Quor.Other%"},
      {"/bin/start 100%% done", {}, "/bin/start 100% done"},
      {"/bin/start %abc def%", {"abc"}, "/bin/start abc def"},
      {"/bin/start %", {}, "/bin/start "},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    std::string cmd = c.command;
    std::vector<std::string> classes = c.classes;
    ApplicationRccp::expandCmd(&cmd, handles, &classes);
    EXPECT_EQ(cmd, c.expected) << c.command;
  }
}

}  // namespace
