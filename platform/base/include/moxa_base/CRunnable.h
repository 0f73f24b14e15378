// CRunnable: a thread object. A subclass supplies run(); start() runs it on
// a new thread; stop(), syncStop() and join() end and reap it.
//
// Construction arguments, CRunnable(stackSize, blockSignals, joinable, trace);
// the framework's threads use (0, 0, 1, 0):
//   stackSize     bytes of stack for the thread; 0 takes the system default;
//                 a size below the system minimum is raised to it.
//   blockSignals  non-zero: the thread starts with every asynchronous signal
//                 blocked (all but SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
//                 SIGABRT and SIGSYS), so that process signals reach the
//                 thread that waits for them; 0: the thread takes the signal
//                 mask of the thread that calls start(), as POSIX threads do.
//   joinable      non-zero: the system thread is reaped by join(), syncStop()
//                 or the destructor; 0: it is detached at creation and gives
//                 its resources back by itself. In both modes join() waits
//                 until run() has returned.
//   trace         trace component (may be null) that receives the record of
//                 an exception that escapes run(); standard error always
//                 gets it too.
//
// Stopping is cooperative. stop() posts a stop request; run() sees it at its
// check points, testSyncSignals() and sleep(), which call the subclass's
// handleSyncSignals() on the runnable's own thread the first time they see
// the request, and then returns. syncStop() is the handshake: it posts the
// request and waits until run() has returned, so that the object may then be
// deleted. A request posted while the thread runs stays until run() returns;
// the next start() begins without one.
//
// Exceptions: anything that escapes run() goes to handleException() on the
// runnable's own thread, whose default writes a record (standard error, and
// the trace component when one was given); the thread then ends. Nothing that
// leaves run() ends the process, and no thread ends by an exception without a
// record. A thread ended by pthread_exit or cancellation is let go (the
// unwinding is not swallowed) and counts as finished.
//
// Lifetime: delete a runnable only when its thread is not running: after
// join() or a syncStop() that returned true, or from inside run() itself (a
// thread that deletes its own object, which must then touch no member before
// returning). Deleting it from another thread while run() is still going is a
// fault: the process aborts with a message rather than run on a destroyed
// object.
//
// Thread safety: start, stop, join and syncStop may be called from any
// thread; join and syncStop from the runnable's own thread cannot wait for
// themselves (join throws CException EDEADLK, syncStop posts the request and
// returns false). testSyncSignals and sleep are for run() on its own thread.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "qn/clock.h"

namespace moxa_base {

class CTraceComponent;

class CRunnable {
 public:
  CRunnable(std::size_t stackSize, int blockSignals, int joinable, CTraceComponent* trace);
  virtual ~CRunnable();

  CRunnable(const CRunnable&) = delete;
  CRunnable& operator=(const CRunnable&) = delete;

  // Starts run(arg) on a new thread. Throws CException: EBUSY while the
  // previous run is still going, or the error of the thread creation (EAGAIN,
  // EINVAL for an impossible stack size); the object is then unchanged.
  void start(void* arg = nullptr);

  // Posts a stop request and returns at once. Does nothing while no thread
  // runs.
  void stop();

  // Waits until run() has returned (and handleException, when run() threw);
  // returns run()'s result (null after an exception). Returns null at once
  // when the runnable was never started.
  void* join();
  // The same with a limit; true when run() has returned within it.
  bool join(qn::Duration limit);

  // stop(), then join(): true when run() has returned (within the limit).
  bool syncStop();
  bool syncStop(qn::Duration limit);

 protected:
  // The thread's body.
  virtual void* run(void* arg) = 0;
  // Receives whatever escaped run(), on the runnable's own thread. The
  // default records the exception (exceptionText) and returns. An exception
  // that escapes an override is recorded on standard error.
  virtual void handleException(std::exception_ptr error);
  // Called on the runnable's own thread by testSyncSignals() or sleep() the
  // first time they see a posted stop request, before they return true: the
  // place to let go of what run() holds. The default does nothing.
  virtual void handleSyncSignals();

  // Check point for run(): true when a stop has been requested (run() should
  // then return). Calls handleSyncSignals() once per request.
  bool testSyncSignals();
  // Sleeps `d` (through qn::clock()), or less when a stop request arrives;
  // then the check point. True when a stop has been requested.
  bool sleep(qn::Duration d);

  CTraceComponent* getTraceComponent() const { return trace_; }

  // The text of an exception: what() for the standard family, a fixed text
  // for anything else.
  static std::string exceptionText(std::exception_ptr error);

 private:
  struct State;
  struct Boot;
  static void* threadMain(void* boot);

  const std::size_t stackSize_;
  const bool blockSignals_;
  const bool joinable_;
  CTraceComponent* const trace_;
  const std::shared_ptr<State> state_;
};

}  // namespace moxa_base
