/* Transport list, definitions, records and operation tables. */
#include "vek_transport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ed_mem.h"
#include "vek_handle.h"

/* Turns configuration text into transport and channel definitions, and builds the records and
   operation tables through which a transport is driven. A handle's transport list yields names;
   each name serves as a key prefix for its type, channels and retry settings, and each channel
   name is in turn a prefix for the keys in this table. The definitions hold their own copies of
   the text, so they stay valid independently of the configuration lookup. A setfor function then
   points a record's table at one family of operations, which work on the record's TransportInfo. */
const char* const CHANNEL_KEYS[VEK_CHANNEL_KEY_COUNT] = {
    "",
    "Server",
    "Hostname",
    "RetryInterval",
    "RetryCount",
    "QueueManager",
    "QueueName",
    "QueueChannel",
    "Port",
    "ServerLocation",
    "PortMapper",
    "PortMapperName",
    "PortMapperNumber",
    "PortMapperVersion",
    "CTSPort",
    "CTSPortMapper",
    "CTSPortMapperName",
    "CTSPortMapperNumber",
    "CTSPortMapperVersion",
    "SSLRequireClientAuthentication",
    "SSLKeystore",
    "SSLKeystorePW",
    "SSLKeystoreStashFile",
    "SSLKeyLabel",
    "SSLCipherList",
    "SSLFIPSMode",
    VEK_CHANNEL_KEY_NAME,
    VEK_CHANNEL_KEY_FILE_NAME,
    VEK_CHANNEL_KEY_FILE_MODE,
    VEK_CHANNEL_KEY_ASCII,
    VEK_CHANNEL_KEY_HEX,
    "",
};

#define TRANSPORT_NAME_UNKNOWN "unknown"
#define CHANNEL_PRINT_FORMAT "[%s] %s\n"
#define CHANNEL_PRINT_TAB_FORMAT "\t[%s] %s\n"

/* Both lookups below use this table. PMO and HLX have no word here, so configuration text cannot
   name them and transportToString gives "unknown" for them. */
static const struct {
  int type;
  const char* word;
} TRANSPORT_WORDS[] = {
    {VEK_TRANSPORT_FILE, "FILE"},       {VEK_TRANSPORT_SOCKET, "SOCKET"}, {VEK_TRANSPORT_MQ, "MQ"},
    {VEK_TRANSPORT_CONSOLE, "CONSOLE"}, {VEK_TRANSPORT_IPC, "IPC"},       {VEK_TRANSPORT_SSL, "SSL"},
};

/* The match is exact and case-sensitive: "FILE" gives VEK_TRANSPORT_FILE, "file" gives
   VEK_TRANSPORT_NONE. */
int vek_transport_type_from_word(const char* word) {
  if (!word) return VEK_TRANSPORT_NONE;
  for (size_t i = 0; i < sizeof TRANSPORT_WORDS / sizeof TRANSPORT_WORDS[0]; i++)
    if (strcmp(word, TRANSPORT_WORDS[i].word) == 0) return TRANSPORT_WORDS[i].type;
  return VEK_TRANSPORT_NONE;
}

const char* transportToString(int type) {
  for (size_t i = 0; i < sizeof TRANSPORT_WORDS / sizeof TRANSPORT_WORDS[0]; i++)
    if (TRANSPORT_WORDS[i].type == type) return TRANSPORT_WORDS[i].word;
  return TRANSPORT_NAME_UNKNOWN;
}

/* Owned copies of the trimmed, non-empty items of a comma list. */
static char** split_copies(const char* text, int* count) {
  int n = 0;
  char** entries = common_split_entries_base_n(text, &n, 0);
  /* One zeroed slot more than needed, so the array is closed by a null pointer and a list without
     items still asks for a non-zero size. */
  char** copies = ed_xcalloc((size_t)n + 1, sizeof *copies);
  for (int i = 0; i < n; i++) copies[i] = ed_xstrdup(entries[i]);
  free(entries);
  *count = n;
  return copies;
}

static void free_copies(char** items, int count) {
  if (!items) return;
  for (int i = 0; i < count; i++) free(items[i]);
  free(items);
}

void vek_free_transport_names(VekHandle* handle) {
  if (!handle) return;
  free_copies(handle->transportNames, handle->transportCount);
  handle->transportNames = NULL;
  handle->transportCount = 0;
}

/* The old names go first, so a missing or empty list leaves the handle with no names rather than
   stale ones. */
int evaluate_transport_list(VekHandle* handle) {
  if (!handle) return 0;
  vek_free_transport_names(handle);
  const char* list = vek_agent_getenv_r(handle, VEK_KEY_TRANSPORT_LIST);
  if (!list) return 0;
  int n = 0;
  char** names = split_copies(list, &n);
  /* split_copies returns an array even for zero items, so it has to be freed here instead of being
     stored. */
  if (n == 0) {
    free(names);
    return 0;
  }
  handle->transportNames = names;
  handle->transportCount = n;
  return n;
}

/* Joins prefix and key with no separator, so any dot must already be part of the prefix: "tr1."
   and "Type" look up "tr1.Type", in 4 + 4 + 1 bytes. The joined key is freed here; the value is
   not, and callers must not free it either. */
const char* getPrefixKeyInfo_str(VekHandle* handle, const char* prefix, const char* key) {
  if (!prefix || !key) return NULL;
  size_t lp = strlen(prefix), lk = strlen(key);
  char* full = ed_xmalloc(lp + lk + 1);
  memcpy(full, prefix, lp);
  /* The extra byte copies the key's terminating zero. */
  memcpy(full + lp, key, lk + 1);
  const char* value = vek_agent_getenv_r(handle, full);
  free(full);
  return value;
}

int getPrefixKeyInfo_int(VekHandle* handle, const char* prefix, const char* key) {
  const char* value = getPrefixKeyInfo_str(handle, prefix, key);
  /* Parsing stops at the first non-digit, so "30s" gives 30 and "abc" gives 0, which cannot be
     told from an absent key. */
  return value ? (int)strtol(value, NULL, 10) : 0;
}

/* Returns a definition even when nothing is configured under the name: the type is then
   VEK_TRANSPORT_NONE, there are no channels and both retry values are 0. Callers have to check the
   type rather than test for null. */
TransportDefinition* getTransportDefinition(VekHandle* handle, const char* name) {
  TransportDefinition* def = ed_xcalloc(1, sizeof *def);
  def->name = ed_xstrdup(name ? name : "");
  def->type = vek_transport_type_from_word(getPrefixKeyInfo_str(handle, def->name, VEK_SUFFIX_TYPE));
  const char* channels = getPrefixKeyInfo_str(handle, def->name, VEK_SUFFIX_CHANNELS);
  if (channels) {
    def->channelNames = split_copies(channels, &def->channelCount);
  }
  def->retryInterval = getPrefixKeyInfo_int(handle, def->name, VEK_SUFFIX_RETRY_INTERVAL);
  def->retryCount = getPrefixKeyInfo_int(handle, def->name, VEK_SUFFIX_RETRY_COUNT);
  return def;
}

int destroyTransportDefinition(TransportDefinition* def) {
  if (!def) return -1;
  free_copies(def->channelNames, def->channelCount);
  free(def->name);
  free(def);
  return 0;
}

static void channel_pair_free(void* item) {
  ChannelPair* p = item;
  if (!p) return;
  free(p->key);
  free(p->value);
  free(p);
}

/* Collects the configured keys of one channel. Keys without a value get no pair, which is how
   getChannelValue can later answer null for them. */
ChannelDefinition* getChannelDefinition(VekHandle* handle, const char* channel) {
  ChannelDefinition* def = ed_xcalloc(1, sizeof *def);
  def->name = ed_xstrdup(channel ? channel : "");
  def->pairs = SL_Create();
  if (!def->pairs) fatal_memory_error();
  /* Runs from 1 to 30 and so skips the empty first and last entries; an empty key would look up
     the bare channel name. */
  for (int i = 1; i < VEK_CHANNEL_KEY_COUNT - 1; i++) {
    const char* value = getPrefixKeyInfo_str(handle, def->name, CHANNEL_KEYS[i]);
    if (!value) continue;
    ChannelPair* p = ed_xcalloc(1, sizeof *p);
    p->key = ed_xstrdup(CHANNEL_KEYS[i]);
    p->value = ed_xstrdup(value);
    if (!SL_InsLast(def->pairs, p)) fatal_memory_error();
  }
  return def;
}

/* The returned text belongs to the definition and is valid until destroyChannelDefinition; keep a
   copy if it is needed longer. */
const char* getChannelValue(const ChannelDefinition* def, const char* key) {
  if (!def || !def->pairs || !key) return NULL;
  for (int32_t i = 0; i < def->pairs->count; i++) {
    const ChannelPair* p = def->pairs->items[i];
    if (strcmp(p->key, key) == 0) return p->value;
  }
  return NULL;
}

int destroyChannelDefinition(ChannelDefinition* def) {
  if (!def) return -1;
  /* The list stores plain pointers, so the callback is what frees each pair with its key and
     value. */
  SL_DelAll(def->pairs, channel_pair_free);
  free(def->name);
  free(def);
  return 0;
}

/* Channel keys abbreviate a password as "PW" (SSLKeystorePW). */
static const char* channel_display_value(const char* key, const char* value) {
  size_t n = strlen(key);
  /* The length test keeps the pointer from starting before the key. "SSLKeystorePW" ends in PW and
     is masked; other keys are left to vek_config_display_value to decide. */
  if (n >= 2 && strcmp(key + n - 2, "PW") == 0) return VEK_SECRET_MASK;
  return vek_config_display_value(key, value);
}

/* The format must take exactly two strings, key then value, because printf gets it as a variable. */
static void print_channel(const ChannelDefinition* def, const char* format) {
  if (!def || !def->pairs) return;
  for (int32_t i = 0; i < def->pairs->count; i++) {
    const ChannelPair* p = def->pairs->items[i];
    printf(format, p->key, channel_display_value(p->key, p->value));
  }
}

void printChannelDef(const ChannelDefinition* def) { print_channel(def, CHANNEL_PRINT_FORMAT); }
void printChannelDef_tab(const ChannelDefinition* def) { print_channel(def, CHANNEL_PRINT_TAB_FORMAT); }

/* ---- records ---- */

TransportInfo* newTransportInfo(Transport_t* t) {
  TransportInfo* info = ed_xcalloc(1, sizeof *info);
  /* A back reference only: destroyTransportInfo does not free the transport. */
  info->transport = t;
  info->deliveryMode = VEK_DELIVERY_SEND;
  info->connectionMode = VEK_CONN_FROM_CONFIG;
  return info;
}

/* The local handle is not released here, so the type's destroy operation has to be called before
   this. */
void destroyTransportInfo(TransportInfo* info) {
  if (!info) return;
  free(info->location);
  free_copies(info->channelNames, info->channelCount);
  free(info);
}

Transport_t* newTransport(void) {
  Transport_t* t = ed_xcalloc(1, sizeof *t);
  t->info = newTransportInfo(t);
  return t;
}

/* Empties the table without calling any operation. A status function set by one type therefore
   stays in place when a type that does not set that slot is chosen next. */
void clearTransport(Transport_t* t) {
  if (!t) return;
  TransportOp status = t->ops.connectionStatus;
  memset(&t->ops, 0, sizeof t->ops);
  /* Slot 8 is the one that clearing leaves. */
  t->ops.connectionStatus = status;
}

void destroyTransport_t(Transport_t* t) {
  if (!t) return;
  /* Wipes the destroy operation along with the rest, so the local handle must have been released
     through it beforehand. */
  clearTransport(t);
  destroyTransportInfo(t->info);
  free(t);
}

TransportData* newTransportData(void) { return ed_xcalloc(1, sizeof(TransportData)); }

/* An adopted buffer is merely forgotten, not freed. Resetting the flag makes the next buffer owned
   unless the raw setter marks it again. */
static void data_release(TransportData* d) {
  if (d->data && !d->adopted) free(d->data);
  d->data = NULL;
  d->adopted = 0;
}

/* Copies the bytes into an owned buffer. The old buffer is released first, so bytes must not point
   into it. A negative n counts as 0. */
void setTransportData(TransportData* d, const void* bytes, long n) {
  if (!d) return;
  data_release(d);
  if (n < 0) n = 0;
  /* One byte more than n for the closing zero, which length leaves out: "abc" takes 4 bytes and
     has length 3. */
  d->data = ed_xmalloc((size_t)n + 1);
  if (n > 0 && bytes) memcpy(d->data, bytes, (size_t)n);
  d->data[n] = '\0';
  d->length = n;
}

void setTransportData_wnull(TransportData* d, const void* bytes, long n) { setTransportData(d, bytes, n); }

/* Takes the buffer without copying or adding a zero. It has to stay alive for as long as the
   record refers to it, and its owner frees it. */
void setTransportData_raw(TransportData* d, char* buffer, long n) {
  if (!d) return;
  data_release(d);
  d->data = buffer;
  d->length = n;
  d->adopted = 1;
}

void destroyTransportData(TransportData* d) {
  if (!d) return;
  data_release(d);
  free(d);
}

/* Frees the record alone, whatever the adopted flag says; the buffer remains the caller's to
   release. */
void destroyTransportData_raw(TransportData* d) { free(d); }

/* ---- operation sets ---- */

int setforFileTransport(Transport_t* t) {
  if (!t) return -1;
  /* Seven slots are set here. connectionStatus and stopReceivers keep what they held, so call
     clearTransport first when switching types; it empties stopReceivers. */
  t->ops.init = file_initTransport;
  t->ops.open = file_openTransport;
  t->ops.close = file_closeTransport;
  t->ops.send = file_sendOnTransport;
  t->ops.receive = file_receiveOnTransport;
  t->ops.create = file_createTransport;
  t->ops.destroy = file_destroyTransport;
  return 0;
}

int setforConsoleTransport(Transport_t* t) {
  if (!t) return -1;
  t->ops.init = console_initTransport;
  t->ops.open = console_openTransport;
  t->ops.close = console_closeTransport;
  t->ops.send = console_sendOnTransport;
  t->ops.receive = console_receiveOnTransport;
  t->ops.create = console_createTransport;
  t->ops.destroy = console_destroyTransport;
  return 0;
}

int setforMqTransport(Transport_t* t) {
  (void)t;
  return 0;
}

/* The empty sets: every operation succeeds and does nothing. */
static int empty_op(TransportInfo* info) {
  (void)info;
  return 0;
}
static int empty_data_op(TransportInfo* info, TransportData* data) {
  (void)info;
  (void)data;
  /* As a send result, 0 reads as not sent; as a receive result, as nothing having arrived. */
  return 0;
}

int pmo_createTransport(TransportInfo* info) { return empty_op(info); }
int pmo_initTransport(TransportInfo* info) { return empty_op(info); }
int pmo_destroyTransport(TransportInfo* info) { return empty_op(info); }
int pmo_connectionStatus(TransportInfo* info) { return empty_op(info); }
int pmo_openTransport(TransportInfo* info) { return empty_op(info); }
int pmo_closeTransport(TransportInfo* info) { return empty_op(info); }
int pmo_sendOnTransport(TransportInfo* info, TransportData* data) { return empty_data_op(info, data); }
int pmo_receiveOnTransport(TransportInfo* info, TransportData* data) { return empty_data_op(info, data); }
int hlx_createTransport(TransportInfo* info) { return empty_op(info); }
int hlx_initTransport(TransportInfo* info) { return empty_op(info); }
int hlx_destroyTransport(TransportInfo* info) { return empty_op(info); }
int hlx_connectionStatus(TransportInfo* info) { return empty_op(info); }
int hlx_openTransport(TransportInfo* info) { return empty_op(info); }
int hlx_closeTransport(TransportInfo* info) { return empty_op(info); }
int hlx_sendOnTransport(TransportInfo* info, TransportData* data) { return empty_data_op(info, data); }
int hlx_receiveOnTransport(TransportInfo* info, TransportData* data) { return empty_data_op(info, data); }

int setforPmoTransport(Transport_t* t) {
  if (!t) return -1;
  t->ops.init = pmo_initTransport;
  t->ops.open = pmo_openTransport;
  t->ops.close = pmo_closeTransport;
  t->ops.send = pmo_sendOnTransport;
  t->ops.receive = pmo_receiveOnTransport;
  t->ops.create = pmo_createTransport;
  t->ops.destroy = pmo_destroyTransport;
  /* This set fills connectionStatus too, and clearTransport will preserve it. */
  t->ops.connectionStatus = pmo_connectionStatus;
  return 0;
}

int setforHlxTransport(Transport_t* t) {
  if (!t) return -1;
  /* connectionStatus is not assigned in this set, so a value left by an earlier type remains. */
  t->ops.init = hlx_initTransport;
  t->ops.open = hlx_openTransport;
  t->ops.close = hlx_closeTransport;
  t->ops.send = hlx_sendOnTransport;
  t->ops.receive = hlx_receiveOnTransport;
  t->ops.create = hlx_createTransport;
  t->ops.destroy = hlx_destroyTransport;
  return 0;
}
