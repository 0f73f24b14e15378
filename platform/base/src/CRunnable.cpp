#include "moxa_base/CRunnable.h"

#include <cxxabi.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "moxa_base/CException.h"
#include "moxa_base/CTraceManager.h"
#include "qn/mutex.h"

namespace moxa_base {

namespace {

using qn::Mutex;
using qn::MutexLock;

// Standard error gets the line with a line end; the trace record is the same
// text without one.
constexpr char kEndedByExceptionText[] = "Thread %ld ended by an exception: %s";
constexpr char kHandlerFailedText[] = "Thread %ld: its exception handler failed: %s";
constexpr char kOrphanExceptionText[] = "Thread %ld ended by an exception after its object was deleted: %s";
constexpr char kDestroyedWhileRunningText[] =
    "moxa_base::CRunnable: object destroyed by another thread while its thread runs; aborting\n";
constexpr char kUnknownExceptionText[] = "an exception outside the standard exception family";
constexpr char kNoExceptionText[] = "no exception";
constexpr char kBusyText[] = "The thread of this object is still running";
constexpr char kJoinSelfText[] = "A thread cannot join itself";
constexpr char kCreateFailedText[] = "Cannot create a thread: ";

// Where a runnable records an escaped exception in its trace component:
// category 0 ("Errors" in every component of this system), level 1.
constexpr std::uint32_t kTraceCategoryErrors = 0;
constexpr std::uint32_t kTraceLevel = 1;
constexpr std::uint32_t kExceptionTracePoint = 0xE001u;

// The signals a thread must keep receiving whatever it blocks: they report
// its own faults and cannot be deferred.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};

long kernelThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// The state of the run this thread executes (null on threads that are not
// runnables): lets an object tell its own thread from others without a
// system thread id, which the creator learns only after the thread may
// already run.
thread_local const void* tCurrentState = nullptr;

void writeLine(const char* format, long tid, const std::string& text) {
  std::fprintf(stderr, format, tid, text.c_str());
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

// Shared by the object and its running thread, so that the thread can mark
// its end after its object is gone (a thread that deletes its own object).
struct CRunnable::State {
  enum class Phase { kIdle, kRunning, kFinished };

  Mutex mu;
  std::condition_variable cv;
  Phase phase QN_GUARDED_BY(mu) = Phase::kIdle;
  bool stopRequested QN_GUARDED_BY(mu) = false;
  bool stopHandled QN_GUARDED_BY(mu) = false;
  // The object was deleted by its own thread: touch it no more.
  bool orphaned QN_GUARDED_BY(mu) = false;
  void* result QN_GUARDED_BY(mu) = nullptr;
  // A joinable system thread that nobody has pthread_join'ed yet.
  bool unreaped QN_GUARDED_BY(mu) = false;
  pthread_t thread QN_GUARDED_BY(mu){};

  // Hands the reaping of a finished joinable thread to the caller, once; the
  // caller pthread_joins it after letting go of the lock.
  bool claimReap(pthread_t* out) QN_REQUIRES(mu) {
    if (phase == Phase::kRunning || !unreaped) return false;
    unreaped = false;
    *out = thread;
    return true;
  }

  bool isOrphaned() {
    MutexLock lk(mu);
    return orphaned;
  }

  void finish(void* runResult) {
    MutexLock lk(mu);
    phase = Phase::kFinished;
    result = runResult;
    if (orphaned && unreaped) {
      // Nobody is left to join this thread.
      unreaped = false;
      pthread_detach(pthread_self());
    }
    cv.notify_all();
  }
};

struct CRunnable::Boot {
  CRunnable* self;
  std::shared_ptr<State> state;
  void* arg;
};

CRunnable::CRunnable(std::size_t stackSize, int blockSignals, int joinable, CTraceComponent* trace)
    : stackSize_(stackSize),
      blockSignals_(blockSignals != 0),
      joinable_(joinable != 0),
      trace_(trace),
      state_(std::make_shared<State>()) {}

CRunnable::~CRunnable() {
  State& st = *state_;
  pthread_t thread{};
  bool mustJoin = false;
  {
    MutexLock lk(st.mu);
    if (st.phase == State::Phase::kRunning) {
      if (tCurrentState == &st) {
        // run() deletes its own object; the thread ends by itself.
        st.orphaned = true;
        return;
      }
      // run() is executing on an object whose subclass part is gone already:
      // going on would run on destroyed members.
      std::fputs(kDestroyedWhileRunningText, stderr);
      std::abort();
    }
    mustJoin = st.claimReap(&thread);
  }
  if (mustJoin) pthread_join(thread, nullptr);
}

void CRunnable::start(void* arg) {
  State& st = *state_;
  for (;;) {
    pthread_t previous{};
    {
      MutexLock lk(st.mu);
      if (st.phase == State::Phase::kRunning) throw CException(EBUSY, kBusyText);
      if (!st.claimReap(&previous)) {
        // The lock is held through the creation, so that a stop() or join()
        // right after start() sees the new run, and the new thread's own
        // first look at the state waits for it to be complete.
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc != 0) throw CException(rc, std::string(kCreateFailedText) + std::strerror(rc));
        pthread_attr_setdetachstate(&attr, joinable_ ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
        if (stackSize_ != 0) {
          std::size_t size = stackSize_ < static_cast<std::size_t>(PTHREAD_STACK_MIN)
                                 ? static_cast<std::size_t>(PTHREAD_STACK_MIN)
                                 : stackSize_;
          const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
          size = (size + page - 1) / page * page;
          rc = pthread_attr_setstacksize(&attr, size);
          if (rc != 0) {
            pthread_attr_destroy(&attr);
            throw CException(rc, std::string(kCreateFailedText) + std::strerror(rc));
          }
        }
        sigset_t previousMask;
        if (blockSignals_) {
          // The new thread inherits the creator's mask at creation, so no
          // signal can reach it before the mask applies.
          sigset_t blocked;
          sigfillset(&blocked);
          for (int sig : kSynchronousSignals) sigdelset(&blocked, sig);
          pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
        }
        auto* boot = new Boot{this, state_, arg};
        st.phase = State::Phase::kRunning;
        st.stopRequested = false;
        st.stopHandled = false;
        st.orphaned = false;
        st.result = nullptr;
        pthread_t thread{};
        rc = pthread_create(&thread, &attr, &CRunnable::threadMain, boot);
        if (blockSignals_) pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
          delete boot;
          st.phase = State::Phase::kIdle;
          throw CException(rc, std::string(kCreateFailedText) + std::strerror(rc));
        }
        st.thread = thread;
        st.unreaped = joinable_;
        return;
      }
    }
    // The previous run has ended; its thread is reaped before a new one
    // takes its place.
    pthread_join(previous, nullptr);
  }
}

// The handlers of pthread_exit's forced unwinding bind a reference to an
// object the unwinder never makes; the sanitizer's null check would stop on
// that well-known idiom.
__attribute__((no_sanitize("null"))) void* CRunnable::threadMain(void* p) {
  std::unique_ptr<Boot> boot(static_cast<Boot*>(p));
  CRunnable* const self = boot->self;
  const std::shared_ptr<State> st = std::move(boot->state);
  void* const arg = boot->arg;
  boot.reset();
  tCurrentState = st.get();

  void* result = nullptr;
  try {
    result = self->run(arg);
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation: the unwinding must go on.
    st->finish(nullptr);
    throw;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (st->isOrphaned()) {
      writeLine(kOrphanExceptionText, kernelThreadId(), exceptionText(error));
    } else {
      try {
        self->handleException(error);
      } catch (abi::__forced_unwind&) {
        st->finish(nullptr);
        throw;
      } catch (...) {
        writeLine(kHandlerFailedText, kernelThreadId(), exceptionText(std::current_exception()));
        writeLine(kEndedByExceptionText, kernelThreadId(), exceptionText(error));
      }
    }
  }
  tCurrentState = nullptr;
  st->finish(result);
  return result;
}

void CRunnable::stop() {
  State& st = *state_;
  MutexLock lk(st.mu);
  if (st.phase != State::Phase::kRunning || st.stopRequested) return;
  st.stopRequested = true;
  st.cv.notify_all();
}

void* CRunnable::join() {
  State& st = *state_;
  if (tCurrentState == &st) throw CException(EDEADLK, kJoinSelfText);
  void* result = nullptr;
  pthread_t thread{};
  bool mustJoin = false;
  {
    MutexLock lk(st.mu);
    while (st.phase == State::Phase::kRunning) lk.wait(st.cv);
    if (st.phase == State::Phase::kFinished) result = st.result;
    mustJoin = st.claimReap(&thread);
  }
  if (mustJoin) pthread_join(thread, nullptr);
  return result;
}

bool CRunnable::join(qn::Duration limit) {
  State& st = *state_;
  if (tCurrentState == &st) throw CException(EDEADLK, kJoinSelfText);
  pthread_t thread{};
  bool mustJoin = false;
  {
    MutexLock lk(st.mu);
    const qn::MonoTime deadline = qn::clock().now() + limit;
    while (st.phase == State::Phase::kRunning) {
      if (lk.waitUntil(st.cv, deadline) == std::cv_status::timeout && st.phase == State::Phase::kRunning) {
        return false;
      }
    }
    mustJoin = st.claimReap(&thread);
  }
  if (mustJoin) pthread_join(thread, nullptr);
  return true;
}

bool CRunnable::syncStop() {
  stop();
  if (tCurrentState == state_.get()) return false;
  join();
  return true;
}

bool CRunnable::syncStop(qn::Duration limit) {
  stop();
  if (tCurrentState == state_.get()) return false;
  return join(limit);
}

bool CRunnable::testSyncSignals() {
  State& st = *state_;
  bool requested = false;
  bool callHandler = false;
  {
    MutexLock lk(st.mu);
    requested = st.stopRequested;
    if (requested && !st.stopHandled && tCurrentState == &st) {
      st.stopHandled = true;
      callHandler = true;
    }
  }
  // Outside the lock: the handler may call stop(), join other threads, or
  // delete objects.
  if (callHandler) handleSyncSignals();
  return requested;
}

bool CRunnable::sleep(qn::Duration d) {
  State& st = *state_;
  {
    MutexLock lk(st.mu);
    const qn::MonoTime deadline = qn::clock().now() + d;
    while (!st.stopRequested) {
      if (lk.waitUntil(st.cv, deadline) == std::cv_status::timeout) break;
    }
  }
  return testSyncSignals();
}

void CRunnable::handleException(std::exception_ptr error) {
  const std::string text = exceptionText(error);
  const long tid = kernelThreadId();
  writeLine(kEndedByExceptionText, tid, text);
  if (trace_ != nullptr) {
    trace_->recordString(kTraceCategoryErrors, kTraceLevel, kExceptionTracePoint, kEndedByExceptionText, tid,
                         text.c_str());
  }
}

void CRunnable::handleSyncSignals() {}

std::string CRunnable::exceptionText(std::exception_ptr error) {
  if (!error) return kNoExceptionText;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kUnknownExceptionText;
  }
}

}  // namespace moxa_base
