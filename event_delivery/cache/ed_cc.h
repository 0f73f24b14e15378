/* Cache controller: the store-and-forward path of a buffering handle.
 *
 * cc_put appends every event of a text to the handle's event buffer
 * (ed_cache.h) and returns at once; one sender thread per controller takes
 * the oldest event (or a packet of whole events, "MaxPacketSize"), hands it
 * to the process function (the transport controller's tc_put_f for send
 * handles) and removes it only after the process function reported it sent.
 * Events therefore survive a server outage and, with a file buffer, a
 * restart. "BufferFlushRate" (events per minute) paces the sender.
 *
 * While the last send failed (connectionAvailable 0), cc_put first asks the
 * handle's cache filters ("FilterCache:") whether to keep each event.
 *
 * Ownership: the controller belongs to its handle (created and destroyed by
 * the client interface). The buffer itself is the handle's cacheHandler,
 * which outlives the controller and is closed by handle destruction.
 * Texts returned by cc_get belong to the caller.
 *
 * Thread safety: any number of threads may call cc_put, cc_get and the
 * queries; cc_destroy must not overlap other calls. Two locks: the wrap
 * lock, held by the sender for a whole pass and by a writer whose append
 * would drop the event the sender may be sending, is always taken before
 * the controller lock, which guards every call on the buffer and the
 * controller's state; neither is held by cc_put while waiting for the
 * network. cc_stop (and so cc_destroy) wakes the sender from any of its
 * waits, including the retry waits of the transport controller, and
 * returns once the sender thread has ended.
 */
#ifndef ED_CC_H
#define ED_CC_H

#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sender states. */
enum { CC_SENDER_SENDING = 2, CC_SENDER_IDLE = 3, CC_SENDER_NONE = 5 };

/* Pauses of the sender, in milliseconds. */
#define CC_FAILED_SEND_PAUSE_MS 250
#define CC_IDLE_PAUSE_MS 100
/* Passes without an event before the sender turns idle. */
#define CC_IDLE_AFTER 2

typedef struct CacheController CacheController;
/* Called by the sender with a copy of the bytes; > 0 means sent. */
typedef int (*CC_ProcessFn)(VekHandle* handle, const char* payload, long length);

/* A new controller (sender state 5, connection available, no process
 * function); never null. */
CacheController* cc_create(void);
/* Makes the locks: 0, or -1 for a null controller. */
int cc_init(CacheController* cc);
/* Binds the controller to its handle and the handle's buffer record (made
 * when missing). */
void cc_link_handle(CacheController* cc, VekHandle* handle);
/* Opens the handle's buffer on the configured path, size and persistence
 * (reading the buffer settings first when needed; a buffer already open on
 * that path is used as it is): 0, or -1 ("cache controller: Opening cache
 * failed ..."). */
int cc_open(CacheController* cc);
/* Sets the process function and starts the sender: cc_start's result. */
int cc_setProcessFunction(CacheController* cc, CC_ProcessFn process);
/* Starts the sender thread (nothing when one runs) and waits until it
 * runs: 0, or -1 ("polling thread creation failed() bufferd"). */
int cc_start(CacheController* cc);
/* Buffers the events of `text` (each up to and including an 0x01; text
 * after the last 0x01 is ignored). The bytes buffered (> 0); 0 when
 * nothing was buffered but the cache filter discarded at least one event;
 * -1 otherwise (buffer not open, or the first event could not be written).
 * A failure stops at that event: later events of the text are not taken. */
int cc_put(CacheController* cc, const char* text);
/* Appends the events of `text` (each up to and including an 0x01) without
 * the cache filter, as cc_put does otherwise: the bytes written, or -1
 * when none was. */
int cc_append_events(CacheController* cc, const char* text);
/* Takes and removes the current event (packet_size 0) or packet: a copy
 * (caller frees) and its length, or null. The removal is recorded in the
 * file by the next cc_commit. */
char* cc_get(CacheController* cc, long packet_size, long* length);
/* connectionAvailable while the buffer holds events, else 0. */
int cc_is_flushing(CacheController* cc);
/* 1 when the buffer holds no event (also without controller or handle). */
int cc_cache_empty(CacheController* cc);
/* Syncs the buffer (truncating an empty file): 1, or 0. */
int cc_commit(CacheController* cc);
/* Asks the sender to end, wakes it and waits until it has ended: 0. */
int cc_stop(CacheController* cc);
/* cc_stop, a last commit, then frees the controller: 0. */
int cc_destroy(CacheController* cc);

/* State for tests and diagnostics. */
int cc_sender_state(CacheController* cc);
int cc_connection_available(CacheController* cc);
/* Events the cache filter discarded since creation. */
long cc_discarded_count(CacheController* cc);

/* The cache filter over the events in text[0, length): discarded events are
 * cut out of the text (the rest moves forward, the text stays
 * zero-terminated). 1 when any event was discarded, else 0. */
int if_filter_events(VekHandle* handle, char* text, long length);
/* 1 ("FILTER_KEEP") when `flag` is set and the cache filter keeps the
 * event, else 0 ("FILTER_DISCARD"). */
int filter_callback(const char* text, int flag, VekHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
