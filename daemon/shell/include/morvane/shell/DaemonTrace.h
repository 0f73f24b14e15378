// The daemon's trace component "_MVD": its categories, settings and the
// trace point ids of the process shell.
#pragma once

#include <cstdint>

#include "tr.h"

namespace moxa_base {
class CTraceComponent;
}

// The daemon's one trace component; null until main() has made it. Every
// trace call of the daemon goes through it (and does nothing while null).
extern moxa_base::CTraceComponent* pTrace;

inline constexpr char kMorvaneName[] = "Quor.Morvane";
inline constexpr char kTraceComponentName[] = "_MVD";
inline constexpr unsigned kMainTraceSize = 4u * 1024 * 1024;
inline constexpr unsigned kSecondTraceSize = 80u * 1024 * 1024;
inline constexpr char kDefaultTraceSpec[] =
    "*:Errors=255,_GSA:Info=2,_RMF:Info=2,_MVD:Info=2,_MVD:Audit=2,_MVD:Publisher=2";
inline constexpr char kMaxTraceSpec[] =
    "*:Errors=255,_RMF:Info=255,_MVD:Info=255,_MVD:Audit=255,_MVD:Publisher=255";

enum MorvaneTraceCategory : std::uint32_t {
  kCatErrors = 0,
  kCatInfo = 1,
  kCatExceptions = 2,
  kCatPublisher = 3,
  kCatAudit = 4,
};
inline constexpr int kTraceCategoryCount = 5;
extern const tr_category_description traceCategories[kTraceCategoryCount];

// Trace points of the process shell.
enum MorvaneTracePoint : std::uint32_t {
  kTpFcInit = 139,
  kTpStarted = 141,
  kTpLoopEnded = 142,
  kTpDaemonBuilt = 143,
  kTpStopNormal = 144,
  kTpStopLeaveGroup = 145,
  kTpStopExit = 146,
  kTpNoDomain = 147,
  kTpRcpTable = 148,
  kTpTraceFiles = 149,
  kTpOtherRequest = 150,
  kTpInitThread = 169,
  kTpInitDone = 170,
  kTpDieOrderly = 171,
  kTpDieError = 172,
  kTpDieLeaveGroup = 173,
  kTpPkgError = 174,
  kTpSysLog = 175,
};
