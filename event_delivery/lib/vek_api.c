/* The event-delivery client interface. */
#include "vek_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_tc.h"
#include "ed_threads.h"
#include "ed_timers.h"
#include "vek_buffer_file.h"
#include "vek_components.h"
#include "vek_em.h"
#include "vek_handle_config.h"
#include "vek_normalize.h"
#include "vek_socket_transport.h"
#include "vek_transport.h"

#define API_MODULE "ed_agent_comm"
#define API_MSG_BAD_DELIVERY_MODE "Error Invalid delivery_mode"
#define API_MSG_INIT_FAILED "initialze handle failed vek_errno[%d]"
#define API_MSG_NOT_CREATED "Handle *NOT* created!"
#define API_MSG_DESTROYED "Handle destroyed!"
#define API_MSG_NO_PRIMARY "unable to create primary transport [rc=%d]"
#define API_MSG_TOO_LONG "Event length %ld is greater than the max size allowed %ld. The event was discarded."
#define API_MSG_EVENT "Event: %.*s"
#define API_MSG_ZERO_LENGTH "zero length message is discarded"
#define API_MSG_CORRELATION "Correlation could not process the event: return error to appl"
#define API_MSG_TO_LOCATION "This function (vek_put_event_to_location) is not supported"
#define API_MSG_CALLBACK_SEND "callback not appropriate for send mode"
#define API_MSG_NOTIFY "Function NOT supported - see vek_register_callback"
#define API_MSG_LOG "[%s] %s"
#define API_MSG_NO_TEMPORARY "no temporary send handle could be made for a transport without a handle"
/* vek_destroy_handle_delay_ext counts four polls to a second, so its factor has to change together
   with this value. */
#define API_DESTROY_POLL_MS 250

/* Each creation that reaches the configuration step overwrites this, so 0 after a success replaces
   an older failure. vek_create_temporary_send_handle is the exception and puts the former value
   back. */
int vek_errno = 0;

/* Components whose failure vek_errno reports, in reporting order. */
enum { C_PTHC, C_PROCESSES, C_CONTROLLER, C_COMMON_AGENT, C_T_LIST, C_T_CONTROLLER, C_JVM, C_COUNT };
/* Indexed by the enum above, so the two must keep the same order. */
static const int COMPONENT_ERRNO[C_COUNT] = {HC_PTHC_ALLOC, HC_PROCESSES,    HC_C_CONTROLLER, HC_COMMON_AGENT,
                                             HC_T_LIST,     HC_T_CONTROLLER, HC_JVM};

/* Releases what a configuration that failed part-way attached. */
static void release_partial_config(VekHandle* h) {
  /* Used only before the cache controller is opened and before a transport controller exists, so
     there is none of the latter to take down. Pointers and the count are cleared as the pieces go. */
  if (h->cacheController) cc_destroy(h->cacheController);
  h->cacheController = NULL;
  vek_handle_cache_release(h);
  em_destroy(h->eventManager);
  h->eventManager = NULL;
  vek_free_transport_names(h);
  vek_utf8_release_r(&h->localCodeSet, &h->serverCodeSet);
  for (int i = 0; i < h->locationCount; i++) free(h->serverLocations[i]);
  h->locationCount = 0;
  free(h->stateCorrelationConfigURL);
  h->stateCorrelationConfigURL = NULL;
  common_agent_handle_uninit_m(h);
}

/* Builds a handle in a fixed order: configuration, cache controller, state correlation for send
   handles, transports, and last the function that takes events from the cache. A configuration
   failure returns at once. Later failures are collected in ok[] so that a single exit can report
   one code and destroy the partly built handle. */
static VekHandle* create_handle(const char* config_file, const char* location, uint16_t port,
                                int transport_option, int connection_option, int mode, int init_flags) {
  threadInit();
  OQA_threads_enabled = 1;
  /* Any mode other than VEK_MODE_RECEIVE is treated as send. */
  int receive = mode == VEK_MODE_RECEIVE;

  VekHandle* h = vek_handle_alloc();
  int rc = common_agent_handle_init_x(h, config_file, location, receive ? VEK_MODE_RECEIVE : VEK_MODE_SEND,
                                      init_flags);
  vek_errno = rc;
  if (rc != 0) {
    ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_INIT_FAILED, rc);
    release_partial_config(h);
    vek_handle_free(h);
    /* The caller sees only this general code; the detailed one goes to the diagnostics above. */
    vek_errno = VEK_ERR_CONFIG;
    ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_NOT_CREATED);
    return NULL;
  }

  /* Everything counts as working until a step clears its entry, so components that are not
     configured raise no error. */
  int ok[C_COUNT];
  for (int i = 0; i < C_COUNT; i++) ok[i] = 1;
  int stop_short = 0;
  /* A handle without a cache controller is valid and simply skips this step. */
  if (h->cacheController && cc_open(h->cacheController) != 0) {
    ok[C_CONTROLLER] = 0;
    stop_short = 1;
  }
  if (!stop_short && !receive && h->useStateCorrelation) {
    if (!init_jvm(h)) {
      /* With the flag down, destruction calls delete_state_correlator only if a correlator is
         attached. */
      h->useStateCorrelation = 0;
      ok[C_JVM] = 0;
      stop_short = 1;
    } else if (!init_state_correlator(h, vek_agent_getallenv(h))) {
      /* Not fatal, unlike a missing JVM: with the flag cleared, puts go straight to the event
         manager. */
      h->useStateCorrelation = 0;
    }
  }

  int primary_failed = 0;
  if (stop_short) {
    /* No transport controller is made after an earlier failure, so both transport entries are
       marked as failed too. */
    ok[C_T_LIST] = 0;
    ok[C_T_CONTROLLER] = 0;
  } else {
    TransportController* tc = TC_create();
    TC_init(tc);
    tc->handle = h;
    /* Attached before the steps that can fail, so that universal_vek_destroy_handle finds the
       controller and takes it down. */
    h->transportController = tc;
    if (TC_init_transport_list(tc) < 1) ok[C_T_LIST] = 0;
    rc = TC_primaryTransport(tc, location, port, transport_option, connection_option,
                             receive ? VEK_DELIVERY_RECEIVE : VEK_DELIVERY_SEND);
    if (rc < 1) {
      ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_NO_PRIMARY, rc);
      /* Only remembered here, because the failure ends the creation of a receive handle but not of
         a send handle. */
      primary_failed = 1;
    }
    if (h->cacheController && ok[C_CONTROLLER]) {
      if (!receive) {
        /* On the send side the cache controller passes stored events to the transports through
           tc_put_f. */
        if (cc_setProcessFunction(h->cacheController, tc_put_f) != 0) ok[C_PROCESSES] = 0;
      } else {
        /* On the receive side the direction is reversed: ed_start has the receiver put arriving
           events into the cache. */
        ed_start(h);
      }
    }
  }

  int err = 0;
  /* The loop does not stop at the first failure, so the last marked entry decides. When cc_open
     fails, the controller and both transport entries are marked and HC_T_CONTROLLER is reported;
     when the JVM fails, HC_JVM is. */
  for (int i = 0; i < C_COUNT; i++)
    if (!ok[i]) err = COMPONENT_ERRNO[i];
  /* Counts only if no component failed, so it cannot hide a more specific code. */
  if (!err && receive && primary_failed) err = HC_RECEIVE_PRIMARY;
  if (err) {
    vek_errno = err;
    ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_NOT_CREATED);
    /* The handle is complete enough for the normal destruction here, which checks each part for
       null, so release_partial_config is not needed. */
    universal_vek_destroy_handle(h);
    ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_DESTROYED);
    return NULL;
  }
  /* A send handle whose primary transport did not come up is still
   * returned: the delivery path activates it again on the next put, and a
   * buffering handle keeps its events meanwhile. */
  return h;
}

VekHandle* universal_vek_create_handle_r(const char* config_file, const char* location, uint16_t port,
                                         int transport_option, int connection_option, int mode) {
  return create_handle(config_file, location, port, transport_option, connection_option, mode, 0);
}

VekHandle* vek_create_temporary_send_handle(void) {
  /* The caller is inside a transport call of its own: a failure here must
   * not change what vek_errno says about the application's last creation. */
  int saved_errno = vek_errno;
  VekHandle* h =
      create_handle(NULL, NULL, 0, 0, VEK_CONN_CONNECTIONLESS, VEK_MODE_SEND, VEK_INIT_NO_BUFFERING);
  /* Restored after success as well, since create_handle would otherwise have left 0 behind. */
  vek_errno = saved_errno;
  if (!h) ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_NO_TEMPORARY);
  return h;
}

VekHandle* vek_create_handle_r(const char* config_file, const char* location, uint16_t port,
                               int transport_option, int connection_option) {
  return universal_vek_create_handle_r(config_file, location, port, transport_option, connection_option,
                                       VEK_MODE_SEND);
}

VekHandle* vek_create_handle_rcv(const char* config_file, const char* location, uint16_t port,
                                 int transport_option, int connection_option) {
  return universal_vek_create_handle_r(config_file, location, port, transport_option, connection_option,
                                       VEK_MODE_RECEIVE);
}

VekHandle* vek_create_handle_receive_r(const char* config_file, const char* location, uint16_t port,
                                       int transport_option, int connection_option) {
  return vek_create_handle_rcv(config_file, location, port, transport_option, connection_option);
}

/* The delivery_mode constants are translated here to the mode constants that create_handle
   expects. An unknown value returns null before any creation starts, so vek_errno keeps its former
   value. */
VekHandle* universal_vek_create_handle_c(const char* config_file, const char* location, uint16_t port,
                                         int transport_option, int connection_option, int delivery_mode) {
  if (delivery_mode != VEK_DELIVERY_MODE_SEND && delivery_mode != VEK_DELIVERY_MODE_RECEIVE) {
    ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_BAD_DELIVERY_MODE);
    return NULL;
  }
  return universal_vek_create_handle_r(
      config_file, location, port, transport_option, connection_option,
      delivery_mode == VEK_DELIVERY_MODE_SEND ? VEK_MODE_SEND : VEK_MODE_RECEIVE);
}

VekHandle* vek_create_handle_c(const char* config_file, const char* location, uint16_t port,
                               int transport_option, int connection_option, int delivery_mode) {
  return universal_vek_create_handle_c(config_file, location, port, transport_option, connection_option,
                                       delivery_mode);
}

/* Passes neither location nor port. A sender uses VEK_CONN_FROM_CONFIG as its connection option,
   while a receiver is fixed to connectionless. */
VekHandle* universal_vek_create_OQA_handle(const char* config_file, int transport_option, int delivery_mode) {
  if (delivery_mode == VEK_DELIVERY_MODE_SEND)
    return universal_vek_create_handle_r(config_file, NULL, 0, transport_option, VEK_CONN_FROM_CONFIG,
                                         VEK_MODE_SEND);
  if (delivery_mode == VEK_DELIVERY_MODE_RECEIVE)
    return universal_vek_create_handle_r(config_file, NULL, 0, transport_option, VEK_CONN_CONNECTIONLESS,
                                         VEK_MODE_RECEIVE);
  ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_BAD_DELIVERY_MODE);
  return NULL;
}

VekHandle* vek_create_OQA_handle(const char* config_file, int transport_option, int delivery_mode) {
  return universal_vek_create_OQA_handle(config_file, transport_option, delivery_mode);
}

/* ---- submission ---- */

int universal_vek_put_event_l(VekHandle* h, const char* text, long length) {
  if (!h) return -1;
  const AgentInfo* info = h->agentInfo;
  /* Applies to the length as passed in, before conversion or the terminator change it. A limit of
     0 or less, or a missing AgentInfo, means no limit. */
  if (info && info->event_max_size > 0 && length > info->event_max_size) {
    ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_TOO_LONG, length, (long)info->event_max_size);
    /* The precision of %.*s is an int, so a longer length is capped. Text has not been checked for
       null yet, hence the 4 characters of "NULL". */
    ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_EVENT,
            text ? (int)(length > INT32_MAX ? INT32_MAX : length) : 4, text ? text : "NULL");
    return 0;
  }
  if (!h->eventManager || !h->eventManager->put) return -2;
  /* A negative length has to stop here, because the casts to size_t below would turn it into a
     huge one. */
  if (!text || length < 0 || length > INT32_MAX) return -1;

  /* While in_flush_events is set, the filter, the conversion and the terminator are all skipped
     and the text goes on as it is. */
  if (!h->in_flush_events && common_filter_event_l(h, text, (size_t)length, VEK_FILTER_SUBMISSION)) return 0;

  /* Points in turn to the caller's text, the converted one or the normalised one. Only the latter
     two are owned here, and both live until delivery is over. */
  const char* current = text;
  size_t current_len = (size_t)length;
  char* converted = NULL;
  char* normalised = NULL;
  if (!h->in_flush_events && !h->noUtf8Conversion) {
    converted = vek_to_utf8_l(text, current_len, h->localCodeSet);
    current = converted;
    /* The conversion may change the number of bytes, so the length is taken anew from the
       zero-terminated result. */
    current_len = strlen(converted);
  }
  if (!h->in_flush_events) {
    normalised = vek_normalize_msg(current, current_len);
    /* Null means that the text is empty or already has its terminator, and the current pointer
       stays valid. */
    if (normalised) {
      current = normalised;
      current_len = strlen(normalised);
    }
  }

  int result;
  /* Normalising leaves an empty text empty, so it is still caught here. */
  if (current_len == 0) {
    ED_DIAG(ED_DIAG_WARNING, API_MODULE, API_MSG_ZERO_LENGTH);
    result = -1;
  } else if (h->useStateCorrelation) {
    if (correlate_event(h, current)) {
      /* The correlator reports only success or failure, so the length stands in as the positive
         result. */
      result = (int)current_len;
    } else {
      ED_DIAG(ED_DIAG_WARNING, API_MODULE, API_MSG_CORRELATION);
      result = -1;
    }
  } else {
    int rc = h->eventManager->put(h, current, (long)current_len);
    /* Negative results are folded into -1, which keeps -2 for a handle without an event manager. */
    result = rc < 0 ? -1 : rc;
  }
  free(normalised);
  free(converted);
  return result;
}

/* A null text is passed on with length 0 and rejected by the checks there. */
int universal_vek_put_event(VekHandle* handle, const char* text) {
  return universal_vek_put_event_l(handle, text, text ? (long)strlen(text) : 0);
}

int vek_put_event(VekHandle* handle, const char* text) {
  /* The universal form above does not look at the mode, so receive handles are turned away here. */
  if (vek_handle_mode(handle) == VEK_MODE_RECEIVE) return -1;
  return universal_vek_put_event(handle, text);
}

/* Takes no length in spite of its suffix, so the text must be zero-terminated. */
int vek_put_event_l(VekHandle* handle, const char* text) { return vek_put_event(handle, text); }

int vek_put_event_to_location(VekHandle* handle, const char* text, const char* location) {
  (void)handle;
  (void)text;
  (void)location;
  ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_TO_LOCATION);
  return 0;
}

int vek_buffer_event(VekHandle* handle, const char* text) { return common_buffer_event(handle, text); }

/* Returns the length of the new text, which the caller frees. Failure and an empty result both
   give 0 with *result null, so there is then nothing to release. */
int vek_to_local_encoding(VekHandle* handle, const char* utf8, char** result) {
  if (result) *result = NULL;
  if (!handle || !utf8 || !result) return 0;
  char* text = vek_to_server_encoding_r(handle->serverCodeSet, handle->localCodeSet, utf8, strlen(utf8));
  size_t len = text ? strlen(text) : 0;
  if (len == 0) {
    free(text);
    return 0;
  }
  *result = text;
  return (int)len;
}

/* ---- receive side ---- */

static int is_send_handle(const VekHandle* handle) { return vek_handle_mode(handle) == VEK_MODE_SEND; }

/* Status and length are preset to "nothing", so each early return leaves them valid. They are
   filled in only once the event has been both fetched and committed. */
char* universal_vek_get_event(VekHandle* handle, int ignored, int* status, long* length) {
  (void)ignored;
  if (status) *status = VEK_GET_NONE;
  if (length) *length = 0;
  if (!handle || !handle->eventManager || !handle->eventManager->get) return NULL;
  long len = 0;
  long max = handle->agentInfo ? handle->agentInfo->maxPacketSize : 0;
  char* event = handle->eventManager->get(handle, max, &len);
  if (!event) return NULL;
  /* An event whose commit fails is dropped again and the caller sees none. Without a cache
     controller ed_commit returns 1, so this check then changes nothing. */
  if (ed_commit(handle) != 1) {
    free(event);
    return NULL;
  }
  if (status) *status = VEK_GET_OK;
  if (length) *length = len;
  return event;
}

char* vek_get_event_package(VekHandle* handle, int second, int* status) {
  if (is_send_handle(handle)) {
    if (status) *status = VEK_GET_NONE;
    return NULL;
  }
  /* The second argument ends up as the ignored parameter and has no effect on the call. */
  return universal_vek_get_event(handle, second, status, NULL);
}

char* vek_get_events(VekHandle* handle, int second, int* status) {
  return vek_get_event_package(handle, second, status);
}

char* vek_receive_event(VekHandle* handle) {
  if (is_send_handle(handle)) return NULL;
  return universal_vek_get_event(handle, 0, NULL, NULL);
}

long vek_get_event(VekHandle* handle, char** text) {
  if (text) *text = NULL;
  if (is_send_handle(handle)) return 0;
  long len = 0;
  char* event = universal_vek_get_event(handle, 0, NULL, &len);
  if (!event) return 0;
  /* By now the event has been taken and committed. A caller that passes no pointer still gets its
     length, but the text itself is freed. */
  if (text)
    *text = event;
  else
    free(event);
  return len;
}

void* universal_vek_get_events(VekHandle* handle, int count, int* status) {
  if (status) *status = VEK_GET_NONE;
  if (!handle || !handle->eventManager || !handle->eventManager->getMany) return NULL;
  return handle->eventManager->getMany(handle, count);
}

void* vek_get_event_list(VekHandle* handle, int count, int* status) {
  if (is_send_handle(handle)) {
    if (status) *status = VEK_GET_NONE;
    return NULL;
  }
  return universal_vek_get_events(handle, count, status);
}

int universal_vek_register_callback(VekHandle* handle, vek_callback_fn callback) {
  if (!handle || !handle->eventManager) return -1;
  /* Stored before the cache controller or the receiver is given em_call_api, so that the callback
     is known when the first event comes in. */
  handle->eventManager->callback = callback;
  if (handle->cacheController) {
    /* The cache controller's thread hands stored events on. */
    return cc_setProcessFunction(handle->cacheController, em_call_api) == 0 ? 0 : -1;
  }
  /* Without a cache the receiver itself calls em_call_api. The function has to be set before the
     receiver starts, or early events would have no destination. */
  TC_setProcess(handle->transportController, em_call_api);
  return TC_start_receiver(handle) == 0 ? 0 : -1;
}

int vek_register_callback(VekHandle* handle, vek_callback_fn callback) {
  if (!handle) return -1;
  if (is_send_handle(handle)) {
    ED_DIAG(ED_DIAG_WARNING, API_MODULE, API_MSG_CALLBACK_SEND);
    /* For a send handle this is only a warning, and the result is the same 0 as for a successful
       registration. */
    return 0;
  }
  return universal_vek_register_callback(handle, callback);
}

int universal_vek_get_event_notify(VekHandle* handle) {
  if (!handle) return -1;
  if (is_send_handle(handle)) return 0;
  ED_DIAG(ED_DIAG_ERROR, API_MODULE, API_MSG_NOTIFY);
  return -1;
}

int vek_get_event_notify(VekHandle* handle) { return universal_vek_get_event_notify(handle); }

int vek_stop_receivers(VekHandle* handle) {
  if (!handle) return -1;
  if (is_send_handle(handle)) return 0;
  return tc_stop_receivers(handle, 0) < 0 ? -1 : 0;
}

/* Makes the same call as vek_stop_receivers but with 1 as its second argument, and passes a
   positive result on as 1 where that function folds it into 0. */
int vek_status_stop_receivers(VekHandle* handle) {
  if (!handle) return -1;
  if (is_send_handle(handle)) return 0;
  int rc = tc_stop_receivers(handle, 1);
  return rc > 0 ? 1 : (rc < 0 ? -1 : 0);
}

/* Connects the receiver to the cache, which needs a receive handle with both controllers. For any
   other non-null handle nothing is started, and the result is still 1. */
int ed_start(VekHandle* handle) {
  if (!handle) return -1;
  if (vek_handle_mode(handle) == VEK_MODE_RECEIVE && handle->cacheController && handle->transportController) {
    /* Set before the receiver starts, so that the first event already goes into the cache. */
    TC_setProcess(handle->transportController, em_put_cache_f);
    TC_start_receiver(handle);
  }
  return 1;
}

/* Returns 1 when there is nothing to commit, that is without a cache controller or on a handle
   that does not receive. 0 stands for a null handle or a failed commit. */
int ed_commit(VekHandle* handle) {
  if (!handle) return 0;
  if (!handle->cacheController || vek_handle_mode(handle) != VEK_MODE_RECEIVE) return 1;
  return cc_commit(handle->cacheController) ? 1 : 0;
}

/* ---- destruction and state ---- */

void universal_vek_destroy_handle(VekHandle* h) {
  if (!h) return;
  /* Marked before the first part is released, so the state is already visible while the others are
     taken down. */
  vek_handle_set_destroying(h);
  /* Looks at the pointer too, because the flag may have been cleared while a correlator is
     attached. */
  if (h->useStateCorrelation || h->stateCorrelator) delete_state_correlator(h);
  /* Goes before the transport controller, since on a send handle its process function, tc_put_f,
     works on the transports. */
  if (h->cacheController) cc_destroy(h->cacheController);
  h->cacheController = NULL;
  if (h->transportController) TC_destroy(h->transportController);
  h->transportController = NULL;
  h->currentTransport = NULL;
  vek_free_transport_names(h);
  em_destroy(h->eventManager);
  h->eventManager = NULL;
  vek_utf8_release_r(&h->localCodeSet, &h->serverCodeSet);
  vek_handle_cache_release(h);
  if (h->testStream) fclose(h->testStream);
  h->testStream = NULL;
  for (int i = 0; i < h->locationCount; i++) free(h->serverLocations[i]);
  h->locationCount = 0;
  free(h->stateCorrelationConfigURL);
  common_agent_handle_uninit_m(h);
  vek_handle_free(h);
}

void vek_destroy_handle(VekHandle* handle) { universal_vek_destroy_handle(handle); }

/* Waits for cached events before destroying the handle. A positive number of seconds is an upper
   limit, a negative one waits without limit until the cache is empty, and 0 waits only for a flush
   already under way, not for an empty cache. */
void vek_destroy_handle_delay_ext(VekHandle* handle, int seconds, int* events_remain) {
  if (events_remain) *events_remain = 0;
  if (!handle) return;
  if (seconds != 0) {
    long polls = 0;
    /* With seconds = 2 the limit is 8 polls of 250 ms each. An empty cache ends the wait at once. */
    while (!em_cache_empty(handle) && (seconds < 0 || polls < (long)seconds * 4)) {
      ed_sleep(0, API_DESTROY_POLL_MS);
      polls++;
    }
    /* Has to be asked before the handle is destroyed below. The double role of the limit shows
       here: the loop may have ended with events still stored. */
    if (events_remain) *events_remain = !em_cache_empty(handle);
  } else {
    while (em_flushing_cache(handle)) ed_sleep(0, API_DESTROY_POLL_MS);
    /* Bytes read from the buffer file live in the cache handler, which
     * only exists with a cache controller. */
    if (events_remain) *events_remain = !em_cache_empty(handle);
  }
  universal_vek_destroy_handle(handle);
}

void vek_destroy_handle_delay(VekHandle* handle, int seconds) {
  vek_destroy_handle_delay_ext(handle, seconds, NULL);
}

int vek_flushing_cache(VekHandle* handle) { return em_flushing_cache(handle) ? 1 : 0; }

int vek_cache_empty(VekHandle* handle) { return em_cache_empty(handle) ? 1 : 0; }

int universal_vek_connection_status(VekHandle* handle) {
  /* No current transport gives -1, whereas universal_vek_handle_disconnect returns 0 in that case,
     as there is nothing to close. */
  if (!handle || !handle->currentTransport || !handle->currentTransport->ops.connectionStatus) return -1;
  return handle->currentTransport->ops.connectionStatus(handle->currentTransport->info);
}

int universal_vek_handle_disconnect(VekHandle* handle) {
  if (!handle || !handle->currentTransport || !handle->currentTransport->ops.close) return 0;
  return handle->currentTransport->ops.close(handle->currentTransport->info);
}

int universal_vek_is_secure(VekHandle* handle) {
  /* Only the SSL type secures its connections; the empty set of type 6,
   * which no configuration word selects, carries nothing at all. */
  return handle && __atomic_load_n(&handle->currentTransportType, __ATOMIC_RELAXED) == VEK_TRANSPORT_SSL ? 1
                                                                                                         : 0;
}

int vek_is_secure(VekHandle* handle) {
  (void)handle;
  return 0;
}

int vek_register_validate_certificate_callback(VekHandle* handle, void* callback) {
  if (!handle || !handle->currentTransport) return -1;
  Transport_t* t = handle->currentTransport;
  /* A nonzero result ends the call before the transport's info is handed to the socket layer. */
  if (setSSLCertValidator(t) != 0) return -1;
  /* The application hands the function over as an address. */
  socket_cert_validator validator = NULL;
  /* ISO C defines no conversion from an object pointer to a function pointer, so the bytes are
     copied. This relies on both having the same size. */
  memcpy(&validator, &callback, sizeof validator);
  return socket_setSSLCertValidator(t->info, validator) == 0 ? 0 : -1;
}

void gw_hack_set_in_flush_events(VekHandle* handle) {
  /* From then on universal_vek_put_event_l skips the filter, conversion and terminator for this
     handle, so the caller has to supply texts in their final form. */
  if (handle) handle->in_flush_events = 1;
}

void gw_hack_turn_buffering_off(VekHandle* handle) { (void)handle; }

void* universal_get_common_part(void* value) { return value; }

int universal_wrapper_thread_delay(void* any) {
  (void)any;
  return 0;
}
int universal_wrapper_timeout(void* any) {
  (void)any;
  return 0;
}
int wrapper_thread_delay(void* any) {
  (void)any;
  return 0;
}
int wrapper_timeout(void* any) {
  (void)any;
  return 0;
}

/* Turns a level word into a diagnostics level by an exact, case-sensitive comparison. A null or
   unknown word writes nothing, while a null tag or text is printed as "NULL". */
void ed_Log(const char* level_word, const char* tag, const char* text) {
  static const struct {
    const char* word;
    int level;
  } LEVELS[] = {{"TR0", ED_DIAG_TRACE0},
                {"TR1", ED_DIAG_TRACE1},
                {"TR2", ED_DIAG_TRACE2},
                {"WARN", ED_DIAG_WARNING},
                {"ERR", ED_DIAG_ERROR}};
  if (!level_word) return;
  for (size_t i = 0; i < sizeof LEVELS / sizeof LEVELS[0]; i++) {
    if (strcmp(level_word, LEVELS[i].word) == 0) {
      ED_DIAG(LEVELS[i].level, API_MODULE, API_MSG_LOG, tag ? tag : "NULL", text ? text : "NULL");
      return;
    }
  }
}
