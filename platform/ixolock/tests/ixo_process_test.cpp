// The process check on real processes of this test: a child found by its
// command line or its pid, as its own user only, and no longer once it has
// ended (also while it waits for its parent as a zombie).
#include "ixo_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

class ProcessCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A command line no other process has: a sleep for a time made of
    // this test's pid.
    seconds_ = "600." + std::to_string(::getpid());
    line_ = "/bin/sleep " + seconds_;
    char* argv[] = {const_cast<char*>("/bin/sleep"), seconds_.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // Until the child has become the sleep (its command line is set).
    for (int i = 0; i < 200000; ++i) {
      if (ixo_checkcommand(line_.c_str(), ::getuid(), 0, 0) == IXO_PROCESS_FOUND) return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    FAIL() << "the child never ran";
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  std::string seconds_, line_;
  pid_t child_ = -1;
};

TEST_F(ProcessCheck, ByCommandLine) {
  const uid_t me = ::getuid();
  struct Case {
    std::string text;
    uid_t uid;
    int answer;
  } cases[] = {
      {line_, me, IXO_PROCESS_FOUND},
      {"/bin/sleep", me, IXO_PROCESS_FOUND},         // a leading word
      {line_ + "1", me, IXO_PROCESS_NOT_FOUND},      // not at a word's end
      {line_ + " more", me, IXO_PROCESS_NOT_FOUND},  // longer than the line
      {line_, me + 4711, IXO_PROCESS_NOT_FOUND},     // another user's
      {"", me, IXO_PROCESS_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(ixo_checkcommand(c.text.c_str(), c.uid, 0, 0), c.answer) << c.text;
  EXPECT_EQ(ixo_checkcommand(nullptr, me, 0, 0), IXO_PROCESS_UNKNOWN);
  EXPECT_EQ(ixo_checkcommand(line_.c_str(), me, 0, 1), IXO_PROCESS_UNKNOWN);
}

TEST_F(ProcessCheck, ByPidUntilItEnds) {
  const uid_t me = ::getuid();
  EXPECT_EQ(ixo_checkcommand(nullptr, me, child_, 0), IXO_PROCESS_FOUND);
  EXPECT_EQ(ixo_checkcommand("anything", me, child_, 0), IXO_PROCESS_FOUND);
  EXPECT_EQ(ixo_checkcommand(nullptr, me + 4711, child_, 0), IXO_PROCESS_NOT_FOUND);
  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  // Ended, not yet reaped: a zombie does not run.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ixo_checkcommand(nullptr, me, child_, 0), IXO_PROCESS_NOT_FOUND);
  EXPECT_EQ(ixo_checkcommand(line_.c_str(), me, 0, 0), IXO_PROCESS_NOT_FOUND);
  ::waitpid(child_, nullptr, 0);
  EXPECT_EQ(ixo_checkcommand(nullptr, me, child_, 0), IXO_PROCESS_NOT_FOUND);
  child_ = -1;
}

}  // namespace
