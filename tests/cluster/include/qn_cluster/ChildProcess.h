// ChildProcess: a process the cluster harness started, with pipes to its
// standard input and output.
//
// Ownership: the object owns the process. Its destructor kills it (SIGKILL)
// and reaps it, so a failing test never leaves a child behind. Moving
// transfers the ownership.
//
// Thread safety: one thread at a time per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace qn_cluster {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int stdinFd, int stdoutFd);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Whether the process has not ended yet (reaps it when it has).
  bool running();
  // The wait status once the process has ended (valid when !running()).
  int status() const { return status_; }

  // Writes `line` and a newline to the child's standard input.
  bool writeLine(const std::string& line);
  // Reads the next line of the child's standard output (without the
  // newline). False when the output ended or `guard` passed first; the guard
  // only keeps a broken test from hanging.
  bool readLine(std::string* line, std::chrono::milliseconds guard = std::chrono::seconds(30));
  // Reads lines until one starts with `prefix`; that line goes to `*line`.
  bool readUntil(const std::string& prefix, std::string* line,
                 std::chrono::milliseconds guard = std::chrono::seconds(30));

  // Reads the child's output to its end and waits for the child's end,
  // both within `guard`. False when the guard passed first (the child is
  // then killed, kill -9); `*output` gets what was read either way.
  bool waitEnd(std::string* output, std::chrono::milliseconds guard);

  // kill -9 and reap.
  void kill9();
  // SIGTERM, then waits up to `guard` for the end (SIGKILL after it).
  // Returns the wait status.
  int terminate(std::chrono::milliseconds guard = std::chrono::seconds(30));
  // SIGTERM without waiting: several children asked first end side by
  // side, and terminate() then only waits for each.
  void askToEnd();
  // Closes the child's standard input (many children end on it).
  void closeInput();

 private:
  void reset();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = 0;
  bool ended_ = true;
  std::string buffer_;
};

}  // namespace qn_cluster
