#include "moxa_base/CCommand.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxa_base/CException.h"

namespace moxa_base {
namespace {

using namespace std::chrono_literals;

// Records what the callbacks saw and lets a test wait for output.
class Recorder : public CCommand {
 public:
  Recorder() : CCommand(kNewProcessGroup) {}
  ~Recorder() override { waitCompletion(); }

  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  int completed() {
    std::lock_guard lk(mu_);
    return completions_;
  }
  int exitCode() {
    std::lock_guard lk(mu_);
    return exitCode_;
  }
  // Waits (bounded) until stdout holds `n` line ends.
  bool waitLines(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return std::count(out_.begin(), out_.end(), '\n') >= n; });
  }

 protected:
  void outputCapture(const char* o, int ol, const char* e, int el) override {
    std::lock_guard lk(mu_);
    out_.append(o, static_cast<std::size_t>(ol));
    err_.append(e, static_cast<std::size_t>(el));
    cv_.notify_all();
  }
  void commandComplete(int code) override {
    std::lock_guard lk(mu_);
    ++completions_;
    exitCode_ = code;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int completions_ = 0;
  int exitCode_ = -1;
};

char* const* emptyEnv() {
  static char* const none[] = {nullptr};
  return none;
}

TEST(CCommandTest, ExitCodesOfExitsAndSignals) {
  struct Case {
    const char* line;
    int code;
    bool signalled;
  } cases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, false},
      {"exit 23", 23, false},
      {"exit 255", 255, false},
      {"kill -TERM $$", 128 + SIGTERM, true},
      {"kill -KILL $$", 128 + SIGKILL, true},
  };
  for (const auto& c : cases) {
    Recorder cmd;
    int status = -1;
    cmd.runUserCommandWait(c.line, emptyEnv(), nullptr, &status, CCommand::kWaitRun);
    EXPECT_EQ(CCommand::exitCodeOf(status), c.code) << c.line;
    EXPECT_EQ(WIFSIGNALED(status) != 0, c.signalled) << c.line;
    EXPECT_EQ(cmd.exitCode(), c.code) << c.line;
    EXPECT_EQ(cmd.completed(), 1);
    EXPECT_TRUE(cmd.isComplete());
  }
}

TEST(CCommandTest, ChildSeesExactlyTheGivenEnvironment) {
  char a[] = "AX_RESET=0";
  char b[] = "AX_NODENAME=n1";
  char* env[] = {a, b, nullptr};
  Recorder cmd;
  cmd.runUserCommandWait("/usr/bin/env", env, nullptr, nullptr, CCommand::kNoShell);
  EXPECT_EQ(cmd.out(), "AX_RESET=0\nAX_NODENAME=n1\n");
  EXPECT_STREQ(cmd.getStdout(), "AX_RESET=0\nAX_NODENAME=n1\n");
}

TEST(CCommandTest, RunsAsTheNamedUserWithItsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  int n = 64;
  std::vector<gid_t> groups(64);
  ASSERT_GE(getgrouplist("nobody", pw->pw_gid, groups.data(), &n), 0);
  groups.resize(static_cast<std::size_t>(n));
  std::sort(groups.begin(), groups.end());
  std::ostringstream want;
  want << pw->pw_uid << " " << pw->pw_uid << " " << pw->pw_gid << " " << pw->pw_gid << "\n";
  for (gid_t g : groups) want << g << "\n";

  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  Recorder cmd;
  cmd.runUserCommandWait("echo $(id -u) $(id -ru) $(id -g) $(id -rg); id -G | tr ' ' '\\n' | sort -n", env,
                         "nobody", nullptr, 0);
  EXPECT_EQ(cmd.out(), want.str());

  // The unprivileged child's environment is exactly the list.
  char a[] = "AX_REGISTRATION_KEY=\"0x1 0x2 0x3 0x4 0x5\"";
  char* axEnv[] = {a, nullptr};
  Recorder envCmd;
  envCmd.runUserCommandWait("/usr/bin/env", axEnv, "nobody", nullptr, CCommand::kNoShell);
  EXPECT_EQ(envCmd.out(), "AX_REGISTRATION_KEY=\"0x1 0x2 0x3 0x4 0x5\"\n");
}

TEST(CCommandTest, UnknownUserAndMissingProgramAreRefusedBeforeAnythingRuns) {
  Recorder cmd;
  try {
    cmd.runUserCommand("exit 0", emptyEnv(), "no-such-user-qn", 3);
    FAIL() << "an unknown user ran";
  } catch (const CException& e) {
    EXPECT_EQ(e.getErrorCode(), ENOENT);
  }
  try {
    cmd.runUserCommandWait("/nonexistent/qn-program arg", emptyEnv(), nullptr, nullptr, CCommand::kNoShell);
    FAIL() << "a missing program ran";
  } catch (const CException& e) {
    EXPECT_EQ(e.getErrorCode(), ENOENT);
  }
  EXPECT_TRUE(cmd.isComplete());
  EXPECT_EQ(cmd.completed(), 0);
  // The object is usable again.
  cmd.runUserCommandWait("exit 4", emptyEnv(), nullptr, nullptr, 0);
  EXPECT_EQ(cmd.exitCode(), 4);
}

TEST(CCommandTest, OnlyTheStandardDescriptorsAreOpenAndStdinIsNull) {
  int leak = open("/dev/null", O_RDONLY);  // no close-on-exec: must still not reach the child
  ASSERT_GE(leak, 0);
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  Recorder cmd;
  cmd.runUserCommandWait(
      "for i in $(seq 0 1100); do [ -e /proc/$$/fd/$i ] && echo $i; done; readlink /proc/$$/fd/0", env,
      nullptr, nullptr, 0);
  close(leak);
  EXPECT_EQ(cmd.out(), "0\n1\n2\n/dev/null\n");
}

// A program the child cannot run fails the start with the exec's errno,
// leaves no child behind and the object ready for the next run; also
// after a user switch, where the new user's rights decide.
TEST(CCommandTest, ExecFailuresAreReportedWithTheirErrno) {
  char dirTmpl[] = "/tmp/qn_cmd_exec.XXXXXX";
  ASSERT_NE(mkdtemp(dirTmpl), nullptr);
  const std::string dir = dirTmpl;
  auto makeFile = [&](const std::string& name, const char* text, mode_t mode) {
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
    chmod(path.c_str(), mode);
    return path;
  };
  const std::string notExecutable = makeFile("plain", "#!/bin/sh\nexit 0\n", 0644);
  const std::string noFormat = makeFile("garbage", "\x01\x02\x03 not a program\n", 0755);
  const std::string rootOnly = makeFile("root-only", "#!/bin/sh\nexit 0\n", 0700);
  chmod(dir.c_str(), 0755);
  struct Case {
    const char* what;
    std::string program;
    const char* user;
    int err;
  } cases[] = {
      {"missing", dir + "/none", nullptr, ENOENT},          {"folder", dir, nullptr, EACCES},
      {"not executable", notExecutable, nullptr, EACCES},   {"no known format", noFormat, nullptr, ENOEXEC},
      {"only root may run it", rootOnly, "nobody", EACCES},
  };
  for (const auto& c : cases) {
    if (c.user != nullptr && geteuid() != 0) continue;
    for (const std::uint32_t options : {std::uint32_t{CCommand::kNoShell}, CCommand::kNoShell | 3u}) {
      Recorder cmd;
      try {
        if ((options & 3u) != 0) {
          cmd.runUserCommand(c.program.c_str(), emptyEnv(), c.user, options);
        } else {
          cmd.runUserCommandWait(c.program.c_str(), emptyEnv(), c.user, nullptr, options);
        }
        ADD_FAILURE() << c.what << ": started";
        cmd.waitCompletion();
      } catch (const CException& e) {
        EXPECT_EQ(e.getErrorCode(), c.err) << c.what;
      }
      EXPECT_TRUE(cmd.isComplete()) << c.what;
      EXPECT_EQ(cmd.getPid(), 0) << c.what;
      EXPECT_EQ(cmd.completed(), 0) << c.what;
      // The failed child was reaped: this process has none left.
      int status = 0;
      EXPECT_EQ(waitpid(-1, &status, WNOHANG | __WALL), -1) << c.what;
      EXPECT_EQ(errno, ECHILD) << c.what;
      cmd.runUserCommandWait("exit 5", emptyEnv(), c.user, nullptr, 0);
      EXPECT_EQ(cmd.exitCode(), 5) << c.what;
    }
  }
  for (const char* name : {"plain", "garbage", "root-only"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

// Sets signal dispositions with raw system calls, as a parent outside
// the C library can (the library's sigaction refuses its own 32 and 33),
// and puts the old ones back at the end of the scope.
class RawDispositions {
 public:
  RawDispositions(std::initializer_list<int> signals, void (*handler)(int)) {
    for (int sig : signals) {
      Kept k{sig, {}};
      const unsigned long act[8] = {reinterpret_cast<unsigned long>(handler)};
      EXPECT_EQ(syscall(SYS_rt_sigaction, sig, act, k.old, 8), 0) << sig;
      kept_.push_back(k);
    }
  }
  ~RawDispositions() {
    for (const Kept& k : kept_) syscall(SYS_rt_sigaction, k.sig, k.old, nullptr, 8);
  }
  RawDispositions(const RawDispositions&) = delete;
  RawDispositions& operator=(const RawDispositions&) = delete;

 private:
  struct Kept {
    int sig;
    unsigned long old[8];
  };
  std::vector<Kept> kept_;
};

// Blocks every signal the C library lets a thread block in this thread
// until the end of the scope.
struct BlockEverySignal {
  sigset_t old;
  BlockEverySignal() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~BlockEverySignal() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Whatever this process holds open (close-on-exec or not, low or high
// numbers, pipes and sockets), the child has its three standard
// descriptors only, and they block as a program expects; its signals are
// all at their defaults and unblocked, though the starting thread blocks
// them all and this process ignores some: those a background shell and
// nohup leave ignored, and ones the C library's sigaction cannot reset
// (32 and 33), the first and last real-time ones. As this process's user
// and as another, waiting and asynchronous.
TEST(CCommandTest, ChildHoldsOnlyItsStandardDescriptorsAndDefaultSignals) {
  int held[2] = {-1, -1};
  ASSERT_EQ(pipe(held), 0);
  const int high = dup2(held[0], 1000);
  ASSERT_EQ(high, 1000);
  int sockets[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const RawDispositions ignored({SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1, SIGTTOU, 32, 33, 34, 64},
                                SIG_IGN);
  const BlockEverySignal blocked;

  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  // The open descriptors, then each standard one's non-blocking bit (seen
  // by a shell: it opens nothing of its own first).
  const char* fds =
      "for i in $(seq 0 1100); do [ -e /proc/$$/fd/$i ] && echo $i; done;"
      "for i in 0 1 2; do f=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/$i);"
      " echo $i $(( (0$f & 04000) != 0 )); done";
  // The signals, seen by the program the child runs as it starts: a shell
  // changes its own mask (it blocks every signal around each command it
  // starts, so a program reading the shell's status may see them all
  // blocked), and one that starts another program clears it.
  const char* signals = "/bin/grep -E ^Sig(Blk|Ign) /proc/self/status";
  struct Case {
    const char* what;
    const char* line;
    std::uint32_t options;
    const char* want;
  } cases[] = {
      {"descriptors", fds, 0, "0\n1\n2\n0 0\n1 0\n2 0\n"},
      {"signals", signals, CCommand::kNoShell, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
  };
  for (const char* user : {static_cast<const char*>(nullptr), "nobody"}) {
    if (user != nullptr && geteuid() != 0) continue;
    for (const Case& c : cases) {
      for (const bool wait : {true, false}) {
        const std::string what = std::string(c.what) +
                                 (user != nullptr ? " as another user" : " as own user") +
                                 (wait ? " waiting" : " async");
        Recorder cmd;
        if (wait) {
          cmd.runUserCommandWait(c.line, env, user, nullptr, c.options);
        } else {
          cmd.runUserCommand(c.line, env, user, c.options | 3);
          ASSERT_TRUE(cmd.waitCompletion(10s)) << what;
        }
        EXPECT_EQ(cmd.out(), c.want) << what;
        EXPECT_EQ(cmd.err(), "") << what;
        EXPECT_EQ(cmd.exitCode(), 0) << what;
      }
    }
  }
  for (int fd : {held[0], held[1], high, sockets[0], sockets[1]}) close(fd);
}

// The signals the child runs with act as they should: started from a
// thread that blocks them all in a process that ignores SIGTERM (set with
// a raw call as well as the C library's), the command ends on SIGTERM.
TEST(CCommandTest, SigtermEndsACommandStartedWhileItIsBlockedAndIgnored) {
  const RawDispositions ignored({SIGTERM, SIGINT, SIGQUIT}, SIG_IGN);
  const BlockEverySignal blocked;
  Recorder cmd;
  cmd.runUserCommand("/bin/sleep 60", emptyEnv(), nullptr, 3);
  EXPECT_TRUE(cmd.terminateCommand(10s));
  EXPECT_EQ(cmd.exitCode(), 128 + SIGTERM);
}

TEST(CCommandTest, CommandLeadsItsOwnProcessGroup) {
  Recorder cmd;
  cmd.runUserCommandWait("read p c s pp g rest < /proc/$$/stat; echo $$ $g", emptyEnv(), nullptr, nullptr, 0);
  std::istringstream in(cmd.out());
  long pid = 0, pgid = -1;
  in >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, static_cast<long>(getpgrp()));
}

TEST(CCommandTest, CapturedOutputIsBoundedButAllIsRead) {
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  Recorder cmd;
  cmd.runUserCommandWait("head -c 5000 /dev/zero | tr '\\0' a; head -c 3000 /dev/zero | tr '\\0' b >&2", env,
                         nullptr, nullptr, 0);
  EXPECT_EQ(cmd.out().size(), 5000u);
  EXPECT_EQ(cmd.err().size(), 3000u);
  EXPECT_EQ(std::string(cmd.getStdout()), std::string(CCommand::kCaptureLimit, 'a'));
  EXPECT_EQ(std::string(cmd.getStderr()), std::string(CCommand::kCaptureLimit, 'b'));
}

TEST(CCommandTest, AsynchronousRunCompletesOnItsOwnThread) {
  Recorder cmd;
  cmd.runUserCommand("echo hello; echo oops >&2; exit 6", emptyEnv(), nullptr, 3);
  int status = 0;
  ASSERT_TRUE(cmd.waitCompletion(10s, &status));
  EXPECT_EQ(CCommand::exitCodeOf(status), 6);
  EXPECT_EQ(cmd.exitCode(), 6);
  EXPECT_EQ(cmd.out(), "hello\n");
  EXPECT_EQ(cmd.err(), "oops\n");
  EXPECT_EQ(cmd.getPid(), 0);
  EXPECT_EQ(cmd.signalCommand(SIGTERM), ESRCH);  // nothing left to signal
  // A second run on the same object.
  cmd.runUserCommand("exit 0", emptyEnv(), nullptr, 3);
  ASSERT_TRUE(cmd.waitCompletion(10s, &status));
  EXPECT_EQ(cmd.completed(), 2);
}

// A run goes on from its start: its child can run its program to the end
// before the starting thread comes back from starting it, and a thread
// that looks meanwhile (one that saw the child at work) finds the run going
// on, and waits for its end, callbacks included.
class StartWatcher : public Recorder {
 public:
  ~StartWatcher() override {
    if (waiter_.joinable()) waiter_.join();
  }
  bool sawIdle() const { return sawIdle_.load(); }
  bool waitEnded() const { return waitEnded_.load(); }
  pid_t started() const { return started_.load(); }
  // The ends of the run that a thread waiting from the start saw when its
  // wait returned.
  int endsSeenByWaiter() {
    if (waiter_.joinable()) waiter_.join();
    return endsSeen_.load();
  }

 protected:
  void commandStarted(pid_t pid) noexcept override {
    started_.store(pid);
    // Until the child has ended; it stays unreaped for the follower.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::thread other([this] {
      sawIdle_.store(isComplete());
      waitEnded_.store(waitCompletion(0s));
    });
    other.join();
    waiter_ = std::thread([this] {
      waitCompletion();
      endsSeen_.store(completed());
    });
  }

 private:
  std::atomic<bool> sawIdle_{true};
  std::atomic<bool> waitEnded_{true};
  std::atomic<pid_t> started_{0};
  std::atomic<int> endsSeen_{-1};
  std::thread waiter_;
};

TEST(CCommandTest, RunGoesOnFromItsStartEvenWhenItsChildHasAlreadyEnded) {
  StartWatcher cmd;
  cmd.runUserCommand("exit 3", emptyEnv(), nullptr, 3);
  EXPECT_GT(cmd.started(), 0);
  EXPECT_FALSE(cmd.sawIdle());
  EXPECT_FALSE(cmd.waitEnded());
  EXPECT_EQ(cmd.endsSeenByWaiter(), 1);
  EXPECT_EQ(cmd.completed(), 1);
  EXPECT_EQ(cmd.exitCode(), 3);
  EXPECT_TRUE(cmd.isComplete());
}

TEST(CCommandTest, TerminateKillsTheWholeGroupWhenSigtermIsIgnored) {
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  Recorder cmd;
  // The shell ignores SIGTERM and leaves a grandchild that does too.
  cmd.runUserCommand("trap '' TERM; sleep 60 & echo $!; wait", env, nullptr, 3);
  ASSERT_TRUE(cmd.waitLines(1));
  pid_t grandchild = static_cast<pid_t>(std::stol(cmd.out()));
  // Its descriptor turns readable when it ends (a zombie of init too).
  const int grandchildFd = static_cast<int>(syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(grandchildFd, 0);
  EXPECT_FALSE(cmd.terminateCommand(200ms));
  ASSERT_TRUE(cmd.waitCompletion(10s));
  EXPECT_EQ(cmd.exitCode(), 128 + SIGKILL);
  // The grandchild got the kill too.
  struct pollfd end {
    grandchildFd, POLLIN, 0
  };
  EXPECT_EQ(poll(&end, 1, 10000), 1);
  close(grandchildFd);
}

TEST(CCommandTest, ProcessLeftBehindDoesNotHoldTheRunOpen) {
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  Recorder cmd;
  cmd.runUserCommand("sleep 60 & echo $!; exit 2", env, nullptr, 3);
  ASSERT_TRUE(cmd.waitCompletion(10s));
  EXPECT_EQ(cmd.exitCode(), 2);
  pid_t left = static_cast<pid_t>(std::stol(cmd.out()));
  ASSERT_GT(left, 0);
  kill(left, SIGKILL);
}

TEST(CCommandTest, DestructorOfARunningCommandKillsAndWaits) {
  auto* cmd = new Recorder;
  cmd->runUserCommand("exec sleep 60", emptyEnv(), nullptr, 3);
  EXPECT_FALSE(cmd->isComplete());
  EXPECT_GT(cmd->getPid(), 0);
  cmd->killCommand();
  delete cmd;  // waits for the end
}

}  // namespace
}  // namespace moxa_base
