// The publisher framework's reporting toolkit: trace, system-log messages,
// packaged errors and catalogue texts.
//
// In the recovery daemon the output goes to the daemon's trace component
// (pTrace, category "Publisher") and its system-log unit (log_sysmsg); in a
// publisher program to that program's trace component. Texts of 950
// characters or more are written in pieces of 950, one record (or one
// system-log entry) per piece. Without a trace component the trace goes to
// standard output; with system-log messages switched off a system message
// goes to standard output and to the trace.
//
// None of these throws. Thread safety: every call may be made from any
// thread; publisher_open_catfile runs at start-up before other threads use
// the catalogue.
#pragma once

#include <nl_types.h>

#include <cstddef>

#include "cu_error.h"
#include "cu_iconv.h"

class PubError;

inline constexpr int kPubPieceSize = 950;
inline constexpr int kPubErrorId = 0x1000f;
inline constexpr char kPubCatalog[] = "Quor.Morvane.cat";
inline constexpr int kPubMsgSet = 1;
inline constexpr unsigned kPubTracePoint = 139;

// Error-log templates the framework writes (numbers of the daemon's table).
enum PubTemplate : int {
  kPubTmplConfigSyntax = 21,
  kPubTmplConfigMissing = 22,
  kPubTmplLibraryLoad = 23,
  kPubTmplConfigProblem = 24,
  kPubTmplPluginConfigMissing = 25,
  kPubTmplAllDisabled = 26,
  kPubTmplOneDisabled = 27,
};

// The catalogue handle the lookups use ((nl_catd)-1: none, the compiled
// default texts serve).
extern nl_catd cv_pub_catd;

// Opens "Quor.Morvane.cat" once (a catalogue the daemon opened already is
// taken as it is), keeps it in cv_pub_catd and returns it.
nl_catd publisher_open_catfile();
// The catalogue text of message `msgid` of set 1, the compiled default as
// the fall-back; the bad-id text outside 1..200. Valid until the next lookup.
const char* publisher_catmsg(int msgid);
// The compiled default text alone, by the same rule.
const char* publisher_msg(int msgid);
// Packages message `msgId` with the arguments (they fill its conversions in
// order), records it in the trace (Publisher, level 1) and returns it; the
// caller owns it. Null when the arguments do not fit the default text.
cu_error_t* publisher_pkgError(int errorId, int msgId, const char* funcName, int line, const char* file,
                               const char* ffdcId, ...);
// Records "Publisher Error: <code> <details>" in the trace.
void publisher_syslog(const PubError& error);
// Records "Publisher: <text>" in the trace, in pieces of 950 characters.
void publisher_trace(const char* text);
// Whether a trace text would be written now (the trace component's
// Publisher level, or without one the standard-output switch).
bool publisher_tracing();
// Switches the standard-output trace of a process without a trace
// component (on by default; benchmarks turn it off).
void publisher_setStdoutTrace(bool on);
// printf-style form of publisher_trace for the framework's own texts.
void publisher_tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes error-log template `err_idx` with the detail text through the
// daemon's system-log unit, in pieces of 950 characters. The detail is never
// read beyond its terminator or `detail_data_len` bytes.
void publisher_sysmsg(int err_idx, const char* file, int line, const char* vers, int log_event,
                      const char* detail_data, int detail_data_len, const char* detail_data_file);
// System code set to UTF-8: 0 with `*outText` a new text (free() it); 17
// without a converter; otherwise the converter's result.
int publisher_convSysToUtf8(cu_iconv_t* converter, const char* inText, char** outText);
// Prepares the trace file of a publisher program below
// "/var/qn/IW/log/tn/Quor.Morvane": 0, or -1 when a path would not fit in
// 4096 bytes or the trace library refuses the file or the size.
int publisher_trace_init(const char* theTraceFileName);
void publisher_trace_destroy();
// Removes folder/name when both fit in 4096 characters; failures ignored.
void publisher_deleteFile(const char* theDirName, const char* pName);

// Where system-log entries go (default: the daemon's log_sysmsg). For
// tests; set before other threads log.
using PubSysMsgWriter = void (*)(int err_idx, const char* file, int line, const char* vers, int log_event,
                                 const void* detail_data, int detail_data_len, const char* detail_data_file);
void publisher_setSysMsgWriter(PubSysMsgWriter writer);
// Whether system-log messages are written (the daemon's doSysMsgLogging).
bool publisher_sysMsgLogging();
