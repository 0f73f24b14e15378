/* Event-buffer settings of an AgentInfo (buffer_path ... persistence),
 * read from the buffer keys of the configuration.
 * Thread safety: as the configuration (read before handles run). */
#ifndef VEK_BUFFER_SETTINGS_H
#define VEK_BUFFER_SETTINGS_H

#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_KEY_BUFFER_EVENTS "BufferEvents"
#define VEK_KEY_BUF_EVT_PATH "BufEvtPath"
#define VEK_KEY_BUF_EVT_MAX_SIZE "BufEvtMaxSize"
#define VEK_KEY_BUF_EVT_SHRINK_SIZE "BufEvtShrinkSize"
#define VEK_KEY_BUF_EVT_RD_BLK_LEN "BufEvtRdBlkLen"
#define VEK_KEY_EVENT_MAX_SIZE "EventMaxSize"
#define VEK_KEY_MAX_PACKET_SIZE "MaxPacketSize"
#define VEK_KEY_BUFFER_FLUSH_RATE "BufferFlushRate"
#define VEK_BUFFER_YES "YES"
#define VEK_BUFFER_MEMORY_ONLY "MEMORY_ONLY"
#define VEK_DEFAULT_BUFFER_PATH "/etc/Sarvo/vek/cache"
#define VEK_DEFAULT_BUF_MAX_SIZE 65536
#define VEK_DEFAULT_BUF_SHRINK_SIZE 8192
#define VEK_DEFAULT_BUF_RD_BLK_LEN 65536
#define VEK_DEFAULT_EVENT_MAX_SIZE 4096

/* Reads the buffer keys of `info` into its buffer fields and marks it
 * initialized; 0. A numeric value counts only when it begins with a digit. */
int vek_buffer_init(AgentInfo* info);
int vek_buffer_destroy(AgentInfo* info);

#ifdef __cplusplus
}
#endif

#endif
