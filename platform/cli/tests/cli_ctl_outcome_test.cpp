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

#include "moxa_cli/CtlCommand.h"

extern char** environ;

namespace moxa_cli {
namespace {

using namespace std::chrono_literals;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

class CtlOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-cli-ctl-outcome-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QN_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/var/qn/cfg");
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster Alpha\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n";
    std::ofstream(root_ + "/var/qn/cfg/subsystems")
        << "Fixture.EchoRM manual " << MOXAD_ECHO_RM << "\n"
        << "Quor.Quitter manual " << MOXAD_ECHO_RM << " --no-restart 7\n";
    char* argv[] = {const_cast<char*>(MOXAD_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, MOXAD_PROGRAM, nullptr, nullptr, argv, environ), 0);
    const std::string socket = root_ + "/var/qn/run/moxad/control";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket));
  }
  void TearDown() override {
    if (moxad_ > 0) {
      ::kill(moxad_, SIGTERM);
      ::waitpid(moxad_, nullptr, 0);
    }
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Result ctl(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Result r;
    r.code = runCtl(args, out, err);
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
  }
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

  std::string root_;
  pid_t moxad_ = 0;
};

TEST_F(CtlOutcomeTest, DumpWithoutFileNamesTheFullPath) {
  startTestRm();
  const Result r = ctl({"dump", "Fixture.EchoRM"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = root_ + "/var/qn/run/Fixture.EchoRM/-no file-";
  EXPECT_NE(r.out.find("store result in file [-no file-]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Written to " + path + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(CtlOutcomeTest, RefusedFileIsReportedWithItsOwnExitCode) {
  startTestRm();
  const std::string missing = root_ + "/no-such-folder/dump.txt";
  Result r = ctl({"dump", "Fixture.EchoRM", missing});
  EXPECT_EQ(r.code, kExitFileRefused) << r.out << r.err;
  EXPECT_NE(r.err.find("the file " + missing + " was refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the dump went to the subsystem's log " + root_ +
                       "/var/qn/log/moxad/Fixture.EchoRM.log"),
            std::string::npos)
      << r.err;
  r = ctl({"diag", "Fixture.EchoRM", missing});
  EXPECT_EQ(r.code, kExitFileRefused) << r.out << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
}

TEST_F(CtlOutcomeTest, StartOfASubsystemThatEndsAtOnceSaysSo) {
  const Result r = ctl({"start", "Quor.Quitter"});
  EXPECT_EQ(r.code, 13) << r.out << r.err;
  EXPECT_NE(r.err.find("Quor.Quitter ended"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("exit code 7"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace moxa_cli
