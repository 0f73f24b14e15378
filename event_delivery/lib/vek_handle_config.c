/* Handle configuration. */
#include "vek_handle_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_agent_filter.h"
#include "ed_diag.h"
#include "ed_mem.h"
#include "ed_tc.h"
#include "vek_buffer_settings.h"
#include "vek_components.h"
#include "vek_em.h"
#include "vek_normalize.h"
#include "vek_transport.h"

/* Builds a handle's working state from configuration. A private copy of the process-wide record is
   overlaid with the given file; transports, event manager, optional cache controller, code sets,
   server locations and timing values are then derived from it. The order matters because later
   steps read what earlier ones wrote, such as the buffering setting that decides which put and get
   functions are installed. On failure, whatever was already built stays attached to the handle. */
#define HC_MODULE "ed_agent_util"
#define HC_YES "YES"

int common_agent_get_retry(VekHandle* handle) { return handle ? handle->retryInterval : 0; }

static void copy_list(const SList* from, SList** to, SL_Walk2Fn copy) {
  if (!*to) {
    *to = SL_Create();
    if (!*to) fatal_memory_error();
  }
  SL_Walk2(from, copy, *to);
}

/* Buffer path and environment entries are duplicated, because each record frees its own in
   agent_info_free. A null source gives an empty record, not null. */
AgentInfo* vek_agent_info_copy(const AgentInfo* src) {
  AgentInfo* dst = agent_info_new();
  if (!src) return dst;
  /* Releases any path the new record started with before the pointer is replaced. */
  free(dst->buffer_path);
  dst->buffer_path = src->buffer_path ? ed_xstrdup(src->buffer_path) : NULL;
  dst->max_size = src->max_size;
  dst->shrink_size = src->shrink_size;
  dst->read_blk_len = src->read_blk_len;
  dst->event_max_size = src->event_max_size;
  dst->flush_rate = src->flush_rate;
  dst->initialized = src->initialized;
  dst->do_buffer = src->do_buffer;
  dst->maxPacketSize = src->maxPacketSize;
  dst->persistence = src->persistence;
  copy_list(src->vek_env_list, &dst->vek_env_list, vekenv_list_walk_copy);
  copy_list(src->vek_pre_filters, &dst->vek_pre_filters, vek_pre_filter_walk_copy);
  copy_list(src->vek_event_filters, &dst->vek_event_filters, vek_filter_walk_copy);
  copy_list(src->vek_event_cache_filters, &dst->vek_event_cache_filters, vek_filter_walk_copy);
  dst->filter_in = src->filter_in;
  dst->pre_filter_in = src->pre_filter_in;
  return dst;
}

/* A missing value or one without leading digits gives 0, which callers treat as unset; "30s" gives
   30. */
static int decimal(const char* value) { return value ? (int)strtol(value, NULL, 10) : 0; }

static char* name_with_suffix(const char* prefix) {
  size_t lp = strlen(prefix), ls = strlen(VEK_TRANSPORT_NAME_SUFFIX);
  char* name = ed_xmalloc(lp + ls + 1);
  memcpy(name, prefix, lp);
  memcpy(name + lp, VEK_TRANSPORT_NAME_SUFFIX, ls + 1);
  return name;
}

/* Sets TransportList to one transport of `type` named prefix + "tr". */
static void set_single_transport(VekHandle* h, const char* prefix, const char* type) {
  /* For prefix "x" the name is "xtr": TransportList becomes "xtr", and the key made of "xtr" plus
     the type suffix holds the type. */
  char* name = name_with_suffix(prefix);
  size_t ln = strlen(name), lt = strlen(VEK_SUFFIX_TYPE);
  char* type_key = ed_xmalloc(ln + lt + 1);
  memcpy(type_key, name, ln);
  memcpy(type_key + ln, VEK_SUFFIX_TYPE, lt + 1);
  vek_agent_setenv_r(h, VEK_KEY_TRANSPORT_LIST, name);
  vek_agent_setenv_r(h, type_key, type);
  /* The environment entries hold their own copies, so both temporary strings can go. */
  free(type_key);
  free(name);
}

int common_agent_handle_init(VekHandle* handle, const char* config_file, void* ignored,
                             const char* fallback_location) {
  return common_agent_handle_init_m(handle, config_file, ignored, fallback_location, VEK_MODE_SEND);
}

int common_agent_handle_init_m(VekHandle* h, const char* config_file, void* ignored,
                               const char* fallback_location, int mode) {
  (void)ignored;
  return common_agent_handle_init_x(h, config_file, fallback_location, mode, 0);
}

int common_agent_handle_init_x(VekHandle* h, const char* config_file, const char* fallback_location, int mode,
                               int flags) {
  (void)mode;
  if (!h) return 1;
  h->agentInfo = vek_agent_info_copy(gglobal_agent_info());

  int rc = common_agent_init(config_file, h);
  /* A negative code becomes 1, so callers see only 0 or a positive value. */
  if (rc != 0) return rc > 0 ? rc : 1;

  init_diagnostics();
  vek_buffer_init(h->agentInfo);
  /* Must follow vek_buffer_init, which fills the buffer settings, so that the flag has the last
     word. */
  if (flags & VEK_INIT_NO_BUFFERING) h->agentInfo->do_buffer = 0;

  h->retryInterval = 0;
  h->pingTimeout = 0;
  h->pingCalls = 0;
  h->in_flush_events = 0;
  h->testMode = 0;
  h->noUtf8Conversion = 0;
  h->useStateCorrelation = 0;

  /* Only the beginning of the upper-cased value is compared, so "yes" and "Yes1" both turn test
     mode on. */
  if (common_agent_match(h, VEK_KEY_TEST_MODE, HC_YES)) {
    h->testMode = 1;
    set_single_transport(h, VEK_TEST_TRANSPORT_PREFIX, "FILE");
  }

  /* The default transport is added only when TransportList is absent. A list that is present but
     yields no transports is kept, and the handle fails if the second evaluation also gives 0. Test
     mode skips this fallback. */
  if (evaluate_transport_list(h) == 0 && !h->testMode) {
    if (!vek_agent_getenv_r(h, VEK_KEY_TRANSPORT_LIST))
      set_single_transport(h, VEK_LEGACY_TRANSPORT_PREFIX, DEFAULT_TRANSPORT_STR);
    if (evaluate_transport_list(h) == 0) {
      fputs(VEK_MSG_EVALUATE_ERROR, stderr);
      fputs(VEK_MSG_NO_TRANSPORTS, stderr);
      return 1;
    }
  }

  EventManager* em = em_create();
  em->handle = h;
  h->eventManager = em;
  /* getMany is set only in the unbuffered branch; with a cache controller it stays null from the
     zeroed record. */
  if (h->agentInfo->do_buffer) {
    CacheController* cc = cc_create();
    cc_init(cc);
    cc_link_handle(cc, h);
    h->cacheController = cc;
    em->cached = 1;
    em->put = em_put_cache_f;
    em->get = em_get_cache_f;
  } else {
    em->put = tc_put_f;
    em->get = tc_get_f;
    em->getMany = tc_get_many_f;
  }

  vek_utf8_setup_r(h->agentInfo, &h->localCodeSet, &h->serverCodeSet);

  int n = 0;
  /* The entries point into the single block freed below, so each one kept is duplicated. Empty
     entries are skipped: "a,,b" gives two locations. The fallback is used only when none remain. */
  char** locations = common_split_entries(h, VEK_KEY_SERVER_LOCATION, &n);
  for (int i = 0; i < n && h->locationCount < VEK_MAX_SERVER_LOCATIONS; i++)
    h->serverLocations[h->locationCount++] = ed_xstrdup(locations[i]);
  free(locations);
  if (h->locationCount == 0 && fallback_location)
    h->serverLocations[h->locationCount++] = ed_xstrdup(fallback_location);

  if (common_agent_match(h, VEK_KEY_NO_UTF8_CONVERSION, HC_YES)) h->noUtf8Conversion = 1;

  h->retryInterval = decimal(vek_agent_getenv_r(h, VEK_KEY_RETRY_INTERVAL));
  if (h->retryInterval == 0) h->retryInterval = VEK_DEFAULT_RETRY_INTERVAL;
  h->pingTimeout = decimal(vek_agent_getenv_r(h, VEK_KEY_PING_TIMEOUT));
  h->pingCalls = decimal(vek_agent_getenv_r(h, VEK_KEY_NUMBER_OF_PING_CALLS));
  /* With PingTimeout 5 and no NumberOfPingCalls, pingCalls becomes 3; with PingTimeout 0 it stays
     as configured. */
  if (h->pingTimeout != 0 && h->pingCalls == 0) h->pingCalls = VEK_DEFAULT_PING_CALLS;

  if (common_agent_match(h, VEK_KEY_USE_STATE_CORRELATION, HC_YES)) {
    h->useStateCorrelation = 1;
    const char* url = vek_agent_getenv_r(h, VEK_KEY_STATE_CORRELATION_URL);
    if (url) h->stateCorrelationConfigURL = ed_xstrdup(url);
  }
  ED_DIAG(ED_DIAG_TRACE0, HC_MODULE, "handle configured: %d transports, buffering %d, test mode %d",
          h->transportCount, (int)h->agentInfo->do_buffer, (int)h->testMode);
  return 0;
}

/* Releases only the configuration record, not the handle's other components. Clearing the pointer
   makes a second call return at once. */
void common_agent_handle_uninit_m(VekHandle* handle) {
  if (!handle || !handle->agentInfo) return;
  agent_info_free(handle->agentInfo);
  handle->agentInfo = NULL;
}
