// The threads that follow asynchronous command runs: kept and reused, with
// the asynchronous signals blocked, and a run whose callback throws still
// ends complete.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../src/FollowerThreads.h"
#include "moxa_base/CCommand.h"

namespace moxa_base {
namespace {

using namespace std::chrono_literals;

char* const* noEnv() {
  static char* const none[] = {nullptr};
  return none;
}

// Notes the thread its end ran on and whether SIGTERM was blocked there;
// throws from the end when told to.
class ThreadNoter : public CCommand {
 public:
  explicit ThreadNoter(bool throwAtEnd = false) : CCommand(kNewProcessGroup), throwAtEnd_(throwAtEnd) {}
  ~ThreadNoter() override { waitCompletion(); }
  std::thread::id thread() {
    std::lock_guard lk(mu_);
    return thread_;
  }
  bool termBlocked() {
    std::lock_guard lk(mu_);
    return termBlocked_;
  }
  bool segvBlocked() {
    std::lock_guard lk(mu_);
    return segvBlocked_;
  }

 protected:
  void commandComplete(int) override {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    {
      std::lock_guard lk(mu_);
      thread_ = std::this_thread::get_id();
      termBlocked_ = sigismember(&now, SIGTERM) == 1;
      segvBlocked_ = sigismember(&now, SIGSEGV) == 1;
    }
    if (throwAtEnd_) throw std::runtime_error("end refused");
  }

 private:
  const bool throwAtEnd_;
  std::mutex mu_;
  std::thread::id thread_;
  bool termBlocked_ = false;
  bool segvBlocked_ = true;
};

// The threads of this process.
std::size_t taskCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(FollowerThreadsTest, NoThreadIsMadeWhileOneIsIdle) {
  auto& followers = detail::FollowerThreads::instance();
  {
    ThreadNoter first;
    first.runUserCommand("/bin/true", noEnv(), nullptr, 3);
    ASSERT_TRUE(first.waitCompletion(30s));
    EXPECT_NE(first.thread(), std::this_thread::get_id());
  }
  ASSERT_TRUE(followers.waitIdle(1, 30s));
  // Followers end only beyond kMaxIdle idle ones, which this program never
  // has: a thread made would show in the count.
  const std::size_t tasks = taskCount();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(followers.waitIdle(1, 30s));
    ThreadNoter run;
    run.runUserCommand("/bin/true", noEnv(), nullptr, 3);
    ASSERT_TRUE(run.waitCompletion(30s));
    EXPECT_NE(run.thread(), std::this_thread::get_id());
  }
  EXPECT_LE(taskCount(), tasks);
}

TEST(FollowerThreadsTest, FollowerBlocksTheAsynchronousSignalsOnly) {
  ThreadNoter run;
  run.runUserCommand("/bin/true", noEnv(), nullptr, 3);
  ASSERT_TRUE(run.waitCompletion(30s));
  EXPECT_TRUE(run.termBlocked());
  EXPECT_FALSE(run.segvBlocked());
}

TEST(FollowerThreadsTest, RunWhoseCallbackThrowsEndsComplete) {
  {
    ThreadNoter run(true);
    run.runUserCommand("/bin/true", noEnv(), nullptr, 3);
    EXPECT_TRUE(run.waitCompletion(30s));
    EXPECT_TRUE(run.isComplete());
  }
  ThreadNoter waited(true);
  EXPECT_THROW(waited.runUserCommandWait("/bin/true", noEnv(), nullptr, nullptr, CCommand::kWaitRun),
               std::runtime_error);
  EXPECT_TRUE(waited.isComplete());
  // The object may run again.
  EXPECT_THROW(waited.runUserCommandWait("/bin/true", noEnv(), nullptr, nullptr, CCommand::kWaitRun),
               std::runtime_error);
}

}  // namespace
}  // namespace moxa_base
