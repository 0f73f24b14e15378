/* Handle configuration: fills a new delivery handle from the process-wide
 * configuration, the handle's own configuration file and the settings its
 * mode calls for, and releases that configuration again.
 * Thread safety: runs during handle creation and destruction only.
 * Memory exhaustion ends the process through fatal_memory_error. */
#ifndef VEK_HANDLE_CONFIG_H
#define VEK_HANDLE_CONFIG_H

#include "vek_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_KEY_TEST_MODE "TestMode"
#define VEK_KEY_SERVER_LOCATION "ServerLocation"
#define VEK_KEY_RETRY_INTERVAL "RetryInterval"
#define VEK_KEY_PING_TIMEOUT "PingTimeout"
#define VEK_KEY_NUMBER_OF_PING_CALLS "NumberOfPingCalls"
#define VEK_KEY_USE_STATE_CORRELATION "UseStateCorrelation"
#define VEK_KEY_STATE_CORRELATION_URL "StateCorrelationConfigURL"
#define VEK_MSG_EVALUATE_ERROR "evaluate_transport_list ERROR\n"
#define VEK_MSG_NO_TRANSPORTS "Error - transports cannot be created\n"

/* The handle's retry interval in seconds. */
int common_agent_get_retry(VekHandle* handle);
/* Configures the handle: 0 on success, a positive number on failure (the
 * parts made so far stay attached for the caller to release). */
int common_agent_handle_init(VekHandle* handle, const char* config_file, void* ignored,
                             const char* fallback_location);
int common_agent_handle_init_m(VekHandle* handle, const char* config_file, void* ignored,
                               const char* fallback_location, int mode);
/* Flags of common_agent_handle_init_x. */
enum {
  /* Buffering off whatever "BufferEvents" says: no cache controller, so
   * no buffer file is opened and no sender started. */
  VEK_INIT_NO_BUFFERING = 1
};
int common_agent_handle_init_x(VekHandle* handle, const char* config_file, const char* fallback_location,
                               int mode, int flags);
/* Frees the handle's AgentInfo (entries, filters and buffer path). */
void common_agent_handle_uninit_m(VekHandle* handle);
/* A deep copy of `src` (filters recompiled); never null. */
AgentInfo* vek_agent_info_copy(const AgentInfo* src);

#ifdef __cplusplus
}
#endif

#endif
