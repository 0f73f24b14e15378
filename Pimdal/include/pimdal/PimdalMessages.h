// The test resource manager's messages, error-log templates and trace.
//
// Messages: catalogue "Quor.Pimdal.cat", set 1, numbers 1 to 25 (the
// compiled table cu_mesgtbl_Pimdal_set stands in when the catalogue is not
// installed). Error-log templates: fc_errtbl_Pimdal, their texts in set 3.
// Trace: the component "_PXD" (categories "Errors" and "Info"), made once
// by the program (or a test) and kept in pTrace; every routine here copes
// with a null pTrace (nothing is traced).
//
// Ownership: every cu_error_t returned here is the caller's (cu_rel_error_1).
// Thread safety: all calls may be made from any thread once pTrace is set.
#pragma once

#include <cstdint>

#include <cu_error.h>
#include <ffdc.h>
#include <moxa_base/CTraceManager.h>

namespace pimdal {

inline constexpr char kPimdalName[] = "Quor.Pimdal";
inline constexpr char kTestClassName[] = "Quor.Test";
inline constexpr char kCatalog[] = "Quor.Pimdal.cat";
inline constexpr std::int32_t kMsgSet = 1;
inline constexpr std::int32_t kTemplateSet = 3;
inline constexpr char kTraceComponentName[] = "_PXD";
inline constexpr char kLogComponent[] = "Pimdal";
inline constexpr char kLogProduct[] = "MOXA";
inline constexpr char kLogVersion[] = "2.3";
inline constexpr int kLogEvent = FC_LOG_EVENT_ERROR;

// Message numbers of set 1.
enum PimdalMsg : int {
  kMsgClassUnknown = 3,       // 2662-003
  kMsgClassInitFailed = 4,    // 2662-004
  kMsgZeroOrOne = 6,          // 2662-006
  kMsgResourceType = 7,       // 2662-007
  kMsgTimeRange = 8,          // 2662-008
  kMsgForceOpState = 9,       // 2662-009
  kMsgNotAggregate = 11,      // 2662-011
  kMsgNotNone = 12,           // 2662-012
  kMsgNotReady = 13,          // 2662-013
  kMsgNotReadyOrFailed = 16,  // 2662-016
  kMsgWrongInput = 18,        // 2662-018
  kMsgOnlineRefused = 19,     // 2662-019
  kMsgOfflineRefused = 20,    // 2662-020
  kMsgNoQuorum = 26,          // 2662-026
  kMsgLast = 26,
};

// Error identifiers the daemon's messages carry.
inline constexpr std::int32_t kErrIdCreateFailed = 98305;  // 2662-004
inline constexpr std::int32_t kErrIdClassUnknown = 65543;  // 2662-003
inline constexpr std::int32_t kErrIdInvalidValue = 65551;  // attribute checks
inline constexpr std::int32_t kErrIdOpRefused = 5;         // online/offline on a failed resource
// A change the class's group refused for want of a majority: it may be
// asked again once the group has one (the framework's recoverable error).
inline constexpr std::int32_t kErrIdNoQuorum = 0x1802e;

// Trace categories and points of "_PXD".
enum PimdalTraceCategory : std::uint32_t { kCatErrors = 0, kCatInfo = 1 };
enum PimdalTracePoint : std::uint32_t {
  kTpProgramStart = 0,
  kTpProgramEnd = 1,
  kTpDaemonCtorIn = 2,
  kTpDaemonCtorOut = 3,
  kTpRmcpCtorIn = 4,
  kTpRmcpCtorOut = 5,
  kTpRmcpDtorIn = 6,
  kTpRmcpDtorOut = 7,
  kTpCreateRccpIn = 8,
  kTpCreateRccpOut = 9,
  kTpAsyncError = 10,
  kTpConnIn = 11,
  kTpConnOut = 12,
  kTpRccpCtorIn = 13,
  kTpRccpCtorOut = 14,
  kTpRccpDtorIn = 15,
  kTpRccpDtorOut = 16,
  kTpCreateRcpIn = 17,
  kTpCreateRcpOut = 18,
  kTpRcpCtorIn = 20,
  kTpRcpCtorOut = 21,
  kTpRcpDtorIn = 22,
  kTpRcpDtorOut = 23,
  kTpResetIn = 26,
  kTpResetOut = 27,
  kTpCleanupIn = 28,
  kTpCleanupOut = 29,
  kTpAction0 = 30,  // 30..34: actions 0..4
  kTpEntry = 36,
  kTpExit = 37,
  kTpPkgError = 38,  // a packaged error, with the function that made it
  kTpInitStep = 39,  // a step of the init thread, with a text
};

// The error-log templates, by index.
enum PimdalTemplate : int {
  kTmplOnlineRequest = 0,
  kTmplOfflineRequest = 1,
  kTmplResetRequest = 2,
  kTmplCleanupRequest = 3,
  kTmplOnline = 4,
  kTmplOffline = 5,
  kTmplOpStateForced = 6,
  kTmplMoveStateForced = 7,
  kTmplCount = 8,
};
extern const fc_error_template_t fc_errtbl_Pimdal[kTmplCount];

// The component "_PXD", or null before the program made it.
extern moxa_base::CTraceComponent* pTrace;
// Makes the component (once; later calls return the first one); null when
// the trace library refuses.
moxa_base::CTraceComponent* makePimdalTrace();

// Entry / exit records of an operation (points 36 and 37).
void traceEntry(const char* name);
void traceExit(const char* name);

// The default text of message n of set 1 (the bad-id text outside 1..25).
const char* pimdalMessageText(int n);

// Packages message `msgNum` of set 1 with `errorId`, first-failure
// identifier `ffdcId` (may be null) and the arguments its text takes, and
// records it in the trace with `funcName`. Null when packaging fails.
cu_error_t* pkg_error(std::int32_t errorId, int msgNum, const char* funcName, const char* ffdcId, ...);

// Throws moxa_base::CErrorException of message `msgNum` (set 1 of the
// catalogue) with `errorId`, recorded in the trace.
[[noreturn]] void TYDException(const char* funcName, unsigned line, const char* file, std::int32_t errorId,
                               int msgNum, ...);
// Records `error` and throws the exception around it (takes it over).
[[noreturn]] void TYDException(const char* funcName, unsigned line, const char* file, cu_error_t* error);

// Writes one error-log entry of template `index` with the detail given.
// Returns FC_SUCCESS, or the failure (an entry that cannot be written
// changes nothing else).
int log_error(int index, const char* file, int line, const char* version, int logEvent, const void* detail,
              int detailLen, const char* detailFile);

}  // namespace pimdal
