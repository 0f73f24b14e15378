// The thread wrappers of the daemon's long-running loops. Each is a
// framework runnable thread that starts itself when made and only wraps
// its loop.
//
// Fatal ends: a loop that cannot go on ends the daemon through the fatal
// exit routine (ThreadFatalExit), never silently.
//
// Lifetime: stop the thread (CRunnable::syncStop) before deleting it; the
// session and group-services loops see the stop between two dispatches.
#pragma once

#include <atomic>

#include "moxa_base/CRunnable.h"

// The fatal exit the wrappers call: ZENOR_die unless another routine is
// installed (tests record the call instead of ending the process; null
// restores ZENOR_die).
using ThreadFatalExit = void (*)(int code, unsigned line, const char* file, const char* msg);
void setThreadFatalExit(ThreadFatalExit fatal);

// Fatal-exit codes the wrappers use.
inline constexpr int kDieRestart = 0;    // exit; the controller restarts the daemon
inline constexpr int kDieNoRestart = 9;  // exit without restart

// What WKThread dispatches: the daemon's Tarn session. dispatchAndStay()
// delivers pending responses and events (blocking until some arrive) and
// throws when the session can no longer be dispatched.
class TarnSessionDispatch {
 public:
  virtual void dispatchAndStay() = 0;

 protected:
  virtual ~TarnSessionDispatch() = default;
};

// What GsWKThread dispatches: the group-services controller. dispatch(1)
// blocks until callbacks are delivered and answers 0, or a failure code.
class GsControllerDispatch {
 public:
  virtual int dispatch(int flag) = 0;
  // The name of a dispatch result, for the trace.
  virtual const char* rcName(int rc) const = 0;

 protected:
  virtual ~GsControllerDispatch() = default;
};

// errno after the latest group-services dispatch.
extern std::atomic<int> gGsDispatchErrno;

// Dispatches the Tarn session until it fails. Responses, completion
// callbacks and event callbacks run on this thread. A dispatch that throws
// ends the daemon with restart: a daemon that no longer hears its session
// must not go on.
class WKThread : public moxa_base::CRunnable {
 public:
  explicit WKThread(TarnSessionDispatch* session);

 protected:
  void* run(void* session) override;
};

// Dispatches group-services callbacks; a failing dispatch ends the daemon
// without restart.
class GsWKThread : public moxa_base::CRunnable {
 public:
  explicit GsWKThread(GsControllerDispatch* controller);

 protected:
  void* run(void* controller) override;
};

// Runs the rules-engine queue (gpWEXAQ->startQueue()); the queue's loop
// does not return while the daemon runs.
class WEXAQThread : public moxa_base::CRunnable {
 public:
  WEXAQThread();

 protected:
  void* run(void*) override;
};

// Runs the event publisher (gpPubM->startPublish()) until its queue stops.
class ZenorPublisherThread : public moxa_base::CRunnable {
 public:
  ZenorPublisherThread();

 protected:
  void* run(void*) override;
};
