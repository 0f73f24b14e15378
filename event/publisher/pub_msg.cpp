/*
 * Carries the publisher's messages to the trace component or standard output, to the system log,
 * and into packaged errors built from catalogue texts. Whether pTrace is set decides the trace
 * route at the time of the call; doSysMsgLogging decides whether a system message reaches the
 * installed writer or falls back to standard output and the trace. Long texts are split into
 * pieces of kPubPieceSize bytes on both routes. Until cv_pub_catd is opened, publisher_catmsg
 * returns the default texts.
 */
#include "publisher/pub_msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <atomic>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_base/CTraceManager.h"
#include "publisher/PubError.h"
#include "cu_catalog.h"
#include "qn/root_path.h"
#include "tr.h"

// The value -1 is what catopen returns on failure. Here it also means not opened yet, so a later
// publisher_open_catfile tries again.
nl_catd cv_pub_catd = reinterpret_cast<nl_catd>(-1);

namespace {
constexpr std::size_t kPathMax = 4096;
constexpr char kTraceDirFormat[] = "/var/qn/%s/log/tn/%s";
constexpr char kTraceLevels[] = "*:Errors=255,*:Info=2,*:Audit=2,*:Publisher=2";
constexpr std::uint32_t kTraceSize = 0x40000;
// The trace id of a packaged-error record: none of the framework's own.
constexpr std::uint32_t kNoTraceId = 0xFFFFFFFFu;

// Must not become null, because publisher_sysmsg calls it unchecked; the setter puts log_sysmsg
// back when given null.
std::atomic<PubSysMsgWriter> gSysMsgWriter{&log_sysmsg};
std::atomic<bool> gStdoutTrace{true};

void tracePiece(const char* piece) {
  if (moxa_base::CTraceComponent* tr = pTrace)
    tr->recordString(kCatPublisher, 2, kPubTracePoint, "Publisher: %s", piece);
  else
    std::printf("Publisher trace: %s\n", piece);
}
}  // namespace

nl_catd publisher_open_catfile() {
  // The daemon may have opened it at start-up already: the same handle
  // serves. Otherwise it is opened here for the publisher alone, so that
  // the handle the system-log unit reads on other threads is never
  // replaced under them.
  if (cv_pub_catd == reinterpret_cast<nl_catd>(-1))
    cv_pub_catd =
        rmd_catd != reinterpret_cast<nl_catd>(-1) ? rmd_catd : cu_catopen_1(kPubCatalog, NL_CAT_LOCALE);
  return cv_pub_catd;
}

const char* publisher_msg(int msgid) { return morvaneDefaultText(msgid); }

const char* publisher_catmsg(int msgid) {
  const char* def = publisher_msg(msgid);
  if (cv_pub_catd == reinterpret_cast<nl_catd>(-1)) return def;
  const char* text = catgets(cv_pub_catd, kPubMsgSet, msgid, def);
  return text != nullptr ? text : def;
}

// ffdcId must stay the last named parameter, since va_start takes the message inserts from behind
// it. The package is recorded when a trace component exists and is handed to the caller either
// way.
cu_error_t* publisher_pkgError(int errorId, int msgId, const char* funcName, int line, const char* file,
                               const char* ffdcId, ...) {
  va_list args;
  va_start(args, ffdcId);
  cu_error_t* error =
      cu_vpkg_error(errorId, ffdcId, kPubCatalog, kPubMsgSet, msgId, publisher_msg(msgId), args);
  va_end(args);
  if (moxa_base::CTraceComponent* tr = pTrace)
    tr->recordError(kCatPublisher, 1, kNoTraceId, error, funcName, static_cast<unsigned>(line), file);
  return error;
}

// Goes to the trace component or standard output, not to the system-log writer, and
// publisher_setStdoutTrace does not silence it.
void publisher_syslog(const PubError& error) {
  if (moxa_base::CTraceComponent* tr = pTrace)
    tr->recordString(kCatPublisher, 2, kPubTracePoint, "Publisher Error: %i %s", error.getRetCodeReason(),
                     error.getDetails());
  else
    std::printf("Publisher syslog: %d %s\n", error.getRetCodeReason(), error.getDetails());
}

bool publisher_tracing() {
  if (moxa_base::CTraceComponent* tr = pTrace) return tr->isOn(kCatPublisher, 2);
  return gStdoutTrace.load(std::memory_order_relaxed);
}

void publisher_setStdoutTrace(bool on) { gStdoutTrace.store(on); }

void publisher_trace(const char* text) {
  if (!publisher_tracing()) return;
  if (text == nullptr) text = "";
  std::size_t length = std::strlen(text);
  // An empty text must take this path too, because the loop below would write nothing for a length
  // of 0. A text of kPubPieceSize + 10 bytes makes two pieces there, the second of 10 bytes.
  if (length < static_cast<std::size_t>(kPubPieceSize)) {
    tracePiece(text);
    return;
  }
  char piece[kPubPieceSize + 1];
  for (std::size_t at = 0; at < length;) {
    std::size_t n = std::min(length - at, static_cast<std::size_t>(kPubPieceSize));
    std::memcpy(piece, text + at, n);
    piece[n] = '\0';
    tracePiece(piece);
    at += n;
  }
}

void publisher_tracef(const char* format, ...) {
  if (!publisher_tracing()) return;
  // Text past 4095 bytes is lost here, before publisher_trace does its splitting.
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  publisher_trace(text);
}

void publisher_setSysMsgWriter(PubSysMsgWriter writer) { gSysMsgWriter.store(writer ? writer : &log_sysmsg); }

bool publisher_sysMsgLogging() { return doSysMsgLogging.load(); }

void publisher_sysmsg(int err_idx, const char* file, int line, const char* vers, int log_event,
                      const char* detail_data, int detail_data_len, const char* detail_data_file) {
  if (!publisher_sysMsgLogging()) {
    const char* detail = detail_data != nullptr ? detail_data : "";
    std::printf("Publisher sysmsg: %d %s\n", err_idx, detail);
    publisher_trace(detail);
    return;
  }
  PubSysMsgWriter writer = gSysMsgWriter.load();
  // Callers pass the size of their buffer as the length: the text itself
  // (with its terminator) is what is read, never more.
  std::size_t length = 0;
  if (detail_data != nullptr && detail_data_len >= 1)
    length = strnlen(detail_data, static_cast<std::size_t>(detail_data_len));
  if (length < static_cast<std::size_t>(kPubPieceSize)) {
    // The length given to the writer counts the terminator when it lies within the caller's
    // length. "abc" with length 4 passes 4; with length 3 no terminator is found and 3 is passed.
    // A null text passes 0, yet an entry is still written.
    int passed = detail_data != nullptr && detail_data_len >= 1
                     ? static_cast<int>(std::min<std::size_t>(length + 1, detail_data_len))
                     : 0;
    writer(err_idx, file, line, vers, log_event, detail_data, passed, detail_data_file);
    return;
  }
  char piece[kPubPieceSize + 1];
  for (std::size_t at = 0; at < length;) {
    std::size_t n = std::min(length - at, static_cast<std::size_t>(kPubPieceSize));
    std::memcpy(piece, detail_data + at, n);
    piece[n] = '\0';
    writer(err_idx, file, line, vers, log_event, piece, static_cast<int>(n), detail_data_file);
    at += n;
  }
}

int publisher_convSysToUtf8(cu_iconv_t* converter, const char* inText, char** outText) {
  if (converter == nullptr) return CU_EINVAL;
  return cu_iconv_str(converter, inText, outText);
}

void publisher_deleteFile(const char* theDirName, const char* pName) {
  if (theDirName == nullptr || pName == nullptr) return;
  std::size_t dir = std::strlen(theDirName);
  if (dir + std::strlen(pName) >= kPathMax) return;
  std::string path(theDirName);
  if (dir == 0 || theDirName[dir - 1] != '/') path += '/';
  path += pName;
  // The slash may have added a byte since the first check: lengths 4000 and 95 pass as 4095, but
  // the joined path has 4096 and is left alone.
  if (path.size() >= kPathMax) return;
  (void)unlink(path.c_str());
}

void publisher_trace_destroy() {
  if (moxa_base::CTraceComponent* tr = pTrace) {
    // Cleared before the component is deleted, so that later tracing takes the standard-output
    // route instead of a dead pointer.
    pTrace = nullptr;
    moxa_base::CTraceManager::deleteComponent(tr);
  }
}

int publisher_trace_init(const char* theTraceFileName) {
  if (theTraceFileName == nullptr) return -1;
  try {
    char dir[kPathMax];
    int n = std::snprintf(dir, sizeof dir, kTraceDirFormat, "IW", kMorvaneName);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir) return -1;
    // The old file goes below the node's path root; the trace library
    // places the name it is given there itself.
    const std::string rooted = qn::rootPath(dir);
    if (rooted.empty() || rooted.size() + 1 > sizeof dir) return -1;
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += theTraceFileName;
    // Both forms must fit: the plain path goes to tr_set_filename, the rooted one is built in
    // publisher_deleteFile.
    if (path.size() + 1 > kPathMax || rooted.size() + 1 + std::strlen(theTraceFileName) + 1 > kPathMax)
      return -1;
    // Deleted before the library is given the name, so that the removal cannot hit the file the
    // new trace writes.
    publisher_deleteFile(rooted.c_str(), theTraceFileName);
    int rc = tr_set_filename(path.c_str());
    if (rc != 0 && rc != 35) return -1;
    rc = tr_set_size(kTraceSize);
    if (rc != 0 && rc != 35) return -1;
    tr_set_trace_levels(kTraceLevels);
    return 0;
  } catch (...) {
    // An exception, such as a failed allocation in the strings, also drops the trace component;
    // the plain error returns above leave it in place.
    publisher_trace_destroy();
    return -1;
  }
}
