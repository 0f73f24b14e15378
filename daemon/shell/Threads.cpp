/*
 * Runs the daemon's worker loops, each in a CRunnable that starts itself from its constructor, so
 * what run() uses must exist before the object is made. The session and group services threads
 * dispatch until testSyncSignals() reports a stop; a failure there is traced and goes to fatalEnd.
 * The queue and publisher threads make a single call and end when it returns.
 */
#include "morvane/shell/Threads.h"

#include <cerrno>
#include <string>

#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/ZENOR_die.h"
#include "morvane/shell/DaemonTrace.h"
#include "ZenorPublisher.h"
#include "moxa_base/CTraceManager.h"

std::atomic<int> gGsDispatchErrno{0};

namespace {
std::atomic<ThreadFatalExit> gFatal{nullptr};

constexpr std::uint32_t kTpSessionFailed = 1220;
constexpr std::uint32_t kTpGsDispatchFailed = 1221;
constexpr std::uint32_t kTpPublisherEnded = 1222;
constexpr const char* kSessionDispatchFailed = "Tarn session dispatch failed";
constexpr const char* kGsDispatchFailed = "group services dispatch failed";

// An installed handler may return: ZENOR_die is then skipped, and the calling run() ends its
// thread by returning null.
void fatalEnd(int code, unsigned line, const char* file, const char* msg) {
  if (ThreadFatalExit fatal = gFatal.load()) {
    fatal(code, line, file, msg);
    return;
  }
  ZENOR_die(code, line, file, msg);
}
}  // namespace

void setThreadFatalExit(ThreadFatalExit fatal) { gFatal.store(fatal); }

WKThread::WKThread(TarnSessionDispatch* session) : moxa_base::CRunnable(0, 0, 1, nullptr) { start(session); }

void* WKThread::run(void* arg) {
  auto* session = static_cast<TarnSessionDispatch*>(arg);
  // The try surrounds the whole loop, so the first exception ends dispatching; it is not retried
  // in this thread.
  try {
    while (!testSyncSignals()) session->dispatchAndStay();
    return nullptr;
  } catch (...) {
    const std::string why = exceptionText(std::current_exception());
    if (moxa_base::CTraceComponent* tr = pTrace)
      tr->recordString(kCatErrors, 1, kTpSessionFailed, "%s: %s", kSessionDispatchFailed, why.c_str());
  }
  fatalEnd(kDieRestart, __LINE__, __FILE__, kSessionDispatchFailed);
  return nullptr;
}

GsWKThread::GsWKThread(GsControllerDispatch* controller) : moxa_base::CRunnable(0, 0, 1, nullptr) {
  start(controller);
}

void* GsWKThread::run(void* arg) {
  auto* controller = static_cast<GsControllerDispatch*>(arg);
  int rc = 0;
  while (!testSyncSignals()) {
    rc = controller->dispatch(1);
    // errno is copied at once, before a trace or another library call can change it.
    gGsDispatchErrno.store(errno);
    if (rc != 0) break;
  }
  // rc is also 0 when the stop came before the first dispatch.
  if (rc == 0) return nullptr;  // stopped
  if (moxa_base::CTraceComponent* tr = pTrace)
    tr->recordString(kCatErrors, 1, kTpGsDispatchFailed, "%s: %s errno %d", kGsDispatchFailed,
                     controller->rcName(rc), gGsDispatchErrno.load());
  fatalEnd(kDieNoRestart, __LINE__, __FILE__, kGsDispatchFailed);
  return nullptr;
}

WEXAQThread::WEXAQThread() : moxa_base::CRunnable(0, 0, 1, nullptr) { start(nullptr); }

void* WEXAQThread::run(void*) {
  // Without a queue object the thread just ends, and this counts as no error.
  if (gpWEXAQ != nullptr) gpWEXAQ->startQueue();
  return nullptr;
}

ZenorPublisherThread::ZenorPublisherThread() : moxa_base::CRunnable(0, 0, 1, nullptr) { start(nullptr); }

void* ZenorPublisherThread::run(void*) {
  if (gpPubM != nullptr) gpPubM->startPublish();
  if (moxa_base::CTraceComponent* tr = pTrace) tr->recordId(kCatInfo, 1, kTpPublisherEnded);
  return nullptr;
}
