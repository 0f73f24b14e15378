// The daemon's system-log messages: its 37 error-log templates and the calls
// that write them. Shared with the publisher programs.
//
// Nothing is written to the system log unless doSysMsgLogging is true; the
// daemon's trace records every template text either way. A record's text is
// built into a 946-byte buffer and its detail data are never read beyond the
// length given. All calls may be made from any thread; doSysMsgLogging and
// rmd_catd are set at start-up before other threads log.
#pragma once

#include <nl_types.h>

#include <atomic>

#include "ffdc.h"

inline constexpr int kMorvaneTemplateCount = 37;
extern const fc_error_template_t fc_errtbl_Morvane[kMorvaneTemplateCount];

inline constexpr char kSysLogComponent[] = "Morvane";
inline constexpr char kSysLogProduct[] = "MOXA";
inline constexpr int kSysMsgBufferSize = 946;
inline constexpr int kSysMsg2DetailSize = 1012;
inline constexpr int kSysMsg2MaxPairs = 15;

// Template indexes the process shell writes.
enum MorvaneTemplate : int {
  kTmplStarted = 0,
  kTmplNoDomain = 10,
  kTmplStopped = 11,
};

// Pair types of log_sysmsg2.
enum SysMsg2Type : int {
  kSysMsgInt = 0,
  kSysMsgInt2 = 1,
  kSysMsgDouble = 2,
  kSysMsgText = 3,
  kSysMsgEnd = -1,
};

extern std::atomic<bool> doSysMsgLogging;
extern nl_catd rmd_catd;

// Opens "Quor.Morvane.cat" (NL_CAT_LOCALE), keeps it in rmd_catd and
// returns it ((nl_catd)-1 when there is none).
nl_catd open_catfile();

// Writes template `err_idx` (a bad index writes nothing) with its details
// from `detail_data` (`detail_data_len` bytes).
void log_sysmsg(int err_idx, const char* file, int line, const char* vers, int log_event,
                const void* detail_data, int detail_data_len, const char* detail_data_file);
// The same with the caller's text (cut to 945 characters) in place of the
// template's.
void log_message(int err_idx, const char* file, int line, const char* vers, int log_event,
                 const void* detail_data, int detail_data_len, const char* detail_data_file, const char* fmt,
                 ...) __attribute__((format(printf, 9, 10)));
// The details from (type, value) pairs ended by kSysMsgEnd or after 15 pairs,
// packed into a cleared 1012-byte area passed whole. A text that does not fit
// is cut to the room left (with its zero); a number that does not fit ends
// the packing (what fits stays). An unknown type writes nothing.
void log_sysmsg2(int err_idx, const char* file, int line, const char* vers, int log_event, ...);
