// CCommand: one run of one command line as a named user, in a process
// group of its own, with exactly the environment it is given and with its
// standard output and standard error captured.
//
// The child: a fresh process group (its pid is the group id), the user's
// supplementary groups, group id and user id (resolved before the fork, so
// nothing unsafe runs between fork and exec), every signal at its default
// disposition and unblocked, standard input on /dev/null, standard output
// and error on pipes to this object, and no other descriptor open. The
// command line goes to "/bin/sh -c" unless the options say to split it.
// The environment is the given list and nothing else (no PATH is added).
// The child shares this process's memory until it runs its program (no
// page tables are copied; the starting thread waits meanwhile), and its
// end sends no SIGCHLD here: it is seen on a process descriptor. (Built
// with a sanitizer, whose runtime does not follow such a child, the child
// is forked and its end is signalled as usual.)
//
// User: as root any user may be named; otherwise only the process's own user
// (or a null or empty name, which means the process's own user). A user that
// cannot be resolved, or that this process may not become, is refused with
// CException before anything is started.
//
// Runs:
//   runUserCommand      starts the child and returns; a thread given to
//                       this run alone for its length (a follower, taken
//                       from a set of the process's kept for the next
//                       run rather than made for each) reads the output,
//                       calls outputCapture with every chunk, reaps the
//                       child and then calls commandComplete(exit code),
//                       or commandError(exception) when reading or reaping
//                       failed. A run still going on is waited for first.
//   runUserCommandWait  the same on the caller's thread; returns when the
//                       child has ended (the callbacks are called there too).
// A run goes on from the moment a run call starts it: the child may run its
// program, and even end, before the starting thread comes back, and a
// thread that waits for the run meanwhile waits for its end. Once the child
// runs its program, commandStarted(pid) is called on the starting thread,
// before the run call returns and before any output is read.
// A failure to start (an unknown user, no pipe, no fork, exec refused) is
// thrown by both, as CException with the errno; the object is then idle and
// may be run again (a thread waiting for the run is woken).
//
// Exit code: commandComplete receives exitCodeOf(wait status): the exit
// code of a child that exited, 128 plus the signal number of one that a
// signal ended. getExitStatus() gives the raw wait status.
//
// Output: besides the outputCapture calls, the first kCaptureLimit bytes of
// each stream are kept (getStdout, getStderr; NUL-terminated); more is read
// and dropped, so a chatty command neither blocks nor grows the daemon.
// Output written after the child has ended by a process it left behind is
// not waited for: once the child is reaped what is already in the pipes is
// read and the run ends.
//
// Signals go to the whole process group (signalCommand, killCommand,
// terminateCommand), and only while the child has not been reaped, so a
// group id that the system gave away again is never signalled. A signal
// asked for while a start is under way (the child may already run before
// the starting thread knows its group) is kept and sent as soon as the
// group is known.
//
// Thread safety: the run calls (runUserCommand, runUserCommandWait) belong to
// one owner thread; signalCommand, killCommand, isComplete, waitCompletion,
// getExitStatus and getPid may be called from any thread while a run goes
// on. The callbacks run on the run's follower (asynchronous runs) or the
// caller's thread (waiting runs), never with an internal lock held; the
// follower starts with every asynchronous signal blocked. The object is
// complete once the callback has returned, also when it threw (the
// exception then goes on: to the caller of a waiting run, to standard
// error from a follower).
// Lifetime: delete the object only when no run is going on (isComplete(), or
// after waitCompletion()); the destructor of a still-running command kills
// its group and waits for its end.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <qn/clock.h>
#include <qn/mutex.h>
#include <qn/thread_annotations.h>

#include "moxa_base/CRunnable.h"

namespace moxa_base {

class CCommand : public CRunnable {
 public:
  // Options. Construction takes kNewProcessGroup (always given in this
  // system; a command always gets a process group of its own, the bit only
  // names it). The run calls take the capture bits (3 for an asynchronous
  // run), kWaitRun for a waiting run, and the two run settings.
  enum Options : std::uint32_t {
    kCaptureStdout = 0x1,
    kCaptureStderr = 0x2,
    kNewProcessGroup = 0x1000,
    kWaitRun = 0x8000,
    // Run setting: the command line is split at blanks and its first word
    // executed directly, without a shell.
    kNoShell = 0x10000,
    // Run setting: the child starts in the user's home directory (when it
    // exists) instead of "/".
    kHomeDirectory = 0x20000,
  };
  static constexpr std::size_t kCaptureLimit = 1023;

  explicit CCommand(std::uint32_t options);
  ~CCommand() override;

  void runUserCommand(const char* commandLine, char* const* environment, const char* userName,
                      std::uint32_t options);
  // Returns 0; the wait status goes to `*status` (when not null).
  int runUserCommandWait(const char* commandLine, char* const* environment, const char* userName, int* status,
                         std::uint32_t options);

  // Sends `signal` to the command's process group. 0 when sent, else the
  // errno (ESRCH when no child runs).
  int signalCommand(int signal);
  int killCommand() { return signalCommand(9); }
  // SIGTERM to the group, then SIGKILL when the child has not ended within
  // `grace` (measured on qn::clock()). True when the child had ended.
  bool terminateCommand(qn::Duration grace);

  // True when no run is going on: never started, a start that failed, or
  // the child has been reaped and the callbacks have returned. False from
  // the beginning of a run call on.
  bool isComplete() const;
  // Waits until the run is complete; the wait status goes to `*status`.
  // Returns 0. An idle object answers at once.
  int waitCompletion(int* status = nullptr);
  // The same with a limit; false when the run has not completed in time.
  bool waitCompletion(qn::Duration limit, int* status = nullptr);
  int getExitStatus() const;
  // The child's pid (also its process group id) while it runs, else 0.
  pid_t getPid() const;

  const char* getStdout() const { return capturedOut_; }
  const char* getStderr() const { return capturedErr_; }

  static int exitCodeOf(int waitStatus);

 protected:
  void* run(void* arg) override;
  // The child runs its program, in process group `pid`; on the starting
  // thread, with no internal lock held. It must not throw, and the child's
  // output waits while it runs.
  virtual void commandStarted(pid_t pid) noexcept;
  // Each chunk of output as it is read (either length may be 0).
  virtual void outputCapture(const char* out, int outLength, const char* err, int errLength);
  virtual void commandComplete(int exitCode);
  virtual void commandError(std::exception_ptr error);

 private:
  struct Child;
  void launch(const char* commandLine, char* const* environment, const char* userName, std::uint32_t options);
  // Reads the pipes, reaps the child and calls the callbacks; the body of
  // both kinds of run.
  void follow();
  void finish(int waitStatus);

  const std::uint32_t ctorOptions_;
  mutable qn::Mutex mu_;
  std::condition_variable doneCv_;
  bool running_ QN_GUARDED_BY(mu_) = false;
  pid_t pid_ QN_GUARDED_BY(mu_) = 0;  // 0 once reaped
  // A start is under way and its child's group not yet known; a signal
  // asked for meanwhile (0: none) is sent once it is.
  bool launching_ QN_GUARDED_BY(mu_) = false;
  int pendingSignal_ QN_GUARDED_BY(mu_) = 0;
  int waitStatus_ QN_GUARDED_BY(mu_) = 0;
  // Written by the thread that follows the run, read after it is complete.
  int outFd_ = -1, errFd_ = -1, pidFd_ = -1;
  // The write ends of the capture pipes, kept open by this side while a
  // child with a process descriptor runs (-1 otherwise).
  int outHold_ = -1, errHold_ = -1;
  pid_t child_ = 0;
  std::size_t outLen_ = 0, errLen_ = 0;
  char capturedOut_[kCaptureLimit + 1] = {};
  char capturedErr_[kCaptureLimit + 1] = {};
};

}  // namespace moxa_base
