/* Agent configuration and environment of the event-delivery client.
 *
 * A configuration file of key=value lines fills an AgentInfo: an ordered
 * environment list that every component queries by key, the three filter
 * lists and the event-buffer settings. One AgentInfo is process-wide
 * (gglobal_agent_info, filled by vek_agent_init); each delivery handle has
 * its own copy.
 *
 * Handles: the functions below that take a `VekHandle *` read the handle's
 * AgentInfo through its FIRST field, which must be `AgentInfo *agentInfo`
 * (see VEK_HANDLE_AGENT_INFO). A null handle selects the process-wide record.
 *
 * Secrets: values of keys that name a password, pass phrase, secret or stash
 * (any letter case, see vek_config_key_is_secret) are shown as "********"
 * wherever values are listed (vek_agent_getallenv, vek_agent_listenv_r) or
 * traced. A file holding such a key that is not owned by root with mode 0600
 * is still used, with a warning in the diagnostics.
 *
 * Filters: the reader hands filter lines to the filter module, which
 * provides (filter/):
 *   int vek_add_filter(AgentInfo *info, const char *text, int kind);  0 / -1
 *   int vek_add_prefilter(AgentInfo *info, const char *text);         0 / -1
 *   void vek_filter_delete(FilterOrEvent *filter);
 *   void vek_pre_filter_delete(pre-filter record *record);
 *   int vek_filter_walk_print(void *item, int position);
 *   int vek_pre_filter_walk_print(void *item, int position);
 * agent_info_free and agent_info_clear_lists release filters through the
 * two delete functions.
 *
 * Thread safety: reading and setting are not locked. Read the configuration
 * before handles are created; afterwards records are only read.
 * Memory exhaustion ends the process through fatal_memory_error.
 */
#ifndef VEK_CONFIG_H
#define VEK_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "ed_slist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Default configuration file (resolved under the path root). */
#define VEK_DEFAULT_CONFIG_FILE "/etc/Sarvo/vekad_oqa.conf"
#define VEK_DIAG_PROGRAM_NAME "vek_ed"
#define VEK_SECRET_MASK "********"

/* Keys read here. */
#define VEK_KEY_DIAG_CONFIG_FILE "ed_diag_config_file"
#define VEK_KEY_FILTER_MODE "FilterMode"
#define VEK_KEY_PRE_FILTER_MODE "PreFilterMode"
#define VEK_PREFIX_FILTER "Filter:"
#define VEK_PREFIX_FILTER_CACHE "FilterCache:"
#define VEK_PREFIX_PRE_FILTER "PreFilter:"
#define VEK_KEY_GETPORT_TIMEOUT_SECONDS "getport_timeout_seconds"
#define VEK_KEY_GETPORT_TIMEOUT_USEC "getport_timeout_usec"
#define VEK_KEY_GETPORT_TOTAL_TIMEOUT_SECONDS "getport_total_timeout_seconds"
#define VEK_KEY_GETPORT_TOTAL_TIMEOUT_USEC "getport_total_timeout_usec"
#define VEK_KEY_EIPC_VERIFY_PORTMAPPER "eipc_verify_portmapper"
#define VEK_KEY_NO_UTF8_CONVERSION "NO_UTF8_CONVERSION"
#define VEK_KEY_PRE37_SERVER "Pre37Server"
#define VEK_KEY_PRE37_SERVER_ENCODING "Pre37ServerEncoding"

typedef struct VekHandle VekHandle;

/* One environment entry: own copies of key and value. */
typedef struct VekEnvEntry {
  char* key;
  char* value;
} VekEnvEntry;

typedef struct AgentInfo {
  /* Event-buffer settings, filled and used by the event buffer. */
  char* buffer_path; /* owned */
  int32_t max_size;
  int32_t shrink_size;
  int32_t read_blk_len;
  int32_t event_max_size;
  int32_t flush_rate;
  uint8_t initialized;
  uint8_t do_buffer;
  int32_t maxPacketSize;
  uint8_t persistence;
  SList* vek_env_list;            /* VekEnvEntry*, file order */
  SList* vek_pre_filters;         /* pre-filter records of the filter module */
  SList* vek_event_filters;       /* submission filters (FilterOrEvent*) */
  SList* vek_event_cache_filters; /* cache filters (FilterOrEvent*) */
  int filter_in;                  /* FilterMode begins with "IN" */
  int pre_filter_in;              /* PreFilterMode begins with "IN" */
} AgentInfo;

/* The AgentInfo of a handle (its first field), or null. */
#define VEK_HANDLE_AGENT_INFO(handle) ((handle) ? *(AgentInfo* const*)(const void*)(handle) : (AgentInfo*)0)

/* Process-wide values set from the file; no component acts on them. */
extern int32_t GETPORT_TIMEOUT_SECONDS;       /* 0 */
extern int32_t GETPORT_TIMEOUT_USEC;          /* 100000 */
extern int32_t GETPORT_TOTAL_TIMEOUT_SECONDS; /* 0 */
extern int32_t GETPORT_TOTAL_TIMEOUT_USEC;    /* 100000 */
extern int32_t EIPC_VERIFY_PORTMAPPER;        /* 0 */
/* Path of the first configuration file read in this process ("" until then). */
extern char agent_init_cfg_file[256];
/* Truncate setting handed to the diagnostics (initially 1). */
extern int truncate_diag_file;

/* Reads `path` into the process-wide AgentInfo (replacing its entries and
 * filters), then starts diagnostics. 0, or 1 when the file cannot be used.
 * A null path reads nothing and returns 0. */
int vek_agent_init(const char* path);
int vek_agent_initialize(const char* path);
/* The same without starting diagnostics. */
int vek_method_agent_init(const char* path);

/* The reader behind both: `handle_info` null reads into the process-wide
 * record (lists emptied first); otherwise into that handle's record, with
 * the default file as candidate when `path` is null and no file was read in
 * this process yet. 0, or 1 on failure. */
int common_agent_init_info(const char* path, AgentInfo* handle_info);
/* The same for a handle (its AgentInfo, see above); null = process-wide. */
int common_agent_init(const char* path, VekHandle* handle);

/* Starts the diagnostics once, when a diagnostics configuration file is
 * known: 0 on success or when already started, -1 otherwise. */
int init_diagnostics(void);
/* The diagnostics configuration file ("" when none is configured). There is
 * no default: without the key ed_diag_config_file nothing is traced. */
const char* vek_diag_config_file(void);

AgentInfo* gglobal_agent_info(void);
/* A new record with empty lists; never null. */
AgentInfo* agent_info_new(void);
/* Frees the record, its buffer path, entries and filters. */
void agent_info_free(AgentInfo* info);
/* Empties the four lists (entries and filters released). */
void agent_info_clear_lists(AgentInfo* info);

/* First value of `key` (whole key, case-sensitive), or null. */
const char* agent_getenv(const AgentInfo* info, const char* key);
const char* vek_agent_getenv(const char* key);
const char* vek_agent_getenv_r(VekHandle* handle, const char* key);
/* Removes the first entry of `key`; appends key=value when value is given. */
void agent_setenv(AgentInfo* info, const char* key, const char* value);
void vek_agent_setenv_r(VekHandle* handle, const char* key, const char* value);
/* " key=value\n" per entry (secrets masked); null when empty; caller frees. */
char* agent_getallenv(const AgentInfo* info);
char* vek_agent_getallenv(VekHandle* handle);
/* Prints the configuration to stdout (secrets masked); 0, or -1. */
int agent_listenv(const AgentInfo* info, const char* title);
int vek_agent_listenv_r(VekHandle* handle, const char* title);

/* 1 when `key` has a value beginning with `pattern` (value upper-cased
 * character by character; patterns are upper case); 1 for an empty pattern
 * when the key exists; else 0. */
int agent_match(const AgentInfo* info, const char* key, const char* pattern);
int common_agent_match(VekHandle* handle, const char* key, const char* pattern);

/* Splitting a value at commas. Each returns ONE allocation holding the
 * entry pointers followed by the text they point into (free that block); an
 * absent or empty value gives one empty slot and a count of 0. The plain
 * forms keep at most 8 untrimmed entries; the _n forms at most `max`
 * (0 or less: no limit) entries trimmed of blanks and tabs. Empty entries
 * are skipped. */
char** common_split_entries(VekHandle* handle, const char* key, int* count);
char** common_split_entries_base(const char* text, int* count);
char** common_split_entries_n(VekHandle* handle, const char* key, int* count, int max);
char** common_split_entries_base_n(const char* text, int* count, int max);
char** agent_split_entries(const AgentInfo* info, const char* key, int* count);
char** agent_split_entries_n(const AgentInfo* info, const char* key, int* count, int max);

/* Environment entries. */
VekEnvEntry* vek_env_entry_new(const char* key, const char* value);
void vek_env_entry_free(void* entry);
/* List-walk callback: appends a copy of the entry to the SList `target`; 1. */
int vekenv_list_walk_copy(void* entry, void* target);

/* 1 when the key names a password, pass phrase, secret or stash. */
int vek_config_key_is_secret(const char* key);
/* The value to show for key: VEK_SECRET_MASK for secrets, else the value
 * ("NULL" for a null value). */
const char* vek_config_display_value(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif
