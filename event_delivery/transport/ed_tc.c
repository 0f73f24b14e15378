/* Transport controller: selection, lazy activation, send with retries and
 * fail-over, polling receive and the receiver thread. */
#include "ed_tc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "ed_clock.h"
#include "ed_mem.h"
#include "ed_threads.h"
#include "ed_timers.h"
#include "vek_handle.h"

/* Texts with %d or %s are printf formats: changing one means changing the arguments at the places
   that use it. */
#define TC_MODULE "ed_tc"
#define TC_MSG_ZERO "zero transports have been recognized"
#define TC_MSG_NOT_INIT "OUCH  transport not initialized!!!"
#define TC_MSG_POSITION_LOST "transport position lost"
#define TC_MSG_UNCHANGED "problem establish_newxport_num transport unchanged"
#define TC_MSG_WRAP "wrapping on transport list"
#define TC_MSG_BAD_DEF "err cannot intrprt trnsprt dfntn"
#define TC_MSG_BAD_TYPE "Cannot idntfy trnsprt typ %d %s"
#define TC_MSG_CREATE "err crtng trnsprt"
#define TC_MSG_INIT "error initializing transport"
#define TC_MSG_OPEN_ON_START "Connection Oriented: opening connection on startup"
#define TC_MSG_OPEN "error opening transport"
#define TC_MSG_NOT_STARTED "could not start transport [%s]"
#define TC_MSG_LOST "transport handle has been lost"
#define TC_MSG_PRIMARY_INVALID "nxt trnsprt invld [%d] [%d]"
#define TC_MSG_SEND_FAILED "failed to send on transport [%s]"
#define TC_MSG_NEXT_INVALID "Next Transport invalid [%d] [%d]"
#define TC_MSG_NO_STOP "stop_rcv has not been implemented for the current transport"
#define TC_MSG_CHECK "checkstatus rc %d"
#define TC_MSG_NULL_HANDLE "Null common handle"
#define TC_MSG_NULL_TC "Null transport controller"
#define TC_MSG_NULL_TRANSPORT "Null transport"
#define TC_MSG_RECEIVER_RUNNING "tc controller thread already running"
#define TC_MSG_RECEIVER_FAILED "tc receiver thread failed!!!!"
#define TC_MSG_RECEIVER_STOP "kill tc controller request granted"
#define TC_MSG_RUN_RECEIVER "TC_run_receiver()\n"
#define TC_MSG_REACTIVATE "selecting the primary transport again after a failed activation"
#define TC_MSG_INTERRUPTED "send on transport [%s] interrupted: the handle is being destroyed"
#define TC_TEST_CURR "TC test currXport: %d\n"
#define TC_TEST_LAST "TC test lastsuccess_Xport: %d\n"
#define TC_CONN_CO_1 "co"
#define TC_CONN_CO_2 "CO"
#define TC_CONN_CO_3 "connection_oriented"

/* Bookkeeping for the receiver, made at the first start and kept until TC_destroy. Its presence
   tells TC_destroy that a receiver may be running and has to be stopped. */
typedef struct TcReceiver {
  char tag;
  ed_timer* timer;
  VekHandle* handle;
} TcReceiver;

/* Builds an empty controller: no transports, no handler and no handle, which the caller has to set
   before TC_init_transport_list can do anything. Running out of memory does not return an error
   here. */
TransportController* TC_create(void) {
  TransportController* tc = ed_xcalloc(1, sizeof *tc);
  ed_mutex_init(&tc->lock);
  ed_cond_init_or_die(&tc->cond);
  ed_mutex_lock(&tc->lock);
  tc->receiverState = TC_RECEIVER_NONE;
  ed_mutex_unlock(&tc->lock);
  tc->transportList = SL_Create();
  if (!tc->transportList) fatal_memory_error();
  return tc;
}

/* Just clears the handler; the lock, the condition and the list come from TC_create. */
int TC_init(TransportController* tc) { return TC_setProcess(tc, NULL); }

int TC_setProcess(TransportController* tc, TC_ProcessFn process) {
  if (!tc) return 0;
  ed_mutex_lock(&tc->lock);
  tc->process = process;
  ed_mutex_unlock(&tc->lock);
  return 0;
}

/* Returns the handler as read under the lock, so that the receiver can call it with the lock
   released. */
TC_ProcessFn TC_getProcess(TransportController* tc) {
  if (!tc) return NULL;
  ed_mutex_lock(&tc->lock);
  TC_ProcessFn process = tc->process;
  ed_mutex_unlock(&tc->lock);
  return process;
}

/* ---- waits ---- */

int TC_sleep(TransportController* tc, uint32_t seconds, uint32_t milliseconds) {
  /* Without threads there is no pause at all: retries then follow each other at once. */
  if (!__atomic_load_n(&OQA_threads_enabled, __ATOMIC_RELAXED)) return 0;
  /* Without a controller there is no interrupted flag to watch, so this sleep runs its full time. */
  if (!tc) return ed_sleep(seconds, milliseconds);
  struct timespec deadline;
  /* Whole seconds are moved out of the milliseconds and the rest becomes microseconds: 2 s and
     1500 ms give 3 s and 500000. */
  ed_clock_deadline(&deadline, (long)seconds + (long)(milliseconds / 1000u),
                    (long)(milliseconds % 1000u) * 1000L);
  ed_mutex_lock(&tc->lock);
  /* The condition is shared with the receiver, so a wake-up may be meant for someone else and the
     flag is checked again. The deadline is a fixed point in time, so going round again does not
     lengthen the sleep. */
  while (!tc->interrupted)
    if (ed_cond_wait_until(&tc->cond, &tc->lock, &deadline) == ETIMEDOUT) break;
  int interrupted = tc->interrupted;
  ed_mutex_unlock(&tc->lock);
  return interrupted ? 1 : 0;
}

/* The flag stays up until a call with 0 takes it down; meanwhile each TC_sleep on this controller
   returns 1 at once. The broadcast wakes sleepers and the pausing receiver alike, as they wait on
   the same condition. */
void TC_interrupt(TransportController* tc, int on) {
  if (!tc) return;
  ed_mutex_lock(&tc->lock);
  tc->interrupted = on ? 1 : 0;
  pthread_cond_broadcast(&tc->cond);
  ed_mutex_unlock(&tc->lock);
}

int TC_is_interrupted(TransportController* tc) {
  if (!tc) return 0;
  ed_mutex_lock(&tc->lock);
  int interrupted = tc->interrupted;
  ed_mutex_unlock(&tc->lock);
  return interrupted;
}

/* Creates one inactive item for each configured name and returns how many. Nothing is opened here;
   an item is activated when it is first selected. The items are appended, so this belongs once
   after the handle is set. */
int TC_init_transport_list(TransportController* tc) {
  if (!tc || !tc->handle) return 0;
  VekHandle* h = tc->handle;
  int created = 0;
  for (int i = 0; i < h->transportCount; i++) {
    tl_item* item = ed_xcalloc(1, sizeof *item);
    item->name = ed_xstrdup(h->transportNames[i]);
    /* Sequences count from 1, which leaves 0 to mean no position in currXport and
       lastsuccess_Xport. The name at index 0 gets sequence 1 and is the primary. */
    item->sequence = i + 1;
    item->rank = i == 0 ? TC_RANK_PRIMARY : TC_RANK_OTHER;
    item->transport = newTransport();
    item->transport->handle = h;
    if (!SL_InsLast(tc->transportList, item)) fatal_memory_error();
    created++;
  }
  return created;
}

/* Does not check the index; callers stay below the list's count. */
static tl_item* tc_item_at(TransportController* tc, int index) {
  return (tl_item*)tc->transportList->items[index];
}

/* Puts the functions for the transport's type into its record. MQ shares the console set-up, and a
   type without a case, such as the one left by an unreadable definition, gives -1. */
static int tc_fill_ops(Transport_t* t) {
  switch (t->type) {
    case VEK_TRANSPORT_PMO:
      return setforPmoTransport(t);
    case VEK_TRANSPORT_FILE:
      return setforFileTransport(t);
    case VEK_TRANSPORT_SOCKET:
      return setforSocketTransport(t);
    case VEK_TRANSPORT_MQ:
    case VEK_TRANSPORT_CONSOLE:
      return setforConsoleTransport(t);
    case VEK_TRANSPORT_HLX:
      return setforHlxTransport(t);
    case VEK_TRANSPORT_SSL:
      return setforSSLTransport(t);
    default:
      return -1;
  }
}

/* An explicit mode decides alone. When the mode is left to the configuration, receiving always
   opens at the start, while sending does so for three exact spellings: "co" and "CO" match, "Co"
   does not. */
static int tc_opens_on_start(VekHandle* h, int connection_mode, int delivery_mode) {
  if (connection_mode == VEK_CONN_ORIENTED) return 1;
  if (connection_mode != VEK_CONN_FROM_CONFIG) return 0;
  if (delivery_mode == VEK_DELIVERY_RECEIVE) return 1;
  const char* mode = vek_agent_getenv_r(h, VEK_KEY_CONNECTION_MODE);
  return mode && (strcmp(mode, TC_CONN_CO_1) == 0 || strcmp(mode, TC_CONN_CO_2) == 0 ||
                  strcmp(mode, TC_CONN_CO_3) == 0);
}

/* Steps of a first activation; 0 on success, -1 on failure. */
static int tc_activate(tl_item* item, const char* location, uint16_t port, int transport_option,
                       int connection_mode, int delivery_mode) {
  Transport_t* t = item->transport;
  VekHandle* h = t->handle;
  TransportInfo* info = t->info;

  /* The old location is freed before the new one is copied, so the argument must not point to the
     text held in this record. */
  free(info->location);
  info->location = location ? ed_xstrdup(location) : NULL;
  info->port = port;
  info->transportOption = transport_option;
  info->deliveryMode = delivery_mode;
  info->connectionMode = connection_mode;

  TransportDefinition* def = getTransportDefinition(h, item->name);
  if (!def) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_BAD_DEF);
    /* No functions exist for this type, so the check further down ends the activation with -1. */
    t->type = VEK_TRANSPORT_NONE;
  } else {
    for (int i = 0; i < info->channelCount; i++) free(info->channelNames[i]);
    free(info->channelNames);
    /* One slot more than the channels, zeroed: the array ends with a null pointer and is a real
       allocation even for zero channels. */
    info->channelNames = ed_xcalloc((size_t)def->channelCount + 1, sizeof *info->channelNames);
    for (int i = 0; i < def->channelCount; i++) info->channelNames[i] = ed_xstrdup(def->channelNames[i]);
    info->channelCount = def->channelCount;
    t->type = def->type;
    t->retryInterval = def->retryInterval;
    t->retryCount = def->retryCount;
    destroyTransportDefinition(def);
  }

  if (tc_fill_ops(t) != 0 || !t->ops.create || !t->ops.init) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_BAD_TYPE, t->type, item->name);
    return -1;
  }
  /* What an earlier attempt built is released before a new one. */
  if (info->localHandle && t->ops.destroy) t->ops.destroy(info);
  if (VEK_TS_IS_FAILURE(t->ops.create(info))) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_CREATE);
    return -1;
  }
  int rc = t->ops.init(info);
  if (VEK_TS_IS_FAILURE(rc)) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_INIT);
    return -1;
  }
  /* Only an init that reports itself active marks the item. Otherwise the next selection runs the
     whole activation again, which is why an earlier local handle is destroyed before create. */
  if (rc == VEK_TS_ACTIVE) item->activated = 1;
  if (tc_opens_on_start(h, connection_mode, delivery_mode)) {
    ED_DIAG(ED_DIAG_TRACE0, TC_MODULE, TC_MSG_OPEN_ON_START);
    if (t->ops.open && VEK_TS_IS_FAILURE(t->ops.open(info))) {
      ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_OPEN);
      return -1;
    }
  }
  return 0;
}

/* The handle's active transport. A buffering handle's sender changes it
 * while application threads read it (the mode guards), so it is stored
 * atomically, and only when it changes. */
static void tc_set_active(VekHandle* h, Transport_t* t) {
  if (__atomic_load_n(&h->currentTransport, __ATOMIC_ACQUIRE) == t) return;
  /* The type is stored before the pointer, and the pointer with release order: a thread that loads
     the new pointer with acquire order also sees the type that was stored for it. */
  __atomic_store_n(&h->currentTransportType, t ? t->type : VEK_TRANSPORT_NONE, __ATOMIC_RELAXED);
  __atomic_store_n(&h->currentTransport, t, __ATOMIC_RELEASE);
}

/* Moves the controller to a transport and activates it if needed. The result is the 1-based
   position, 0 when nothing could be selected (no transports, an unknown choice, a name not in the
   list) or -1 on an error. Callers must therefore treat everything below 1 as failure. */
int tc_doNewTransport(TransportController* tc, int which, const char* location, uint16_t port,
                      int transport_option, int connection_mode, int delivery_mode) {
  if (!tc || !tc->handle) {
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, tc ? TC_MSG_NULL_HANDLE : TC_MSG_NULL_TC);
    return -1;
  }
  VekHandle* h = tc->handle;
  int count = h->transportCount;
  if (count <= 0) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_ZERO);
    return 0;
  }
  if (!tc->transportList) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_NOT_INIT);
    return -1;
  }
  int seq;
  switch (which) {
    case TC_SELECT_PRIMARY:
    case TC_SELECT_PRIMARY_AGAIN:
      seq = 1;
      break;
    case TC_SELECT_LAST_GOOD:
      /* Before the first successful send the stored position is 0, and the primary is taken
         instead. */
      seq = tc->lastsuccess_Xport ? tc->lastsuccess_Xport : 1;
      break;
    case TC_SELECT_NEXT:
      /* With 3 transports, position 1 leads to 2, and position 3 leads back to 1 and counts as a
         wrap. Position 0, before a first selection, also leads to 1 but without counting. */
      if (tc->currXport >= 1 && tc->currXport < count) {
        seq = tc->currXport + 1;
      } else if (tc->currXport >= count) {
        seq = 1;
        tc->wrapCount++;
        ED_DIAG(ED_DIAG_TRACE0, TC_MODULE, TC_MSG_WRAP);
      } else {
        seq = 1;
      }
      break;
    case TC_SELECT_LAST:
      seq = count;
      break;
    default:
      ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_POSITION_LOST);
      ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_UNCHANGED);
      return 0;
  }

  const char* name = h->transportNames[seq - 1];
  tl_item* item = NULL;
  /* The item is found by name, not by position, so when a name is configured twice both positions
     lead to the first item. */
  for (int32_t i = 0; i < tc->transportList->count; i++) {
    if (strcmp(tc_item_at(tc, i)->name, name) == 0) {
      item = tc_item_at(tc, i);
      break;
    }
  }
  if (!item) return 0;
  if (!item->transport) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_LOST);
    return -1;
  }
  /* The location, port and modes are used just for an activation; an item that is already active
     keeps the ones it has. */
  if (!item->activated &&
      tc_activate(item, location, port, transport_option, connection_mode, delivery_mode) != 0) {
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_NOT_STARTED, item->name);
    /* The handle is left without an active transport, but currXport keeps its old value. The next
       tc_put_f sees the null pointer and starts from the primary's stored arguments. */
    tc_set_active(h, NULL);
    return -1;
  }
  tc->currXport = seq;
  tc_set_active(h, item->transport);
  return seq;
}

/* Selects the first transport and keeps the arguments. They are stored before the attempt, so that
   tc_selection_args can offer them again even if this activation fails. Delivery modes other than
   receive are treated as send. */
int TC_primaryTransport(TransportController* tc, const char* location, uint16_t port, int transport_option,
                        int connection_mode, int delivery_mode) {
  int mode = delivery_mode == VEK_DELIVERY_RECEIVE ? VEK_DELIVERY_RECEIVE : VEK_DELIVERY_SEND;
  if (tc) {
    free(tc->primaryLocation);
    tc->primaryLocation = location ? ed_xstrdup(location) : NULL;
    tc->primaryPort = port;
    tc->primaryOption = transport_option;
    tc->primaryConnectionMode = connection_mode;
    tc->primaryDeliveryMode = mode;
    tc->primaryKnown = 1;
  }
  return tc_doNewTransport(tc, TC_SELECT_PRIMARY, location, port, transport_option, connection_mode, mode);
}

/* The arguments for selections: those of the active transport, or, with
 * none active after a failed activation, those of TC_primaryTransport.
 * The location is a copy the caller frees. 0 when neither is known. */
static int tc_selection_args(TransportController* tc, VekHandle* handle, TransportInfo* args) {
  memset(args, 0, sizeof *args);
  if (handle->currentTransport && handle->currentTransport->info) {
    *args = *handle->currentTransport->info;
  } else if (tc->primaryKnown) {
    args->location = tc->primaryLocation;
    args->port = tc->primaryPort;
    args->transportOption = tc->primaryOption;
    args->connectionMode = tc->primaryConnectionMode;
    args->deliveryMode = tc->primaryDeliveryMode;
  } else {
    return 0;
  }
  /* Up to here the location was borrowed from the active record or the controller. Just this field
     becomes the caller's own; other pointers copied from the active record still belong to that
     record and must not be freed. */
  args->location = args->location ? ed_xstrdup(args->location) : NULL;
  return 1;
}

/* Selects again with the arguments of the active transport. */
static int tc_select_like(TransportController* tc, const TransportInfo* cur, int which) {
  return tc_doNewTransport(tc, which, cur->location, cur->port, cur->transportOption, cur->connectionMode,
                           cur->deliveryMode);
}

/* Sends one payload and returns the positive result of the transport's send, or -1. Each call
   begins at the primary again, even when the previous one succeeded on another transport, then
   works through the list until a send succeeds, the fail-over ends or the controller is
   interrupted. */
int tc_put_f(VekHandle* handle, const char* payload, long length) {
  if (!handle) {
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_NULL_HANDLE);
    return -1;
  }
  TransportController* tc = handle->transportController;
  if (!tc) {
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_NULL_TC);
    return -1;
  }
  int reactivating = handle->currentTransport == NULL;
  /* A copy: selecting may replace the active record's location. */
  TransportInfo args;
  if (!tc_selection_args(tc, handle, &args)) {
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_NULL_TRANSPORT);
    return -1;
  }
  if (reactivating) ED_DIAG(ED_DIAG_TRACE0, TC_MODULE, TC_MSG_REACTIVATE);

  int rc = tc_select_like(tc, &args, TC_SELECT_PRIMARY);
  if (rc < 1) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_PRIMARY_INVALID, rc, tc->currXport);
    free(args.location);
    return -1;
  }
  Transport_t* t = handle->currentTransport;
  TransportData* data = newTransportData();
  setTransportData_wnull(data, payload, length);

  int interval = t->retryInterval;
  int retries = t->retryCount;
  /* An interval without a count means one retry, so 0 retries with an interval of 5 gives 2
     attempts, and 3 retries give 4. A negative count gives a single attempt. Interval and attempts
     are read from the primary and stay the same for the transports tried after it. */
  if (retries == 0 && interval != 0) retries = 1;
  int attempts = 1 + (retries > 0 ? retries : 0);
  int count = handle->transportCount;

  int result = -1;
  int failed = 0;
  int interrupted = 0;
  for (;;) {
    int sent = 0;
    for (int attempt = 0; attempt < attempts && !interrupted; attempt++) {
      /* The pause comes before a retry, not before the first attempt, and an interruption cuts it
         short. */
      if (attempt > 0 && interval > 0 && TC_sleep(tc, (uint32_t)interval, 0)) {
        interrupted = 1;
        break;
      }
      t->info->callState = 0;
      /* A transport without a send function counts as a failed send, as does a result of 0. */
      sent = t->ops.send ? t->ops.send(t->info, data) : 0;
      if (sent > 0) break;
      /* Needed where no pause follows: without it an interrupted send would go through its
         remaining attempts. It comes after the success check, so a payload that went out is still
         reported as sent. */
      if (TC_is_interrupted(tc)) interrupted = 1;
    }
    if (sent > 0) {
      tc->lastsuccess_Xport = tc->currXport;
      result = sent;
      break;
    }
    const char* name = tc->currXport >= 1 ? handle->transportNames[tc->currXport - 1] : "";
    /* An interruption ends the call without fail-over, since the next transport would only delay
       the destruction of the handle. */
    if (interrupted) {
      ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_INTERRUPTED, name);
      break;
    }
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_SEND_FAILED, name);
    failed++;
    /* Runs before the count is checked, so after a complete failure the position has moved on as
       well. With 3 transports the third failure wraps back to the primary, and then 3 failures out
       of 3 end the loop. */
    rc = tc_select_like(tc, &args, TC_SELECT_NEXT);
    if (rc < 1) {
      ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_NEXT_INVALID, rc, tc->currXport);
      break;
    }
    if (failed >= count) break;
    t = handle->currentTransport;
  }
  destroyTransportData(data);
  free(args.location);
  return result;
}

/* Asks the transports for data, starting with the active one and visiting at most as many as are
   configured. The caller frees the result; null with length 0 means nothing was received. */
char* tc_get_f(VekHandle* handle, long packet_size, long* length) {
  if (length) *length = 0;
  if (!handle || !handle->transportController || !handle->currentTransport) return NULL;
  TransportController* tc = handle->transportController;
  TransportInfo args = *handle->currentTransport->info;
  /* Selecting can free the active record's location, so the selections in the loop work from this
     copy. */
  char* location = args.location ? ed_xstrdup(args.location) : NULL;
  args.location = location;

  char* result = NULL;
  long result_len = 0;
  int count = handle->transportCount;
  Transport_t* t = handle->currentTransport;
  for (int i = 0; i < count && t; i++) {
    t->info->callState = 0;
    TransportData* data = newTransportData();
    data->packetSize = packet_size;
    int rc = t->ops.receive ? t->ops.receive(t->info, data) : 0;
    if (rc > 0 && data->length > 0 && data->data) {
      free(result);
      result = data->data;
      result_len = data->length;
      if (data->adopted) {
        /* The transport keeps its buffer; hand the caller a copy. */
        result = ed_xmalloc((size_t)result_len + 1);
        memcpy(result, data->data, (size_t)result_len);
        result[result_len] = '\0';
      }
      /* Takes the buffer out of the record before that is destroyed. It now belongs to the caller
         or, if adopted, still to the transport; neither may be freed here. */
      data->data = NULL;
      tc->lastsuccess_Xport = tc->currXport;
    }
    destroyTransportData(data);
    if (result && packet_size == 0) break;
    /* This also runs after the last transport, so a full round ends where it began: from position
       1 of 3 the selections are 2, 3 and 1. A single transport is never selected again. */
    if (count <= 1 || tc_select_like(tc, &args, TC_SELECT_NEXT) < 1) break;
    t = handle->currentTransport;
  }
  free(location);
  if (length) *length = result_len;
  return result;
}

void* tc_get_many_f(VekHandle* handle, int count) {
  (void)handle;
  (void)count;
  return NULL;
}

/* Goes once round the transports like tc_get_f and passes check on to each. With check at 0 the
   individual results are dropped and 0 is returned; otherwise they are combined into one status,
   and -1 stands for no active transport. */
int tc_stop_receivers(VekHandle* handle, int check) {
  if (!handle || !handle->transportController || !handle->currentTransport) return check ? -1 : 0;
  TransportController* tc = handle->transportController;
  TransportInfo args = *handle->currentTransport->info;
  char* location = args.location ? ed_xstrdup(args.location) : NULL;
  args.location = location;
  int any_positive = 0, any_negative = 0;
  int count = handle->transportCount;
  Transport_t* t = handle->currentTransport;
  for (int i = 0; i < count && t; i++) {
    t->info->callState = 0;
    if (t->ops.stopReceivers) {
      int rc = t->ops.stopReceivers(t->info, check);
      if (rc > 0) any_positive = 1;
      if (rc < 0) any_negative = 1;
    } else {
      ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_NO_STOP);
    }
    if (count <= 1 || tc_select_like(tc, &args, TC_SELECT_NEXT) < 1) break;
    t = handle->currentTransport;
  }
  free(location);
  if (!check) return 0;
  /* One positive status outweighs failures elsewhere: 0, -1 and 1 together give 1, while 0 and -1
     give -1. */
  int result = any_positive ? 1 : (any_negative ? -1 : 0);
  ED_DIAG(ED_DIAG_TRACE0, TC_MODULE, TC_MSG_CHECK, result);
  return result;
}

/* ---- receiver ---- */

/* The receiver's pause: 1 when a stop or interruption ended it early. */
static int tc_receiver_pause(TransportController* tc) {
  struct timespec deadline;
  ed_clock_deadline(&deadline, 0, (long)TC_RECEIVER_DELAY_MS * 1000L);
  ed_mutex_lock(&tc->lock);
  while (!tc->receiverStop && !tc->interrupted)
    if (ed_cond_wait_until(&tc->cond, &tc->lock, &deadline) == ETIMEDOUT) break;
  /* Only the stop request is returned. An interruption ends the wait early but yields 0, so the
     receiver goes on polling. */
  int stop = tc->receiverStop;
  ed_mutex_unlock(&tc->lock);
  return stop;
}

/* Twice the packet limit, or twice the event limit when no packet limit is set: 4000 gives 8000.
   Without either the result is 0, which makes tc_get_f stop at the first transport that delivers. */
static long tc_receive_packet_size(VekHandle* h) {
  const AgentInfo* info = h->agentInfo;
  if (!info) return 0;
  if (info->maxPacketSize > 0) return 2L * info->maxPacketSize;
  if (info->event_max_size > 0) return 2L * info->event_max_size;
  return 0;
}

/* The receive loop itself, run on the calling thread by both TC_run_receiver and the thread of
   TC_start_receiver. The state is tested and set under one hold of the lock, so a second loop on
   the same controller returns at once. */
static void TC_run_receiver_thread(VekHandle* h) {
  TransportController* tc = h->transportController;
  ed_mutex_lock(&tc->lock);
  if (tc->receiverState != TC_RECEIVER_NONE) {
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, TC_MSG_RECEIVER_RUNNING);
    ed_mutex_unlock(&tc->lock);
    return;
  }
  tc->receiverState = TC_RECEIVER_RUNNING;
  /* A counter as well as a state, because a short run could be over before the starter looks: the
     state would read as never started, the counter does not. */
  tc->receiverRuns++;
  pthread_cond_broadcast(&tc->cond);
  ed_mutex_unlock(&tc->lock);

  long packet = tc_receive_packet_size(h);
  for (;;) {
    long len = 0;
    char* payload = tc_get_f(h, packet, &len);
    if (payload) {
      /* Fetched for each payload, so a handler set meanwhile takes effect with the next one. The
         handler runs without the lock and must copy what it wants to keep, as the payload is freed
         right after it. */
      TC_ProcessFn process = TC_getProcess(tc);
      if (process) process(h, payload, len);
      free(payload);
    }
    /* Looked at after a poll, so even a receiver stopped right away polls once. */
    if (tc_receiver_pause(tc)) break;
  }
  ED_DIAG(ED_DIAG_TRACE0, TC_MODULE, TC_MSG_RECEIVER_STOP);
  ed_mutex_lock(&tc->lock);
  tc->receiverState = TC_RECEIVER_NONE;
  pthread_cond_broadcast(&tc->cond);
  ed_mutex_unlock(&tc->lock);
}

static void* tc_receiver_main(void* argument) {
  VekHandle* h = argument;
  TransportController* tc = h->transportController;
  TC_run_receiver_thread(h);
  /* The last touch of the controller: TC_destroy waits for it. */
  ed_mutex_lock(&tc->lock);
  tc->receiverThreads--;
  pthread_cond_broadcast(&tc->cond);
  ed_mutex_unlock(&tc->lock);
  return NULL;
}

static TcReceiver* tc_receiver_control(TransportController* tc, VekHandle* h) {
  if (!tc->receiverControl) {
    TcReceiver* rc = ed_xcalloc(1, sizeof *rc);
    rc->tag = TC_RECEIVER_TAG;
    rc->timer = ed_timer_new(0, TC_RECEIVER_DELAY_MS);
    /* The receiver also works without a timer, so a null one is accepted here and in TC_destroy. */
    if (rc->timer) rc->timer->tag = TC_RECEIVER_TIMER_TAG;
    rc->handle = h;
    tc->receiverControl = rc;
  }
  return tc->receiverControl;
}

/* Waits for the receiver to start or end: it signals both, so no time-out
 * is needed. */
static void tc_wait_receiver(TransportController* tc) ED_REQUIRES(tc->lock) {
  ed_cond_wait(&tc->cond, &tc->lock);
}

/* Starts the loop on its own thread and returns once it is running, or has already ended. A
   receiver that is already running counts as success; -1 means there was no controller or no
   thread. */
int TC_start_receiver(VekHandle* handle) {
  TransportController* tc = handle ? handle->transportController : NULL;
  if (!tc) {
    ED_DIAG(ED_DIAG_WARNING, TC_MODULE, handle ? TC_MSG_NULL_TC : TC_MSG_NULL_HANDLE);
    return -1;
  }
  (void)tc_receiver_control(tc, handle);
  ed_mutex_lock(&tc->lock);
  if (tc->receiverState != TC_RECEIVER_NONE) {
    ed_mutex_unlock(&tc->lock);
    return 0;
  }
  tc->receiverStop = 0;
  /* Noted before the thread exists, so that a change in the counter can only come from a later
     start. */
  long runs = tc->receiverRuns;
  /* Counted before the thread is created: a stop arriving in between then waits for a thread that
     has not run yet. A failed creation takes the count back. */
  tc->receiverThreads++;
  ed_mutex_unlock(&tc->lock);
  if (runThread(tc_receiver_main, handle) != 0) {
    ED_DIAG(ED_DIAG_ERROR, TC_MODULE, TC_MSG_RECEIVER_FAILED);
    ed_mutex_lock(&tc->lock);
    tc->receiverThreads--;
    ed_mutex_unlock(&tc->lock);
    return -1;
  }
  /* The second half of the condition ends the wait when the thread is gone without a run, as
     happens when another loop took the state first and the thread turned back. */
  ed_mutex_lock(&tc->lock);
  while (tc->receiverRuns == runs && tc->receiverThreads > 0) tc_wait_receiver(tc);
  ed_mutex_unlock(&tc->lock);
  return 0;
}

/* Blocks the caller until TC_stop_receiver ends the loop. It also returns 0 if another loop was
   running and this one did nothing. */
int TC_run_receiver(VekHandle* handle) {
  printf(TC_MSG_RUN_RECEIVER);
  TransportController* tc = handle ? handle->transportController : NULL;
  if (!tc) return -1;
  (void)tc_receiver_control(tc, handle);
  ed_mutex_lock(&tc->lock);
  tc->receiverStop = 0;
  ed_mutex_unlock(&tc->lock);
  TC_run_receiver_thread(handle);
  return 0;
}

/* Returns when no loop and no receiver thread is left: the state covers a loop run by
   TC_run_receiver, the thread count one started by TC_start_receiver. Never call it from the
   payload handler, which runs inside the loop and would wait for itself. */
int TC_stop_receiver(TransportController* tc) {
  if (!tc) return 0;
  ed_mutex_lock(&tc->lock);
  tc->receiverStop = 1;
  pthread_cond_broadcast(&tc->cond);
  while (tc->receiverState != TC_RECEIVER_NONE || tc->receiverThreads > 0) tc_wait_receiver(tc);
  ed_mutex_unlock(&tc->lock);
  return 0;
}

Transport_t* TC_get_transport_byseq(TransportController* tc, int sequence) {
  if (!tc || !tc->transportList || sequence == 0) return NULL;
  for (int32_t i = 0; i < tc->transportList->count; i++)
    if (tc_item_at(tc, i)->sequence == sequence) return tc_item_at(tc, i)->transport;
  return NULL;
}

/* Gives the first item of that rank. All transports but the primary share one rank, so asking for
   it finds the second in the list; the later ones are reached by sequence. */
Transport_t* TC_get_transport_byrank(TransportController* tc, int rank) {
  if (!tc || !tc->transportList || rank == 0) return NULL;
  for (int32_t i = 0; i < tc->transportList->count; i++)
    if (tc_item_at(tc, i)->rank == rank) return tc_item_at(tc, i)->transport;
  return NULL;
}

int TC_numTransports(TransportController* tc) { return tc && tc->handle ? tc->handle->transportCount : 0; }

void TC_test(TransportController* tc) {
  if (!tc) return;
  printf(TC_TEST_CURR, tc->currXport);
  printf(TC_TEST_LAST, tc->lastsuccess_Xport);
}

/* Undoes one list item: close for an activated transport, then destroy for its local handle, then
   the records. The order matters because close and destroy still use the info that
   destroyTransport_t gives up. */
static void tc_item_release(void* p) {
  tl_item* item = p;
  if (!item) return;
  Transport_t* t = item->transport;
  if (t && t->info) {
    if (item->activated && t->ops.close) t->ops.close(t->info);
    /* A transport that never reported itself active may still hold the
     * local handle its create built. */
    if ((item->activated || t->info->localHandle) && t->ops.destroy) t->ops.destroy(t->info);
  }
  destroyTransport_t(t);
  free(item->name);
  free(item);
}

/* Takes the controller apart from its users inwards. No other thread may still be sending or
   sleeping on it, because the lock and the condition they would use are destroyed here. */
int TC_destroy(TransportController* tc) {
  if (!tc) return -1;
  if (tc->receiverControl) {
    /* Must come first: the receiver uses the transports, the lock and the condition, and this call
       returns after its last use of them. */
    TC_stop_receiver(tc);
    TcReceiver* rc = tc->receiverControl;
    if (rc->timer) {
      ed_timer_destroy(rc->timer);
      doFree(rc->timer);
    }
    free(rc);
    tc->receiverControl = NULL;
  }
  if (tc->handle && tc->handle->transportController == tc) {
    /* The active transport is owned by an item in the list, so the handle lets go of it before the
       items are freed. */
    tc_set_active(tc->handle, NULL);
  }
  SL_DelAll(tc->transportList, tc_item_release);
  free(tc->primaryLocation);
  pthread_cond_destroy(&tc->cond);
  ed_mutex_destroy(&tc->lock);
  free(tc);
  return 0;
}
