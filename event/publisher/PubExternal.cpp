/*
 * Runs an external program and feeds it event rows through a pipe on its standard input. publish
 * first has checkExternProcess start the program if needed and write a marker, then writes the row
 * itself. The pipe end fd_ and the child pid_ are the shared state: a start sets them, a stop
 * closes and reaps them. Waits for the child and for pipe space are bounded, so a hanging program
 * cannot hold the caller for good. In test mode the program is only started and its exit code
 * judged.
 */
#include "publisher/PubExternal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

extern char** environ;

namespace {
// With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead of ending this
// process. A handler the host has installed is left in place.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}
}  // namespace

// True means the child was reaped and status is filled. False means the time ran out or waitpid
// failed, so a child that still runs is left to the caller, which passes it to endChild. waitpid
// comes before the time check, so a child that has already ended is reaped even with a bound of
// zero.
bool pubWaitChild(pid_t pid, std::chrono::milliseconds bound, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    if (got < 0 && errno != EINTR) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A pidfd becomes readable when the process ends, so poll wakes at once. Without one, the loop
    // looks again every 5 ms at most.
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

namespace {
// Ends child `pid` that did not end in time, and reaps it: its pid, or -1
// when it is not (or no longer) this process's child to end.
pid_t endChild(pid_t pid, int* status) {
  pid_t got = -1;
  do {
    got = ::waitpid(pid, status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != 0) return got;  // ended meanwhile, or not ours: nothing to kill
  ::kill(pid, SIGKILL);
  do {
    got = ::waitpid(pid, status, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}
}  // namespace

std::vector<std::string> PubExternal::programArgs(const std::string& configPath, const std::string& name,
                                                  bool testMode, int automationMode) {
  return {configPath, name, testMode ? "true" : "false", automationMode == 1 ? "1" : "0"};
}

PubExternal::PubExternal(std::string program, std::vector<std::string> args,
                         std::chrono::milliseconds writeBound)
    : program_(std::move(program)), writeBound_(writeBound) {
  // By convention argv[0] is the program itself, so the caller's arguments start at argv[1].
  argv_.push_back(program_);
  for (std::string& a : args) argv_.push_back(std::move(a));
}

PubExternal::~PubExternal() { stopExternProcess(); }

int PubExternal::startExternProcess() {
  if (program_.empty() || program_[0] != '/') {
    publisher_tracef("PubExternal::startExternProcess(error) not an absolute path: %s", program_.c_str());
    return -1;
  }
  ignoreSigpipeOnce();
  int fds[2];
  // Close-on-exec keeps both ends out of other children. A copy of the write end held elsewhere
  // would keep the program from seeing the end of its input.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    publisher_trace("PubExternal::startExternProcess(error) pipe error");
    return -1;
  }
  // Everything the child needs exists before it does.
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_, which must stay unchanged until the spawn has
  // returned.
  for (std::string& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0 clears close-on-exec there; the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    ::close(fds[1]);
    publisher_tracef("PubExternal::startExternProcess(error) %s: %s", program_.c_str(), std::strerror(rc));
    return -1;
  }
  pid_ = pid;
  if (testMode_) {
    // Nothing is written in test mode: the program sees the end of its
    // input at once.
    ::close(fds[1]);
    return waitTest();
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // writeAll relies on the non-blocking mode set above: a full pipe must give EAGAIN, or a write
  // could block past its bound.
  fd_ = fds[1];
  publisher_tracef("PubExternal::startExternProcess(end) pid %d", static_cast<int>(pid));
  return 0;
}

int PubExternal::waitTest() {
  publisher_trace("PubExternal::startExternProcess() wait for child to exit");
  int status = 0;
  const bool ended = pubWaitChild(pid_, testBound_, &status);
  if (!ended) {
    publisher_tracef("PubExternal::startExternProcess(end) child %d did not end within %lld ms",
                     static_cast<int>(pid_), static_cast<long long>(testBound_.count()));
    endChild(pid_, &status);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  if (!WIFEXITED(status)) {
    publisher_trace("PubExternal::startExternProcess(end) child failed");
    return -1;
  }
  if (WEXITSTATUS(status) != 0) {
    publisher_trace("PubExternal::startExternProcess(end) child exited with rc != 0");
    return -1;
  }
  publisher_trace("PubExternal::startExternProcess(end) child exited with rc == 0");
  return 0;
}

// One deadline covers the whole block, however many partial writes it takes: with a bound of 1000
// ms and 700 ms used, the next poll waits at most 300 ms. On false, part of the block may already
// be in the pipe.
bool PubExternal::writeAll(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto deadline = std::chrono::steady_clock::now() + writeBound_;
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      publisher_trace("PubExternal::writeToExternProcess(error) the program does not read");
      return false;
    }
    pollfd pfd{fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

void PubExternal::reapIfEnded() {
  if (pid_ <= 0) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
}

int PubExternal::checkExternProcess() {
  if (testMode_) {
    // The test's result is the start's.
    const int rc = startExternProcess();
    publisher_trace("PubExternal::checkExternProcess(end) publisher test done.");
    return rc;
  }
  if (fd_ < 0 && startExternProcess() != 0) return -1;
  // The marker doubles as a probe. If it cannot be written, the old program is stopped before the
  // new start, which overwrites fd_ and pid_, and the marker is tried once more.
  if (writeAll(kPubMarker, PubStreamReader::kMarkerSize)) return 0;
  stopExternProcess(std::chrono::milliseconds(1000));
  if (startExternProcess() != 0) {
    publisher_trace("PubExternal::checkExternProcess() publisher start failed");
    return -1;
  }
  ++restarts_;
  if (!writeAll(kPubMarker, PubStreamReader::kMarkerSize)) {
    publisher_trace("PubExternal::checkExternProcess() publisher restart failed");
    return -1;
  }
  publisher_trace("PubExternal::checkExternProcess() publisher restarted");
  return 0;
}

int PubExternal::writeToExternProcess(const ixo_evt_table_row_t* row) {
  if (fd_ < 0 || row == nullptr) return -1;
  // The row goes out as its raw bytes, so the program must read it with the same structure layout.
  if (writeAll(row, sizeof *row)) return 0;
  publisher_trace("PubExternal::writeToExternProcess(error) write error pipe");
  reapIfEnded();
  return -1;
}

int PubExternal::publish(const ixo_evt_table_row_t* row) {
  if (checkExternProcess() != 0) return -1;
  return writeToExternProcess(row);
}

int PubExternal::stopExternProcess(std::chrono::milliseconds bound) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  // The end of input asks the program to stop; one that does not within
  // the bound is ended.
  int status = 0;
  pid_t got = pid_;
  if (!pubWaitChild(pid_, bound, &status)) got = endChild(pid_, &status);
  pid_ = -1;
  if (got <= 0) return -1;
  // A normal end gives the exit code and an end by signal gives 128 plus its number, so a child
  // killed with SIGKILL (9) yields 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
