// The global resource manager's messages, error-log templates and trace.
//
// Messages: catalogue "Quor.Tessaly.cat", set 1, ids 1 to 30 (2661-001 to
// 2661-030) and 38 to 75 (2661-031 to 2661-068); the compiled table
// cu_mesgtbl_Tessaly_set stands in when the catalogue is not installed, and
// an id without an entry gives the bad-id text. Error-log templates:
// fc_errtbl_Tessaly (18 rows), their texts in set 4. Trace: the component
// "_TYD" (categories "Errors", "Info", "Audit"), made once by the program
// (or a test) and kept in pTrace; every routine here copes with a null
// pTrace (nothing is traced).
//
// Ownership: every cu_error_t returned here is the caller's (cu_rel_error_1).
// Thread safety: all calls may be made from any thread once pTrace is set;
// they keep no state between calls.
#pragma once

#include <cstdint>

#include <cu_error.h>
#include <ffdc.h>
#include <moxa_base/CTraceManager.h>

namespace tessaly {

inline constexpr char kTessalyName[] = "Quor.Tessaly";
inline constexpr char kApplicationClassName[] = "Quor.Application";
inline constexpr char kServiceIPClassName[] = "Quor.ServiceIP";
inline constexpr char kCatalog[] = "Quor.Tessaly.cat";
inline constexpr std::int32_t kMsgSet = 1;
inline constexpr std::int32_t kTemplateSet = 4;
inline constexpr char kTraceComponentName[] = "_TYD";
inline constexpr char kLogComponent[] = "Tessaly";
inline constexpr char kLogProduct[] = "MOXA";
inline constexpr char kLogVersion[] = "1.4.5.1";
inline constexpr char kNoStorageText[] = "Operator new failed: no storage is available.\n";

// Message ids of set 1 that the code names.
enum TessalyMsg : int {
  kMsgNotDefinable = 1,         // 2661-001
  kMsgClassUnknown = 3,         // 2661-003
  kMsgClassInitFailed = 4,      // 2661-004
  kMsgMonitorPeriod = 5,        // 2661-005
  kMsgResourceType = 8,         // 2661-008
  kMsgRunCommandsSync = 9,      // 2661-009
  kMsgBadUser = 10,             // 2661-010
  kMsgBadCommand = 11,          // 2661-011
  kMsgProtectionMode = 20,      // 2661-020
  kMsgDeleteOnline = 24,        // 2661-024
  kMsgCleanupListEntry = 44,    // 2661-037
  kMsgPidProbing = 61,          // 2661-054
  kMsgNeedsNewerLevel = 62,     // 2661-055
  kMsgCleanupTimeout = 63,      // 2661-056
  kMsgSetHealthState = 64,      // 2661-057
  kMsgDeleteStateUnknown = 59,  // 2661-052
  kMsgNetworkAddress = 65,      // 2661-058
  kMsgBroadcastAddress = 66,    // 2661-059
  kMsgMulticastAddress = 67,    // 2661-060
  kMsgUnspecifiedAddress = 68,  // 2661-061
  kMsgLimitedBroadcast = 69,    // 2661-062
  kMsgLoopbackAddress = 70,     // 2661-063
  kMsgMaskNotContiguous = 71,   // 2661-064
  kMsgPrefixTooLong = 72,       // 2661-065
  kMsgCommandWritable = 73,     // 2661-066
  kMsgNoTokenYet = 74,          // 2661-067
  kMsgMappedAddress = 75,       // 2661-068
  kMsgNoQuorum = 76,            // 2661-069
  kMsgLast = 76,
};

// Error identifiers the messages carry.
inline constexpr std::int32_t kErrIdClassUnknown = 0x10007;
inline constexpr std::int32_t kErrIdCreateFailed = 0x18001;
inline constexpr std::int32_t kErrIdAttribute = 0x1000f;
inline constexpr std::int32_t kErrIdCommand = 7;
// A change the class's group refused for want of a majority: it may be
// asked again once the group has one (the framework's recoverable error).
inline constexpr std::int32_t kErrIdNoQuorum = 0x1802e;

// Trace categories of "_TYD".
enum TessalyTraceCategory : std::uint32_t { kCatErrors = 0, kCatInfo = 1, kCatAudit = 2 };
// Trace points of the daemon shell.
enum TessalyTracePoint : std::uint32_t {
  kTpProgramStart = 1,
  kTpProgramEnd = 2,
  kTpFatalException = 3,
  kTpDaemonCtorIn = 4,
  kTpDaemonCtorOut = 5,
  kTpRequestIn = 6,
  kTpRequestOut = 7,
  kTpPkgError = 8,
  kTpInitStep = 9,
  kTpRmcpCtorIn = 11,
  kTpRmcpCtorOut = 12,
  kTpRmcpDtorIn = 13,
  kTpRmcpDtorOut = 14,
  kTpCreateRccpIn = 15,
  kTpCreateRccpOut = 16,
  kTpAsyncError = 17,
  kTpConnIn = 18,
  kTpConnOut = 19,
  kTpVersionCbIn = 35,
  kTpVersionCbOut = 36,
  kTpVersionCbAttr = 37,
  kTpVersionNoValue = 38,
  kTpVersionText = 39,
  kTpVersionCtorIn = 40,
  kTpVersionCtorOut = 41,
  kTpClassFirst = 100,  // the class units number theirs from here
};

// The error-log templates, by row.
enum TessalyTemplate : int {
  kTmplDaemonStart = 0,
  kTmplDaemonStop = 1,
  kTmplCommandTimeout = 2,
  kTmplCommandCrcFail = 3,
  kTmplMonitorTimeout = 4,
  kTmplHealthTimeout = 5,
  kTmplCleanupTimeout = 6,
  kTmplMonitorFail = 7,
  kTmplResetResource = 8,
  kTmplIpOnline = 9,
  kTmplIpOnlineFail = 10,
  kTmplIpOffline = 11,
  kTmplIpOfflineFail = 12,
  kTmplMonitorKill = 13,
  kTmplCommandKill = 14,
  kTmplCleanupKill = 15,
  kTmplMonitorLost = 16,
  kTmplResourceChange = 17,
  kTmplCount = 18,
};
extern const fc_error_template_t fc_errtbl_Tessaly[kTmplCount];

// The component "_TYD", or null before the program made it.
extern moxa_base::CTraceComponent* pTrace;
// Makes the component (once; later calls return the first one); null when
// the trace library refuses.
moxa_base::CTraceComponent* makeTessalyTrace();

// The default text of message `id` of set 1 (the bad-id text without one).
const char* tessalyMessageText(int id);

// Packages message `msgId` of set 1 with `errorId`, `ffdcId` (may be null)
// and the arguments its text takes, and records it in the trace with
// `funcName`. Null when packaging fails.
cu_error_t* pkg_error(std::int32_t errorId, int msgId, const char* funcName, const char* ffdcId, ...);

// Throws moxa_base::CErrorException of message `msgId` with `errorId`.
[[noreturn]] void TYDException(const char* funcName, unsigned line, const char* file, std::int32_t errorId,
                               int msgId, ...);
// Records `error` and throws the exception around it (takes it over).
[[noreturn]] void TYDException(const char* funcName, unsigned line, const char* file, cu_error_t* error);

// Writes one error-log entry of template row `index`; its own failures
// are not reported.
void log_error(int index, const char* file, int line, const char* version, int logEvent, const void* detail,
               int detailLen, const char* detailFile);

// How many entries of template row `index` were written (diagnostics).
std::uint64_t logErrorCount(int index);

// The allocation-failure handler: writes kNoStorageText and aborts.
[[noreturn]] void no_storage();

}  // namespace tessaly
