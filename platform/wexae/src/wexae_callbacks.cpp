// The registration seam for the daemon's callbacks.
#include "wexae_callbacks.h"

#include <atomic>
#include <cstdio>

#include "wexae.h"

namespace {

using TraceFn = void (*)(unsigned, unsigned, const char*);
using TraceTempFn = void (*)(unsigned, unsigned, unsigned, unsigned);
using TraceTempsFn = void (*)(unsigned, unsigned, unsigned, const char*, const char*);
using PublishFn = void (*)(void*);
using NotifyFn = void (*)(void*, IxoResource*, unsigned, unsigned, const char*, unsigned);

// Each entry on its own atomic, so a call on any thread sees either the old
// or the new function, never a torn pointer.
std::atomic<TraceFn> gTrace{nullptr};
std::atomic<TraceTempFn> gTraceTemp{nullptr};
std::atomic<TraceTempsFn> gTraceTemps{nullptr};
std::atomic<PublishFn> gPublish{nullptr};
std::atomic<NotifyFn> gNotify{nullptr};

}  // namespace

void IXOregisterDaemonCallbacks(const Ixo_DaemonCallbacks* cb) {
  gTrace.store(cb != nullptr ? cb->trace : nullptr);
  gTraceTemp.store(cb != nullptr ? cb->trace_temp : nullptr);
  gTraceTemps.store(cb != nullptr ? cb->trace_temps : nullptr);
  gPublish.store(cb != nullptr ? cb->publish_events : nullptr);
  gNotify.store(cb != nullptr ? cb->notify_new_request : nullptr);
}

Ixo_DaemonCallbacks IXOgetDaemonCallbacks() {
  return Ixo_DaemonCallbacks{gTrace.load(), gTraceTemp.load(), gTraceTemps.load(), gPublish.load(),
                             gNotify.load()};
}

namespace wexae {

void callTrace(unsigned category, unsigned level, const char* text) {
  if (TraceFn f = gTrace.load()) f(category, level, text);
}

void callTraceTemp(unsigned category, unsigned level, unsigned point, unsigned value) {
  if (TraceTempFn f = gTraceTemp.load()) f(category, level, point, value);
}

void callTraceTemps(unsigned category, unsigned level, unsigned point, const char* first,
                    const char* second) {
  if (TraceTempsFn f = gTraceTemps.load()) f(category, level, point, first, second);
}

void callPublish(void* row) {
  if (PublishFn f = gPublish.load()) f(row);
}

void callNotifyNewRequest(IxoResource* resource, unsigned priority, unsigned action, const char* source,
                          unsigned flag) {
  NotifyFn f = gNotify.load();
  if (f == nullptr || resource == nullptr) return;
  void* object = nullptr;
  // The daemon writes "%p %x %x %x %x %x". Only the address is read here,
  // never followed: the daemon vouches for it (and the handle words) itself.
  if (const char* text = IXOResourceGetVarStr(resource, "config/pointer")) {
    if (std::sscanf(text, "%p", &object) != 1) object = nullptr;
  }
  f(object, resource, priority, action, source, flag);
}

}  // namespace wexae
