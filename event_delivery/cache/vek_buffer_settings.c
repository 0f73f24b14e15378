/* Event-buffer settings. */
#include "vek_buffer_settings.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>

#include "ed_diag.h"
#include "ed_mem.h"

/* Turns the buffer keys of a configuration into the buffer fields of an AgentInfo. The maximum and
   shrink sizes are given in units of 1024 bytes, and values that do not begin with a digit take
   defaults. The initialized mark is set last; other code tests it to decide whether to read the
   settings. */
#define BUFFER_MODULE "ed_buffer"
#define BUFFER_MSG_SHRINK "shrink_size less than event_max_size. setting to event_max_size"

/* The value of `key` times `scale` when it begins with a digit, else `dflt`;
 * values beyond the 32-bit range are held at its top. */
static int32_t buffer_number(const AgentInfo* info, const char* key, long scale, int32_t dflt) {
  const char* value = agent_getenv(info, key);
  if (!value || !isdigit((unsigned char)value[0])) return dflt;
  long n = strtol(value, NULL, 10);
  /* Dividing the limit keeps the product from overflowing: with scale 1024 the limit is 2097151,
     so 64 gives 65536 while 2097152 is held at INT32_MAX. */
  if (n > INT32_MAX / scale) return INT32_MAX;
  return (int32_t)(n * scale);
}

int vek_buffer_init(AgentInfo* info) {
  if (!info) info = gglobal_agent_info();
  if (!agent_getenv(info, VEK_KEY_BUFFER_EVENTS) ||
      agent_match(info, VEK_KEY_BUFFER_EVENTS, VEK_BUFFER_YES)) {
    info->do_buffer = 1;
    info->persistence = 1;
  } else if (agent_match(info, VEK_KEY_BUFFER_EVENTS, VEK_BUFFER_MEMORY_ONLY)) {
    info->do_buffer = 1;
    info->persistence = 0;
  } else {
    info->do_buffer = 0;
    info->persistence = 0;
  }
  const char* path = agent_getenv(info, VEK_KEY_BUF_EVT_PATH);
  /* Frees the copy made by an earlier call, so the settings can be read again. */
  free(info->buffer_path);
  info->buffer_path = ed_xstrdup(path ? path : VEK_DEFAULT_BUFFER_PATH);
  info->max_size = buffer_number(info, VEK_KEY_BUF_EVT_MAX_SIZE, 1024, VEK_DEFAULT_BUF_MAX_SIZE);
  info->event_max_size = buffer_number(info, VEK_KEY_EVENT_MAX_SIZE, 1, VEK_DEFAULT_EVENT_MAX_SIZE);
  info->shrink_size = buffer_number(info, VEK_KEY_BUF_EVT_SHRINK_SIZE, 1024, VEK_DEFAULT_BUF_SHRINK_SIZE);
  /* The shrink size must hold one event: a configured 2 gives 2048, which is raised to the default
     event size of 4096. */
  if (info->shrink_size < info->event_max_size) {
    ED_DIAG(ED_DIAG_WARNING, BUFFER_MODULE, BUFFER_MSG_SHRINK);
    info->shrink_size = info->event_max_size;
  }
  info->read_blk_len = buffer_number(info, VEK_KEY_BUF_EVT_RD_BLK_LEN, 1, VEK_DEFAULT_BUF_RD_BLK_LEN);
  info->maxPacketSize = buffer_number(info, VEK_KEY_MAX_PACKET_SIZE, 1, 0);
  info->flush_rate = (int16_t)buffer_number(info, VEK_KEY_BUFFER_FLUSH_RATE, 1, 0);
  info->initialized = 1;
  return 0;
}

int vek_buffer_destroy(AgentInfo* info) {
  (void)info;
  return 0;
}
