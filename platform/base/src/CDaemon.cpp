/*
 * Turns daemon requests into handler calls and sends the handlers' texts back to the requester.
 * dispatchRequest() copies the request data, takes the request lock, installs the caller's sink
 * for this thread and picks a handler by request number; dae_inform_printf() formats a handler's
 * reply and passes it to that sink. The stop state has a lock of its own, so other threads can
 * query it while a request is being handled.
 */
#include "moxa_base/CDaemon.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "moxa_base/CTraceManager.h"
#include "qn/mutex.h"

namespace moxa_base {

namespace {

using qn::Mutex;
using qn::MutexLock;

// The reply sink of the request this thread is handling. Thread-local
// because a handler's replies belong to its own request, and several daemon
// objects (tests, or one process serving several) may dispatch at once.
thread_local DaeReplySink* tReplySink = nullptr;

// Puts back the earlier sink instead of null, so that a handler which dispatches to another daemon
// object on the same thread can still reply to its own request afterwards.
class ScopedReplySink {
 public:
  explicit ScopedReplySink(DaeReplySink* sink) : previous_(tReplySink) { tReplySink = sink; }
  ~ScopedReplySink() { tReplySink = previous_; }
  ScopedReplySink(const ScopedReplySink&) = delete;
  ScopedReplySink& operator=(const ScopedReplySink&) = delete;

 private:
  DaeReplySink* previous_;
};

std::string orEmpty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

struct CDaemon::StopState {
  Mutex mu;
  bool exiting QN_GUARDED_BY(mu) = false;
  int code QN_GUARDED_BY(mu) = 0;
  std::function<void(int)> listener QN_GUARDED_BY(mu);
};

CDaemon::CDaemon(const char* name, const char* defaultTraceSpec, const char* maxTraceSpec)
    : name_(orEmpty(name)),
      defaultTraceSpec_(orEmpty(defaultTraceSpec)),
      maxTraceSpec_(orEmpty(maxTraceSpec)),
      stop_(std::make_unique<StopState>()) {}

CDaemon::~CDaemon() = default;

void CDaemon::stopNormal() { stopExecution(0); }

void CDaemon::stopForce() { stopExecution(0); }

int CDaemon::stopCancel(int) {
  dae_inform_printf(kStopCancelText, name_.c_str());
  return DAE_RC_UNSUPPORTED;
}

int CDaemon::traceOn(int) { return applyTraceSpec(maxTraceSpec_, true); }

int CDaemon::traceOff() { return applyTraceSpec(defaultTraceSpec_, true); }

int CDaemon::refresh() {
  dae_inform_printf(kRefreshText, name_.c_str());
  return DAE_RC_UNSUPPORTED;
}

int CDaemon::getStatus() {
  bool exiting = false;
  int code = 0;
  {
    MutexLock lk(stop_->mu);
    exiting = stop_->exiting;
    code = stop_->code;
  }
  if (exiting) {
    dae_inform_printf(kStatusStoppingText, name_.c_str(), code);
  } else {
    dae_inform_printf(kStatusActiveText, name_.c_str());
  }
  return DAE_RC_OK;
}

int CDaemon::otherRequest(short dae_request, short, short, const void*, int) {
  dae_inform_printf(kUnsupportedRequestText, static_cast<int>(dae_request), name_.c_str());
  return DAE_RC_UNSUPPORTED;
}

int CDaemon::traceDetail(char* spec) {
  if (spec == nullptr) {
    dae_inform_printf("%s", kTraceMissingText);
    return DAE_RC_INVALID;
  }
  return applyTraceSpec(spec, false);
}

int CDaemon::debugControl(char*) {
  dae_inform_printf(kDebugControlText, name_.c_str());
  return DAE_RC_UNSUPPORTED;
}

// Settings the object was built with go through setTraceLevels(), a requester's own through
// addTraceLevels(). A result other than TR_OK becomes DAE_RC_INVALID, and the reply repeats the
// rejected spec.
int CDaemon::applyTraceSpec(const std::string& spec, bool fromDefaults) {
  const int rc = fromDefaults ? CTraceManager::setTraceLevels(spec.c_str())
                              : CTraceManager::addTraceLevels(spec.c_str());
  if (rc != TR_OK) {
    dae_inform_printf(kTraceInvalidText, spec.c_str());
    return DAE_RC_INVALID;
  }
  dae_inform_printf(kTraceSetText, name_.c_str(), spec.c_str());
  return DAE_RC_OK;
}

int CDaemon::dispatchRequest(const DaeRequest& request, DaeReplySink& sink) {
  // The data come from outside: the handlers get a copy that ends in a zero
  // byte one past the given size, so that reading it as a text (a file name,
  // a trace setting) stays inside the buffer.
  std::vector<char> data;
  // Five bytes of data give a buffer of six with data[5] zero. A null pointer or a size of zero or
  // less leaves text null, which traceDetail() answers as a missing setting.
  const bool hasData = request.parm3 != nullptr && request.parm3Size > 0;
  if (hasData) {
    const auto size = static_cast<std::size_t>(request.parm3Size);
    data.resize(size + 1);
    std::memcpy(data.data(), request.parm3, size);
    data[size] = '\0';
  }
  char* text = hasData ? data.data() : nullptr;

  // Held until the handler returns, so one object handles one request at a time. A handler or stop
  // listener must not dispatch to the same object again.
  std::lock_guard<std::mutex> serial(requestMu_);
  ScopedReplySink scope(&sink);
  switch (request.request) {
    case DAE_REQ_STOP_NORMAL:
      stopNormal();
      return DAE_RC_OK;
    case DAE_REQ_STOP_FORCE:
      stopForce();
      return DAE_RC_OK;
    case DAE_REQ_STOP_CANCEL:
      return stopCancel(request.parm1);
    case DAE_REQ_TRACE_ON:
      return traceOn(request.parm1);
    case DAE_REQ_TRACE_OFF:
      return traceOff();
    case DAE_REQ_REFRESH:
      return refresh();
    case DAE_REQ_STATUS:
      return getStatus();
    case DAE_REQ_TRACE_DETAIL:
      return traceDetail(text);
    case DAE_REQ_DEBUG_CONTROL:
      return debugControl(text);
    default:
      return otherRequest(request.request, request.parm1, request.parm2, text,
                          hasData ? request.parm3Size : 0);
  }
}

// Only the first stop counts: after stopExecution(3), a later stopExecution(0) returns early, the
// code stays 3 and the listener is not called again.
void CDaemon::stopExecution(int code) {
  std::function<void(int)> listener;
  {
    MutexLock lk(stop_->mu);
    if (stop_->exiting) return;
    stop_->exiting = true;
    stop_->code = code;
    // Copied here and called after the lock is released, because a listener may call isExiting()
    // or getExitCode(), which take the same lock.
    listener = stop_->listener;
  }
  if (listener) listener(code);
}

bool CDaemon::isExiting() const {
  MutexLock lk(stop_->mu);
  return stop_->exiting;
}

// Gives 0 before a stop as well as after a stop with code 0; isExiting() tells the two apart.
int CDaemon::getExitCode() const {
  MutexLock lk(stop_->mu);
  return stop_->code;
}

void CDaemon::setStopListener(std::function<void(int code)> listener) {
  MutexLock lk(stop_->mu);
  stop_->listener = std::move(listener);
}

}  // namespace moxa_base

int dae_inform_printf(const char* format, ...) {
  moxa_base::DaeReplySink* sink = moxa_base::tReplySink;
  if (sink == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy. A reply of 12
  // characters gets a 13-byte buffer for the terminator and is cut back to 12 before it is sent.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return -1;
  }
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(static_cast<std::size_t>(length));
  return sink->reply(text) ? length : -1;
}
