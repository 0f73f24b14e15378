// "moxa ctl" tells what really happened: where a dump without a file name
// went, that a refused file was refused (and where the dump went instead),
// and that a subsystem ended right after its start. The real moxad serves
// a temporary root with the test resource manager; the commands run in the
// test process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_fixture.h"
#include "moxa_cli/CtlCommand.h"

// POSIX leaves this declaration to the program; it hands the test's environment on to the spawned
// moxad.
extern char** environ;

namespace moxa_cli {
namespace {

using namespace std::chrono_literals;

using Result = clitest::CommandResult;

// Starts a moxad of its own for every test, and stops and reaps it before the base class tears
// down.
class CtlOutcomeTest : public clitest::TempRootTest {
 protected:
  CtlOutcomeTest() : TempRootTest("qn-cli-ctl-outcome") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A failed ASSERT in the base only leaves the base's SetUp, so the failure has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    writeFile("var/qn/cfg/domain",
              "version 1\ncluster Alpha\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n");
    // Both subsystems run the same program. Fixture.Quitter gets extra arguments, and the last
    // test expects it to end at once with code 7. Both are manual, so the tests start them by
    // command.
    writeFile("var/qn/cfg/subsystems", std::string("Fixture.EchoRM manual ") + MOXAD_ECHO_RM + "\n" +
                                           "Fixture.Quitter manual " + MOXAD_ECHO_RM + " --no-restart 7\n");
    char* argv[] = {const_cast<char*>(MOXAD_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, MOXAD_PROGRAM, nullptr, nullptr, argv, environ), 0);
    // The commands need moxad's control path, which appears some time after the process has been
    // spawned.
    ASSERT_TRUE(clitest::waitForPath(root_ + "/var/qn/run/moxad/control"));
  }
  void TearDown() override {
    // The process id is still 0 if SetUp stopped early, and kill with 0 would signal the test's
    // own process group.
    if (moxad_ > 0) {
      ::kill(moxad_, SIGTERM);
      ::waitpid(moxad_, nullptr, 0);
    }
    TempRootTest::TearDown();
  }
  Result ctl(const std::vector<std::string>& args) { return clitest::runInProcess(runCtl, args); }
  // A successful start does not yet mean that the subsystem is ready, so the status is polled
  // every 20 ms, for up to 30 seconds, until it says "serves".
  void startTestRm() {
    Result r = ctl({"start", "Fixture.EchoRM"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      r = ctl({"status", "Fixture.EchoRM"});
      if (r.out.find("Fixture.EchoRM serves") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "never ready: " << r.out << r.err;
  }

  pid_t moxad_ = 0;
};

TEST_F(CtlOutcomeTest, DumpWithoutFileNamesTheFullPath) {
  startTestRm();
  const Result r = ctl({"dump", "Fixture.EchoRM"});
  ASSERT_EQ(r.code, 0) << r.err;
  // "-no file-" is literally the name of the file that gets written, in the subsystem's run
  // folder.
  const std::string path = root_ + "/var/qn/run/Fixture.EchoRM/-no file-";
  EXPECT_NE(r.out.find("store result in file [-no file-]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Written to " + path + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(CtlOutcomeTest, RefusedFileIsReportedWithItsOwnExitCode) {
  startTestRm();
  // The parent folder does not exist, so the file cannot be created even by root.
  const std::string missing = root_ + "/no-such-folder/dump.txt";
  Result r = ctl({"dump", "Fixture.EchoRM", missing});
  EXPECT_EQ(r.code, kExitFileRefused) << r.out << r.err;
  EXPECT_NE(r.err.find("the file " + missing + " was refused"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("the dump went to the subsystem's log " + root_ + "/var/qn/log/moxad/Fixture.EchoRM.log"),
      std::string::npos)
      << r.err;
  // Unlike dump, diag has no log to fall back on, so the same refusal must say that nothing was
  // written.
  r = ctl({"diag", "Fixture.EchoRM", missing});
  EXPECT_EQ(r.code, kExitFileRefused) << r.out << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
}

TEST_F(CtlOutcomeTest, StartOfASubsystemThatEndsAtOnceSaysSo) {
  const Result r = ctl({"start", "Fixture.Quitter"});
  // 13 is the exit code of the ctl command itself; the subsystem's own code, 7, appears only in
  // the message.
  EXPECT_EQ(r.code, 13) << r.out << r.err;
  EXPECT_NE(r.err.find("Fixture.Quitter ended"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("exit code 7"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace moxa_cli
