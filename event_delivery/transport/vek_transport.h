/* Transport definitions and records of the event-delivery client: the
 * transport list of a handle, each transport's definition and channels read
 * from the configuration, the transport record with its table of
 * operations, the data record that carries one payload, and the file and
 * console transports.
 *
 * Ownership: a Transport_t owns its TransportInfo, which owns its location
 * and channel names and the type's local handle (built by create, released
 * by destroy). Definitions returned by the get* readers belong to the caller.
 * A TransportData owns its buffer unless it adopted the caller's.
 *
 * Thread safety: records are built and released by the transport controller
 * on behalf of one handle; a transport's operations are called by one thread
 * at a time.
 * Memory exhaustion ends the process through fatal_memory_error.
 */
#ifndef VEK_TRANSPORT_H
#define VEK_TRANSPORT_H

#include <stdint.h>
#include <stdio.h>

#include "ed_slist.h"
#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transport types. */
enum {
  VEK_TRANSPORT_NONE = 0,
  VEK_TRANSPORT_PMO = 1,
  VEK_TRANSPORT_FILE = 2,
  VEK_TRANSPORT_SOCKET = 3,
  VEK_TRANSPORT_MQ = 4,
  VEK_TRANSPORT_CONSOLE = 5,
  VEK_TRANSPORT_HLX = 6,
  VEK_TRANSPORT_IPC = 7,
  VEK_TRANSPORT_SSL = 8
};

/* Delivery modes of a TransportInfo (the handle's mode). */
enum { VEK_DELIVERY_SEND = 1, VEK_DELIVERY_RECEIVE = 2 };
/* Connection modes. */
enum { VEK_CONN_CONNECTIONLESS = 0, VEK_CONN_ORIENTED = 1, VEK_CONN_FROM_CONFIG = 2 };
/* Status results of init, open and create. */
enum { VEK_TS_ACTIVE = 1, VEK_TS_FAILED = 2, VEK_TS_FAILED_HARD = 3 };
#define VEK_TS_IS_FAILURE(rc) ((rc) == VEK_TS_FAILED || (rc) == VEK_TS_FAILED_HARD)

/* File transport modes. */
enum { VEK_FILE_READ = 1, VEK_FILE_WRITE = 2, VEK_FILE_APPEND = 3 };

/* Configuration keys and words. */
#define VEK_KEY_TRANSPORT_LIST "TransportList"
#define VEK_KEY_CONNECTION_MODE "ConnectionMode"
#define VEK_SUFFIX_TYPE "Type"
#define VEK_SUFFIX_CHANNELS "Channels"
#define VEK_SUFFIX_RETRY_INTERVAL "RetryInterval"
#define VEK_SUFFIX_RETRY_COUNT "RetryCount"
#define VEK_TEST_TRANSPORT_PREFIX "_oqasys_"
#define VEK_LEGACY_TRANSPORT_PREFIX "_oqalegacy_"
#define VEK_TRANSPORT_NAME_SUFFIX "tr"
#define DEFAULT_TRANSPORT_STR "SOCKET"
#define VEK_CHANNEL_KEY_NAME "Name"
#define VEK_CHANNEL_KEY_FILE_NAME "FileName"
#define VEK_CHANNEL_KEY_FILE_MODE "FileMode"
#define VEK_CHANNEL_KEY_ASCII "ASCII"
#define VEK_CHANNEL_KEY_HEX "HEX"
#define VEK_FILE_DEFAULT_NAME "File"
#define VEK_FILE_DEFAULT_PATH "transport"
#define VEK_CONSOLE_DEFAULT_NAME "Console"

/* Channel keys, in lookup order; the first and last are empty and never
 * looked up. */
#define VEK_CHANNEL_KEY_COUNT 32
extern const char* const CHANNEL_KEYS[VEK_CHANNEL_KEY_COUNT];

typedef struct TransportDefinition {
  char* name;
  int type;
  char** channelNames; /* owned texts */
  int channelCount;
  int retryInterval; /* seconds */
  int retryCount;
} TransportDefinition;

typedef struct ChannelPair {
  char* key;
  char* value;
} ChannelPair;

typedef struct ChannelDefinition {
  char* name;
  SList* pairs; /* ChannelPair*, in CHANNEL_KEYS order */
} ChannelDefinition;

/* One payload. `data` holds `length` bytes (a terminating zero may follow
 * and is not counted). */
typedef struct TransportData {
  long length;
  int adopted;     /* 1: data belongs to whoever handed it over */
  long packetSize; /* size limit for receive calls */
  char* data;
} TransportData;

struct Transport_t;

typedef struct TransportInfo {
  void* localHandle;             /* the type's own state */
  struct Transport_t* transport; /* back reference */
  int deliveryMode;              /* VEK_DELIVERY_* (initially send) */
  char* location;                /* owned, may be null */
  uint16_t port;
  int transportOption;
  int connectionMode; /* VEK_CONN_* (initially from config) */
  int channelCount;
  char** channelNames; /* owned */
  int callState;       /* cleared by the controller before each call */
} TransportInfo;

typedef int (*TransportOp)(TransportInfo* info);
typedef int (*TransportDataOp)(TransportInfo* info, TransportData* data);
typedef int (*TransportStopOp)(TransportInfo* info, int check);

typedef struct TransportOps {
  TransportOp init;        /* 1 = active; 2/3 = failure; else success */
  TransportOp open;        /* 2/3 = failure */
  TransportOp close;       /* 0, or -1 without a local handle */
  TransportDataOp send;    /* bytes accepted (> 0); 0 or less = not sent */
  TransportDataOp receive; /* bytes received, 0 = nothing, < 0 error */
  TransportOp create;      /* 2/3 = failure */
  TransportOp destroy;     /* 0, or -1 */
  TransportOp connectionStatus;
  TransportStopOp stopReceivers;
} TransportOps;

typedef struct Transport_t {
  VekHandle* handle;
  TransportInfo* info; /* owned */
  int type;
  int retryInterval;
  int retryCount;
  TransportOps ops;
} Transport_t;

/* ---- transport list and definitions ---- */

/* Reads "TransportList" into the handle's transport names (replacing any
 * earlier ones); the number of names. */
int evaluate_transport_list(VekHandle* handle);
/* Frees the handle's transport names. */
void vek_free_transport_names(VekHandle* handle);
int vek_transport_type_from_word(const char* word);
const char* transportToString(int type);

TransportDefinition* getTransportDefinition(VekHandle* handle, const char* name);
int destroyTransportDefinition(TransportDefinition* def);
ChannelDefinition* getChannelDefinition(VekHandle* handle, const char* channel);
const char* getChannelValue(const ChannelDefinition* def, const char* key);
int destroyChannelDefinition(ChannelDefinition* def);
/* "[key] value\n" per pair on stdout (secret values masked). */
void printChannelDef(const ChannelDefinition* def);
void printChannelDef_tab(const ChannelDefinition* def);

/* Value of prefix + key, or null; _int reads it as a decimal (0 when absent). */
const char* getPrefixKeyInfo_str(VekHandle* handle, const char* prefix, const char* key);
int getPrefixKeyInfo_int(VekHandle* handle, const char* prefix, const char* key);

/* ---- records ---- */

Transport_t* newTransport(void);
void clearTransport(Transport_t* t);
void destroyTransport_t(Transport_t* t);
TransportInfo* newTransportInfo(Transport_t* t);
void destroyTransportInfo(TransportInfo* info);

TransportData* newTransportData(void);
void setTransportData(TransportData* d, const void* bytes, long n);
void setTransportData_wnull(TransportData* d, const void* bytes, long n);
void setTransportData_raw(TransportData* d, char* buffer, long n);
void destroyTransportData(TransportData* d);
void destroyTransportData_raw(TransportData* d);

/* ---- operation sets (0 when the table was filled, -1 without a record) ---- */

int setforFileTransport(Transport_t* t);
int setforConsoleTransport(Transport_t* t);
int setforSocketTransport(Transport_t* t);
int setforSSLTransport(Transport_t* t);
int setforPmoTransport(Transport_t* t);
int setforHlxTransport(Transport_t* t);
int setforMqTransport(Transport_t* t);
int setSSLCertValidator(Transport_t* t);

int file_initTransport(TransportInfo* info);
int file_openTransport(TransportInfo* info);
int file_closeTransport(TransportInfo* info);
/* The data's length once written and flushed, 0 when nothing was written.
 * A transport without client handle makes a temporary send handle for the
 * call. */
int file_sendOnTransport(TransportInfo* info, TransportData* data);
int file_receiveOnTransport(TransportInfo* info, TransportData* data);
int file_createTransport(TransportInfo* info);
int file_destroyTransport(TransportInfo* info);

int console_initTransport(TransportInfo* info);
int console_openTransport(TransportInfo* info);
int console_closeTransport(TransportInfo* info);
int console_sendOnTransport(TransportInfo* info, TransportData* data);
int console_receiveOnTransport(TransportInfo* info, TransportData* data);
int console_createTransport(TransportInfo* info);
int console_destroyTransport(TransportInfo* info);

/* The file transport's local handle (exposed for tests and the flush). */
typedef struct FileTransportLocal {
  char* displayName;
  char* channelName;
  int channelIndex;
  int fileMode; /* VEK_FILE_* */
  char* path;   /* resolved under the path root */
  FILE* stream;
  int opened;
} FileTransportLocal;

typedef struct ConsoleTransportLocal {
  char* displayName;
  char* channelName;
  int channelIndex;
  int hex;
  int text;
  int opened;
} ConsoleTransportLocal;

#ifdef __cplusplus
}
#endif

#endif
