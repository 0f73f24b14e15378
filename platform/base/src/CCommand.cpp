#include "moxa_base/CCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "FollowerThreads.h"
#include "moxa_base/CException.h"
#include "moxa_base/UserCache.h"

namespace moxa_base {

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw CException(err, what + ": " + strerror(err));
}

// Everything the child needs, made before the fork: after it only system
// calls run, as a child of a threaded process must.
struct Launch {
  std::vector<std::string> words;
  std::vector<char*> argv;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // The user whose group list the child takes (when switchUser).
  std::shared_ptr<const UserRecord> user;
  std::string dir = "/";
};

void resolveUser(const char* userName, std::uint32_t options, Launch& l) {
  const bool root = geteuid() == 0;
  if (userName == nullptr || *userName == '\0') {
    if (options & CCommand::kHomeDirectory) {
      if (const char* home = getenv("HOME"); home != nullptr && *home == '/') l.dir = home;
    }
    return;
  }
  // Kept between runs (see UserCache for how fresh): the monitor starts a
  // command per resource every few seconds. Only a run that changes user
  // needs the group list.
  UserCache::Answer a = UserCache::instance().find(userName, root);
  if (a.error != 0) throwErrno(a.error, std::string("CCommand: user \"") + userName + "\"");
  if (a.user == nullptr) throw CException(ENOENT, std::string("CCommand: unknown user \"") + userName + "\"");
  const UserRecord& pw = *a.user;
  l.uid = pw.uid;
  l.gid = pw.gid;
  if (options & CCommand::kHomeDirectory) {
    // Looked at on each run: the folder may come or go while the user stays.
    struct stat st {};
    if (!pw.home.empty() && stat(pw.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) l.dir = pw.home;
  }
  if (!root) {
    if (pw.uid != geteuid()) {
      throw CException(EPERM, std::string("CCommand: may not run as user \"") + userName + "\"");
    }
    return;
  }
  l.switchUser = true;
  l.user = std::move(a.user);
}

// A line of plain words needs no shell: it is executed directly, so the
// command itself leads the process group and sees exactly the environment.
bool isSimpleCommand(const char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  return *line == '/' && std::strpbrk(line, "|&;<>()$`\\\"'*?[]#~={}!\n") == nullptr;
}

void splitCommand(const char* commandLine, std::uint32_t options, Launch& l) {
  if ((options & CCommand::kNoShell) || isSimpleCommand(commandLine)) {
    const char* p = commandLine;
    while (*p != '\0') {
      while (*p == ' ' || *p == '\t') ++p;
      const char* b = p;
      while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
      if (p > b) l.words.emplace_back(b, p);
    }
    if (l.words.empty()) throw CException(EINVAL, "CCommand: empty command line");
  } else {
    l.words = {"/bin/sh", "-c", commandLine};
  }
  for (auto& w : l.words) l.argv.push_back(w.data());
  l.argv.push_back(nullptr);
}

// The kernel's signal set: one bit a signal, 1 .. kLastSignal (the C
// library's sigset_t is larger, and its calls leave out the two signals
// it keeps for itself, 32 and 33).
constexpr int kLastSignal = NSIG - 1;
constexpr std::size_t kKernelSigSetBytes = kLastSignal / 8;

// Closes every descriptor above the standard three but `keep` (none when
// it is below 3).
void closeOthers(int keep) {
  // close_range where the kernel has it; a plain loop otherwise (raw
  // closes: the C library's close is a cancellation point).
#ifdef SYS_close_range
  if (keep < 3) {
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  } else if (syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) == 0 &&
             syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) {
    return;
  }
#endif
  for (int fd = 3; fd < 65536; ++fd) {
    if (fd != keep) syscall(SYS_close, fd);
  }
}

// How a child that cannot run its program tells the parent why: through
// the shared word when it shares the parent's memory, else through the
// start-status pipe (close-on-exec: a successful exec closes it unwritten).
struct StartReport {
  int* word = nullptr;
  int pipeW = -1;
};

// Puts every signal of the child at its default disposition: an ignored
// one would stay ignored in the program (a process started from a
// background shell ignores SIGINT and SIGQUIT; a parent outside the C
// library may have ignored 32 and 33, which the library's sigaction
// refuses to touch), and no handler of this process may run in a child
// that shares its memory. Raw calls, for every signal the kernel has;
// SIGKILL and SIGSTOP are always at their defaults. Returns 0, or the
// errno of a signal that could not be reset.
int resetSignalDispositions() {
  // The kernel's struct sigaction all zero, whatever its layout (this is
  // larger than any): SIG_DFL, no flags, an empty mask.
  const unsigned long dfl[8] = {};
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (syscall(SYS_rt_sigaction, sig, dfl, nullptr, kKernelSigSetBytes) != 0) return errno;
  }
  return 0;
}

// The child's stdin is /dev/null, its stdout and stderr the capture pipes'
// write ends (made non-blocking for the parent's read ends; the child's
// own ends block, as a program expects of its output). It starts with
// every signal blocked (see startChild) and unblocks all, the C library's
// two as well, last, just before it runs its program: by then no handler
// of the parent's is left, and a signal sent to its group meanwhile acts
// as its default. Until it runs its program the child has the starting
// thread's memory and thread data, so it makes plain system calls only:
// nothing that looks at the thread's cancellation state or the library's
// signal bookkeeping (errno is the starting thread's, which waits and
// looks at it only when the start failed).
[[noreturn]] void childMain(const Launch& l, char* const* env, int outW, int errW, StartReport report) {
  auto fail = [report](int err) {
    if (report.word != nullptr) {
      *report.word = err;
    } else {
      ssize_t ignored = write(report.pipeW, &err, sizeof err);
      (void)ignored;
    }
    _exit(127);
  };
  if (setpgid(0, 0) != 0) fail(errno);
  if (const int e = resetSignalDispositions(); e != 0) fail(e);
  const int nullFd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullFd < 0) fail(errno);
  if (dup2(nullFd, 0) < 0 || dup2(outW, 1) < 0 || dup2(errW, 2) < 0) fail(errno);
  if (syscall(SYS_fcntl, 1, F_SETFL, 0) != 0 || syscall(SYS_fcntl, 2, F_SETFL, 0) != 0) fail(errno);
  if (l.switchUser) {
    // The C library's versions would try to reach the parent's other
    // threads.
    if (syscall(SYS_setgroups, l.user->groups.size(), l.user->groups.data()) != 0) fail(errno);
    if (syscall(SYS_setresgid, l.gid, l.gid, l.gid) != 0) fail(errno);
    if (syscall(SYS_setresuid, l.uid, l.uid, l.uid) != 0) fail(errno);
  }
  if (chdir(l.dir.c_str()) != 0 && chdir("/") != 0) fail(errno);
  closeOthers(report.pipeW);
  const std::uint64_t none = 0;
  static_assert(sizeof none >= kKernelSigSetBytes);
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigSetBytes) != 0) fail(errno);
  static char* const kNoEnv[] = {nullptr};
  execve(l.argv[0], l.argv.data(), env != nullptr ? env : kNoEnv);
  fail(errno);
  _exit(127);
}

// The child shares the parent's memory until it runs the program (the
// parent's calling thread waits meanwhile), so starting it costs no copy
// of the daemon's page tables: a fork of a large threaded process costs
// milliseconds, and the monitor starts hundreds of commands a period. The
// sanitizers' runtimes do not follow a child that shares their memory:
// built with one, a plain fork is used.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QN_CCOMMAND_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QN_CCOMMAND_FORK 1
#endif
#endif

struct ChildStart {
  const Launch* l;
  char* const* env;
  int outW, errW;
};

// A started child: its pid (-1 with errno when none could be made), a
// process descriptor for it (-1 when none was made with it), and the errno
// of a child that could not run its program (0 when it runs).
struct Started {
  pid_t pid = -1;
  int pidFd = -1;
  int startError = 0;
};

#ifndef QN_CCOMMAND_FORK
struct CloneArg {
  const ChildStart* c;
  int* startError;
};

int childEntry(void* arg) {
  const auto* a = static_cast<const CloneArg*>(arg);
  StartReport report;
  report.word = a->startError;
  childMain(*a->c->l, a->c->env, a->c->outW, a->c->errW, report);
}

// The stack a child runs on until it runs its program: one per starting
// thread, made at its first start and kept for the next (the thread waits
// while its child uses it, so one is enough). Mapping, touching and
// unmapping a fresh one for each child cost page faults and a flush of
// every processor's address cache on each run.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  ChildStack() = default;
  ~ChildStack() {
    if (base_ != nullptr) munmap(base_, kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // Its top (stacks grow down), or null with errno when none can be made.
  char* top() {
    if (base_ == nullptr) {
      void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      base_ = p;
    }
    return static_cast<char*>(base_) + kSize;
  }

 private:
  void* base_ = nullptr;
};
thread_local ChildStack tChildStack;
#endif

// Reaps a child that never ran its program.
void reapFailed(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, __WALL) < 0 && errno == EINTR) {
  }
}

// Starts the child (which runs childMain) and learns whether it runs its
// program; called with every signal blocked.
Started startChildBlocked(const ChildStart& c) {
  Started s;
#ifdef QN_CCOMMAND_FORK
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    close(status[0]);
    StartReport report;
    report.pipeW = status[1];
    childMain(*c.l, c.env, c.outW, c.errW, report);
  }
  const int e = errno;
  close(status[1]);
  if (s.pid < 0) {
    close(status[0]);
    errno = e;
    return s;
  }
  // A signal right after this finds the group (the child may not have
  // made it yet).
  setpgid(s.pid, s.pid);
  ssize_t got;
  while ((got = read(status[0], &s.startError, sizeof s.startError)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (got <= 0) s.startError = 0;
  if (s.startError == 0) s.pidFd = static_cast<int>(syscall(SYS_pidfd_open, s.pid, 0));
#else
  char* stack = tChildStack.top();
  if (stack == nullptr) return s;
  // The child has made its group, and has run its program or given up,
  // before the clone returns (CLONE_VFORK). It ends without a signal to
  // this process: its end is seen on the process descriptor the clone
  // makes with it, and no thread here is woken for a SIGCHLD.
  CloneArg arg{&c, &s.startError};
  int pidFd = -1;
  s.pid = clone(childEntry, stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD, &arg, &pidFd);
  bool withPidFd = true;
  if (s.pid < 0 && errno == EINVAL) {
    // A kernel without process descriptors from the clone (before 5.2):
    // the follower then looks for the end every 50 ms.
    withPidFd = false;
    s.pid = clone(childEntry, stack, CLONE_VM | CLONE_VFORK, &arg);
  }
  if (s.pid >= 0 && withPidFd) s.pidFd = pidFd;
#endif
  if (s.pid > 0 && s.startError != 0) {
    if (s.pidFd >= 0) close(s.pidFd);
    s.pidFd = -1;
    reapFailed(s.pid);
  }
  return s;
}

// Starts the child with every signal blocked in the starting thread, so
// that the child starts so too: no handler of this process may run in the
// child before it has put its signals at their defaults. The C library's
// own two are blocked as well (with raw calls: its calls leave them out);
// the thread takes them, like every other, once the child has run its
// program or given up and the mask is back.
Started startChild(const ChildStart& c) {
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  static_assert(sizeof all >= kKernelSigSetBytes);
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigSetBytes) != 0) return Started{};
  const Started s = startChildBlocked(c);
  const int e = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigSetBytes);
  errno = e;
  return s;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

CCommand::CCommand(std::uint32_t options) : CRunnable(0, 1, 1, nullptr), ctorOptions_(options) {}

CCommand::~CCommand() {
  bool running;
  {
    qn::MutexLock lk(mu_);
    running = running_;
  }
  if (running) {
    killCommand();
    waitCompletion();
  }
  join();
}

int CCommand::exitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return waitStatus;
}

void CCommand::launch(const char* commandLine, char* const* environment, const char* userName,
                      std::uint32_t options) {
  (void)ctorOptions_;
  if (commandLine == nullptr) throw CException(EINVAL, "CCommand: no command line");
  {
    qn::MutexLock lk(mu_);
    if (running_) throw CException(EBUSY, "CCommand: a run is going on");
    // The run goes on from here: the child may run its program, and even
    // end, before this thread comes back from starting it, and a thread
    // that saw it at work and waits for the run meanwhile must wait for
    // its end, not find the object idle.
    running_ = true;
    waitStatus_ = 0;
    launching_ = true;
    pendingSignal_ = 0;
  }
  // Until the child's group is known, a signal is kept for it; a launch
  // that fails before there is a child drops it and leaves the object idle
  // (waking whoever waits for the run).
  struct LaunchEnd {
    CCommand* c;
    bool started = false;
    ~LaunchEnd() {
      qn::MutexLock lk(c->mu_);
      c->launching_ = false;
      c->pendingSignal_ = 0;
      if (!started) {
        c->running_ = false;
        c->doneCv_.notify_all();
      }
    }
  } launchEnd{this};
  Launch l;
  splitCommand(commandLine, options, l);
  resolveUser(userName, options, l);

  // The read ends are this side's and never block; the child makes its
  // write ends blocking again.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    throwErrno(e, "CCommand: pipe");
  }
  const ChildStart start{&l, environment, out[1], err[1]};
  const Started child = startChild(start);
  const int startErrno = errno;
  if (child.pid < 0 || child.startError != 0 || child.pidFd < 0) {
    closeFd(out[1]);
    closeFd(err[1]);
  }
  if (child.pid < 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    throwErrno(startErrno, "CCommand: fork");
  }
  if (child.startError != 0) {
    // Reaped already: no signal goes to the number.
    closeFd(out[0]);
    closeFd(err[0]);
    throwErrno(child.startError, std::string("CCommand: cannot run \"") + l.words[0] + "\"");
  }
  const pid_t pid = child.pid;
  {
    // The child runs its program in a group of its own now: signals reach
    // the group from here on, and one asked for meanwhile is sent now.
    qn::MutexLock lk(mu_);
    pid_ = pid;
    launching_ = false;
    if (pendingSignal_ != 0) kill(-pid, pendingSignal_);
    pendingSignal_ = 0;
  }
  outFd_ = out[0];
  errFd_ = err[0];
  pidFd_ = child.pidFd;
  // With a process descriptor the end of the run is the child's end, not
  // that of its streams: this side keeps their write ends until then, so
  // the streams never close under the follower. Otherwise it would be woken
  // once for the streams the child closes as it exits and once more for
  // the exit itself, a switch to it and back on most runs.
  outHold_ = out[1];
  errHold_ = err[1];
  child_ = pid;
  outLen_ = errLen_ = 0;
  capturedOut_[0] = capturedErr_[0] = '\0';
  launchEnd.started = true;
  commandStarted(pid);
}

void CCommand::runUserCommand(const char* commandLine, char* const* environment, const char* userName,
                              std::uint32_t options) {
  waitCompletion();  // the previous run has ended, or there was none
  launch(commandLine, environment, userName, options);
  try {
    detail::FollowerThreads::instance().run([this] { follow(); });
  } catch (...) {
    killCommand();
    follow();
    throw;
  }
}

int CCommand::runUserCommandWait(const char* commandLine, char* const* environment, const char* userName,
                                 int* status, std::uint32_t options) {
  waitCompletion();
  launch(commandLine, environment, userName, options | kWaitRun);
  follow();
  if (status != nullptr) *status = getExitStatus();
  return 0;
}

void* CCommand::run(void*) {
  follow();
  return nullptr;
}

void CCommand::follow() {
  std::exception_ptr failure;
  int ws = 0;
  try {
    char buf[4096];
    bool reaped = false;
    auto drain = [&](int& fd, bool isOut) {
      while (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          std::size_t& len = isOut ? outLen_ : errLen_;
          char* keep = isOut ? capturedOut_ : capturedErr_;
          std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), kCaptureLimit - len);
          std::memcpy(keep + len, buf, take);
          len += take;
          keep[len] = '\0';
          if (isOut) {
            outputCapture(buf, static_cast<int>(n), "", 0);
          } else {
            outputCapture("", 0, buf, static_cast<int>(n));
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          closeFd(fd);
        } else if (errno == EAGAIN) {
          return;
        }
      }
    };
    auto reap = [&](int flags) {
      qn::MutexLock lk(mu_);
      pid_t r;
      while ((r = waitpid(child_, &ws, flags | __WALL)) < 0 && errno == EINTR) {
      }
      if (r == child_) {
        pid_ = 0;
        reaped = true;
      } else if (r < 0) {
        int e = errno;
        pid_ = 0;
        reaped = true;
        throwErrno(e, "CCommand: waitpid");
      }
    };
    while (!reaped) {
      if (outFd_ < 0 && errFd_ < 0) {
        // Both streams closed: the child is ending; wait without reaping, so
        // the group stays signallable until the reap under the lock.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT | __WALL) < 0 &&
               errno == EINTR) {
        }
        reap(0);
        break;
      }
      struct pollfd fds[3];
      nfds_t n = 0;
      int outAt = -1, errAt = -1, pidAt = -1;
      if (outFd_ >= 0) fds[outAt = static_cast<int>(n++)] = {outFd_, POLLIN, 0};
      if (errFd_ >= 0) fds[errAt = static_cast<int>(n++)] = {errFd_, POLLIN, 0};
      if (pidFd_ >= 0) fds[pidAt = static_cast<int>(n++)] = {pidFd_, POLLIN, 0};
      // Without a process descriptor the exit is looked for every 50 ms.
      int rc = poll(fds, n, pidFd_ >= 0 ? -1 : 50);
      if (rc < 0) {
        if (errno == EINTR) continue;
        throwErrno(errno, "CCommand: poll");
      }
      if (outAt >= 0 && fds[outAt].revents != 0) drain(outFd_, true);
      if (errAt >= 0 && fds[errAt].revents != 0) drain(errFd_, false);
      if ((pidAt >= 0 && fds[pidAt].revents != 0) || pidFd_ < 0) {
        reap(pidFd_ >= 0 ? 0 : WNOHANG);
      }
    }
    // What the child wrote before it ended; a process it left behind may
    // keep the pipes open, so read only what is there.
    drain(outFd_, true);
    drain(errFd_, false);
  } catch (...) {
    failure = std::current_exception();
    bool reaped;
    {
      qn::MutexLock lk(mu_);
      reaped = pid_ == 0;
      if (!reaped) kill(-child_, SIGKILL);
    }
    if (!reaped) {
      while (waitpid(child_, &ws, __WALL) < 0 && errno == EINTR) {
      }
      qn::MutexLock lk(mu_);
      pid_ = 0;
    }
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(outHold_);
  closeFd(errHold_);
  closeFd(pidFd_);
  // The run is over whatever the callback does: one that throws still
  // leaves the object complete, and its exception goes on.
  struct Finish {
    CCommand* c;
    const int& ws;
    ~Finish() { c->finish(ws); }
  } finishing{this, ws};
  if (failure) {
    commandError(failure);
  } else {
    commandComplete(exitCodeOf(ws));
  }
}

void CCommand::finish(int waitStatus) {
  qn::MutexLock lk(mu_);
  waitStatus_ = waitStatus;
  running_ = false;
  doneCv_.notify_all();
}

void CCommand::commandStarted(pid_t) noexcept {}
void CCommand::outputCapture(const char*, int, const char*, int) {}
void CCommand::commandComplete(int) {}
void CCommand::commandError(std::exception_ptr) {}

int CCommand::signalCommand(int signal) {
  qn::MutexLock lk(mu_);
  if (pid_ == 0 && launching_) {
    // The child is being started: it gets the signal as soon as its group
    // is known (a kill outweighs any other signal asked for meanwhile).
    if (pendingSignal_ != SIGKILL) pendingSignal_ = signal;
    return 0;
  }
  if (pid_ == 0) return ESRCH;
  return kill(-pid_, signal) == 0 ? 0 : errno;
}

bool CCommand::terminateCommand(qn::Duration grace) {
  if (signalCommand(SIGTERM) == ESRCH) return waitCompletion(grace);
  if (waitCompletion(grace)) return true;
  killCommand();
  return false;
}

bool CCommand::isComplete() const {
  qn::MutexLock lk(mu_);
  return !running_;
}

int CCommand::waitCompletion(int* status) {
  qn::MutexLock lk(mu_);
  while (running_) lk.wait(doneCv_);
  if (status != nullptr) *status = waitStatus_;
  return 0;
}

bool CCommand::waitCompletion(qn::Duration limit, int* status) {
  qn::MutexLock lk(mu_);
  const qn::MonoTime deadline = qn::clock().now() + limit;
  while (running_) {
    if (lk.waitUntil(doneCv_, deadline) == std::cv_status::timeout) break;
  }
  bool done = !running_;
  if (done && status != nullptr) *status = waitStatus_;
  return done;
}

int CCommand::getExitStatus() const {
  qn::MutexLock lk(mu_);
  return waitStatus_;
}

pid_t CCommand::getPid() const {
  qn::MutexLock lk(mu_);
  return pid_;
}

}  // namespace moxa_base
