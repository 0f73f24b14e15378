// The daemon's side of the engine: trace, event publishing and engine-made
// requests. The daemon registers its functions once at start-up; the engine
// calls them on the thread, and inside the engine call, that produced them.
// An entry left null is simply not called.
//
// Thread safety: IXOregisterDaemonCallbacks and the callers of the entries
// may run on any thread without the engine lock; a registration is seen by
// every later engine call. Register before the first engine call and do not
// change the set while engine calls run on other threads (each entry is
// swapped on its own, so a concurrent change may mix an old and a new entry).
#pragma once

#include "wexae_types.h"

struct Ixo_DaemonCallbacks {
  // zenor_daemon_wexae_trace(category, level, text)
  void (*trace)(unsigned category, unsigned level, const char* text);
  // zenor_daemon_wexae_trace_temp(category, level, point, value)
  void (*trace_temp)(unsigned category, unsigned level, unsigned point, unsigned value);
  // zenor_daemon_wexae_trace_temps(category, level, point, first, second)
  void (*trace_temps)(unsigned category, unsigned level, unsigned point, const char* first,
                      const char* second);
  // publish_events(data): one batch of event data of an evaluation, the
  // encoder library's event-data container (ixo_evt_stream.h: one event row
  // per event and its consumers), owned by the engine and valid during the
  // call only.
  void (*publish_events)(void* row);
  // ZENOR_notifyNewRequest(object, resource, priority, action, source, flag):
  // a request the engine itself placed on `resource`; `object` is the address
  // that the resource's "config/pointer" begins with (null when it names
  // none). The engine cannot tell whether that address is still a live
  // object: the daemon checks it against the text before any use.
  void (*notify_new_request)(void* object, IxoResource* resource, unsigned priority, unsigned action,
                             const char* source, unsigned flag);
};

// Copies the set (null clears every entry).
void IXOregisterDaemonCallbacks(const Ixo_DaemonCallbacks* callbacks);
// The current set (all null before a registration).
Ixo_DaemonCallbacks IXOgetDaemonCallbacks();

namespace wexae {
// The engine's own ways into the daemon's callbacks; each does nothing when
// its entry is not registered.
void callTrace(unsigned category, unsigned level, const char* text);
void callTraceTemp(unsigned category, unsigned level, unsigned point, unsigned value);
void callTraceTemps(unsigned category, unsigned level, unsigned point, const char* first, const char* second);
void callPublish(void* row);
// Reads `resource`'s "config/pointer" text for the daemon object and calls
// the entry with it.
void callNotifyNewRequest(IxoResource* resource, unsigned priority, unsigned action, const char* source,
                          unsigned flag);
}  // namespace wexae
