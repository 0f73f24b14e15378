/*
 * Drives one child process through its pid and the parent's ends of its input and output pipes,
 * where -1 stands for a pipe that is absent or closed. Output gathers in buffer_, from which
 * readLine cuts whole lines; readUntil and waitEnd are loops over readLine. The child is reaped in
 * running() or kill9(), which store the raw wait status and set ended_. After that no signal is
 * sent, because the system may have given the pid to another process.
 */
#include "qn_cluster/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qn/clock.h"

namespace qn_cluster {

// A pid of zero or less counts as already ended, so nothing signals or waits for it.
ChildProcess::ChildProcess(pid_t pid, int stdinFd, int stdoutFd)
    : pid_(pid), stdin_(stdinFd), stdout_(stdoutFd), ended_(pid <= 0) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Assigning over a live child kills it. The source is left ended and without pipes, so its
    // destructor touches nothing that moved here.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    status_ = other.status_;
    ended_ = std::exchange(other.ended_, true);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  kill9();
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  stdin_ = stdout_ = -1;
  pid_ = -1;
  buffer_.clear();
}

bool ChildProcess::running() {
  if (ended_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = st;
    ended_ = true;
    return false;
  }
  return true;
}

bool ChildProcess::writeLine(const std::string& line) {
  if (stdin_ < 0) return false;
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the rest is offered again from `done`.
    ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ChildProcess::readLine(std::string* line, std::chrono::milliseconds guard) {
  const qn::MonoTime deadline = qn::clock().now() + guard;
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line that has already arrived is
    // returned even when no time is left.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (stdout_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qn::clock().now());
    if (left.count() <= 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    // Waits in slices of at most 100 ms and reads qn::clock() again between them: with 250 ms
    // left, the slices are 100, 100 and 50.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the output the next round returns false; text without a newline stays in
    // buffer_, where waitEnd picks it up.
    if (n <= 0) {
      ::close(stdout_);
      stdout_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::readUntil(const std::string& prefix, std::string* line, std::chrono::milliseconds guard) {
  const qn::MonoTime deadline = qn::clock().now() + guard;
  std::string l;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qn::clock().now());
    if (left.count() <= 0 || !readLine(&l, left)) return false;
    if (l.compare(0, prefix.size(), prefix) == 0) {
      *line = l;
      return true;
    }
  }
}

bool ChildProcess::waitEnd(std::string* output, std::chrono::milliseconds guard) {
  const qn::MonoTime deadline = qn::clock().now() + guard;
  std::string line;
  output->clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qn::clock().now());
    if (left.count() <= 0 || !readLine(&line, left)) break;
    *output += line + "\n";
  }
  // Output that ended without a newline.
  *output += std::exchange(buffer_, std::string());
  while (running() && qn::clock().now() < deadline) qn::clock().sleepFor(std::chrono::milliseconds(5));
  // A child can close its output and run on, so its end is awaited separately, under the same
  // deadline. One that outlasts it is killed, and *output keeps what it wrote.
  if (!running()) return true;
  kill9();
  return false;
}

void ChildProcess::kill9() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  ended_ = true;
}

int ChildProcess::terminate(std::chrono::milliseconds guard) {
  // The result is a raw wait status, to be read with WIFEXITED and its like.
  if (!running()) return status_;
  ::kill(pid_, SIGTERM);
  const qn::MonoTime deadline = qn::clock().now() + guard;
  while (running()) {
    if (qn::clock().now() >= deadline) {
      kill9();
      break;
    }
    qn::clock().sleepFor(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::askToEnd() {
  if (running()) ::kill(pid_, SIGTERM);
}

void ChildProcess::closeInput() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

}  // namespace qn_cluster
