/* The event-delivery client interface: create a delivery handle, submit
 * event texts, receive events, destroy the handle.
 *
 * The universal_ operations work on any handle; the plain vek_ operations
 * add a guard on the handle's mode (a send operation on a receive handle is
 * refused, and the reverse) and then call the universal_ one. A handle
 * without a current transport passes every guard.
 *
 * Results: 0 or a byte count for success, -1 for failure (put: -2 when the
 * handle has no event manager). Creation returns the handle or null; null
 * sets vek_errno. Memory exhaustion ends the process with exit status 1.
 *
 * What this build delivers: send and receive handles over the FILE
 * transport (and the CONSOLE/MQ print), over the SOCKET transport and over
 * the SSL transport (the same over TLS 1.2 or later with verified peers,
 * through the SSL library, ssl/ed_vtl.h), and event buffering
 * (BufferEvents, on when absent): a buffer file and a sender thread per
 * handle (ed_cc.h, ed_cache.h), so puts return at once and events wait out
 * a server outage. Buffer files are flushed in one call with vek_flush.h. A
 * file or socket transport that belongs to no handle sends through a
 * temporary send handle (vek_create_temporary_send_handle). State
 * correlation (UseStateCorrelation=YES) passes each put through a Java
 * engine, which sends what it lets through (ed_state_correlator.h); a
 * handle whose VM cannot be started is refused, with a diagnostic and a
 * line on the standard error stream that says why.
 *
 * Thread safety: no lock of its own. Submissions may come from several
 * threads as far as the transports allow (the file transport is used by one
 * thread at a time). Creation and destruction of a handle must not overlap
 * other calls on it. vek_errno is process-wide and meaningful only right
 * after a failed creation on the same thread.
 */
#ifndef VEK_API_H
#define VEK_API_H

#include <stdint.h>

#include "ed_agent_filter.h"
#include "vek_config.h"
#include "vek_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vek_errno values. */
enum {
  VEK_ERR_CONFIG = 48,      /* the handle's configuration could not be initialised */
  HC_RECEIVE_PRIMARY = 820, /* receive handle without a primary transport */
  HC_PTHC_ALLOC = 821,
  HC_PROCESSES = 822,
  HC_C_CONTROLLER = 823,
  HC_COMMON_AGENT = 824,
  HC_T_LIST = 825,
  HC_T_CONTROLLER = 826,
  HC_JVM = 827
};

/* Delivery modes of the _c and OQA create calls. */
enum { VEK_DELIVERY_MODE_SEND = 0, VEK_DELIVERY_MODE_RECEIVE = 1 };

/* Status values of the get calls. */
enum { VEK_GET_OK = 0, VEK_GET_NONE = 4 };

extern int vek_errno;

typedef int (*vek_callback_fn)(VekHandle* handle, const char* text, long length);

/* ---- creation ---- */
VekHandle* universal_vek_create_handle_r(const char* config_file, const char* location, uint16_t port,
                                         int transport_option, int connection_option, int mode);
VekHandle* vek_create_handle_r(const char* config_file, const char* location, uint16_t port,
                               int transport_option, int connection_option);
VekHandle* vek_create_handle_rcv(const char* config_file, const char* location, uint16_t port,
                                 int transport_option, int connection_option);
VekHandle* vek_create_handle_receive_r(const char* config_file, const char* location, uint16_t port,
                                       int transport_option, int connection_option);
VekHandle* universal_vek_create_handle_c(const char* config_file, const char* location, uint16_t port,
                                         int transport_option, int connection_option, int delivery_mode);
VekHandle* vek_create_handle_c(const char* config_file, const char* location, uint16_t port,
                               int transport_option, int connection_option, int delivery_mode);
/* A send handle for the length of one call of a transport that belongs to
 * no handle: made from the process-wide configuration (vek_agent_init), with
 * no location, port 0, transport option 0 and connectionless delivery, as
 * vek_create_handle_c(0, 0, 0, 0, 0, 0) would make it, but never buffering:
 * it must neither take the buffer file that the application's own handle
 * holds nor start a sender of its own. vek_errno is left as it was. Null
 * (with a diagnostic) when it cannot be made. Release it with
 * vek_destroy_handle. */
VekHandle* vek_create_temporary_send_handle(void);
VekHandle* universal_vek_create_OQA_handle(const char* config_file, int transport_option, int delivery_mode);
VekHandle* vek_create_OQA_handle(const char* config_file, int transport_option, int delivery_mode);

/* ---- submission ---- */
/* Bytes accepted (0 also when a filter or the size limit discarded the
 * event); -1 on failure; -2 without event manager. The text is not changed. */
int universal_vek_put_event_l(VekHandle* handle, const char* text, long length);
int universal_vek_put_event(VekHandle* handle, const char* text);
int vek_put_event(VekHandle* handle, const char* text);
int vek_put_event_l(VekHandle* handle, const char* text);
int vek_put_event_to_location(VekHandle* handle, const char* text, const char* location);
int vek_buffer_event(VekHandle* handle, const char* text);
/* Converts UTF-8 to the server's or local code set; *result gets a new text
 * (caller frees); its length, 0 when none. */
int vek_to_local_encoding(VekHandle* handle, const char* utf8, char** result);

/* ---- receive side ---- */
char* universal_vek_get_event(VekHandle* handle, int ignored, int* status, long* length);
char* vek_get_event_package(VekHandle* handle, int second, int* status);
char* vek_get_events(VekHandle* handle, int second, int* status);
char* vek_receive_event(VekHandle* handle);
/* *text gets the event (caller frees); its length, 0 when none. */
long vek_get_event(VekHandle* handle, char** text);
void* universal_vek_get_events(VekHandle* handle, int count, int* status);
void* vek_get_event_list(VekHandle* handle, int count, int* status);
int universal_vek_register_callback(VekHandle* handle, vek_callback_fn callback);
int vek_register_callback(VekHandle* handle, vek_callback_fn callback);
int universal_vek_get_event_notify(VekHandle* handle);
int vek_get_event_notify(VekHandle* handle);
int vek_stop_receivers(VekHandle* handle);
int vek_status_stop_receivers(VekHandle* handle);
int ed_start(VekHandle* handle);
int ed_commit(VekHandle* handle);

/* ---- destruction and state ---- */
void universal_vek_destroy_handle(VekHandle* handle);
void vek_destroy_handle(VekHandle* handle);
void vek_destroy_handle_delay(VekHandle* handle, int seconds);
void vek_destroy_handle_delay_ext(VekHandle* handle, int seconds, int* events_remain);
int vek_flushing_cache(VekHandle* handle);
int vek_cache_empty(VekHandle* handle);
int universal_vek_connection_status(VekHandle* handle);
int universal_vek_handle_disconnect(VekHandle* handle);
int universal_vek_is_secure(VekHandle* handle);
int vek_is_secure(VekHandle* handle);
int vek_register_validate_certificate_callback(VekHandle* handle, void* callback);
void gw_hack_set_in_flush_events(VekHandle* handle);
void gw_hack_turn_buffering_off(VekHandle* handle);
void* universal_get_common_part(void* value);
int universal_wrapper_thread_delay(void* any);
int universal_wrapper_timeout(void* any);
int wrapper_thread_delay(void* any);
int wrapper_timeout(void* any);
/* Writes "[tag] text" as a diagnostic for "TR0", "TR1", "TR2", "WARN", "ERR". */
void ed_Log(const char* level_word, const char* tag, const char* text);

#ifdef __cplusplus
}
#endif

#endif
