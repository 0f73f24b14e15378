/*
 * Builds messages from the template table and writes them to the system log. log_sysmsg takes its
 * text from the template and catalogue, log_message formats the caller's own text, and log_sysmsg2
 * packs typed values into a detail buffer and hands over to log_sysmsg. Each drops an index
 * outside the table, and doSysMsgLogging decides whether a record is written.
 */
#include "morvane/shell/SysLog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_base/CTraceManager.h"
#include "cu_catalog.h"

std::atomic<bool> doSysMsgLogging{false};
// catopen returns -1 on failure, so this value marks the catalogue as not open until open_catfile
// runs.
nl_catd rmd_catd = reinterpret_cast<nl_catd>(-1);

nl_catd open_catfile() {
  rmd_catd = cu_catopen_1(kMorvaneCatalog, NL_CAT_LOCALE);
  return rmd_catd;
}

namespace {
void writeRecord(int err_idx, const char* file, int line, const char* vers, int log_event, const void* detail,
                 int detail_len, const char* detail_file, const char* text) {
  const fc_error_template_t& tmpl = fc_errtbl_Morvane[err_idx];
  fc_eid_t eid;
  fc_log_error_1(eid, 0, kSysLogComponent, kSysLogProduct, file, vers, line, 0, log_event, tmpl.error_id,
                 detail, detail_len, detail_file, text);
}

bool validIndex(int err_idx) { return err_idx >= 0 && err_idx < kMorvaneTemplateCount; }
}  // namespace

void log_sysmsg(int err_idx, const char* file, int line, const char* vers, int log_event,
                const void* detail_data, int detail_data_len, const char* detail_data_file) {
  if (!validIndex(err_idx)) return;
  if (detail_data == nullptr || detail_data_len < 0) detail_data_len = 0;
  char buffer[kSysMsgBufferSize];
  // Keeps buffer a valid string for the trace even if the call below stores nothing.
  buffer[0] = '\0';
  fc_mk_syslog_msg_1(&fc_errtbl_Morvane[err_idx], detail_data, detail_data_len, buffer, kSysMsgBufferSize,
                     rmd_catd);
  // The trace keeps every operator message, also while the system log is
  // off, so that a node without a system log still shows them.
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpSysLog, "system log %d: %s", err_idx, buffer);
  if (!doSysMsgLogging.load()) return;
  writeRecord(err_idx, file, line, vers, log_event, detail_data, detail_data_len, detail_data_file, buffer);
}

void log_message(int err_idx, const char* file, int line, const char* vers, int log_event,
                 const void* detail_data, int detail_data_len, const char* detail_data_file, const char* fmt,
                 ...) {
  // Unlike log_sysmsg, this leaves no trace entry: with logging off the message is dropped here.
  if (!doSysMsgLogging.load() || !validIndex(err_idx) || fmt == nullptr) return;
  if (detail_data == nullptr || detail_data_len < 0) detail_data_len = 0;
  char buffer[kSysMsgBufferSize];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  writeRecord(err_idx, file, line, vers, log_event, detail_data, detail_data_len, detail_data_file, buffer);
}

// The arguments after log_event are pairs of type and value, closed by kSysMsgEnd. Values are
// packed without padding: the int 7 and the text "abc" take 4 + 4 = 8 bytes, closing zero byte
// included. With logging off it returns before log_sysmsg, so there is no trace entry either.
void log_sysmsg2(int err_idx, const char* file, int line, const char* vers, int log_event, ...) {
  if (!doSysMsgLogging.load() || !validIndex(err_idx)) return;
  unsigned char detail[kSysMsg2DetailSize];
  std::memset(detail, 0, sizeof detail);
  std::size_t used = 0;
  bool full = false;
  va_list args;
  va_start(args, log_event);
  for (int pair = 0; pair < kSysMsg2MaxPairs; ++pair) {
    int type = va_arg(args, int);
    if (type == kSysMsgEnd) break;
    std::size_t room = sizeof detail - used;
    switch (type) {
      case kSysMsgInt:
      case kSysMsgInt2: {
        std::int32_t v = va_arg(args, int);
        // The value has been fetched already, so the argument list stays in step though nothing is
        // stored. Once full is set, later values stay out even if they would fit.
        if (full || room < sizeof v) {
          full = true;
          break;
        }
        std::memcpy(detail + used, &v, sizeof v);
        used += sizeof v;
        break;
      }
      case kSysMsgDouble: {
        double v = va_arg(args, double);
        // Has room for the longest finite double: %f gives up to 317 characters, made of sign, 309
        // digits, point and six decimals.
        char text[352];
        int n = std::snprintf(text, sizeof text, "%f", v);
        if (n < 0 || full || room < static_cast<std::size_t>(n) + 1 ||
            static_cast<std::size_t>(n) >= sizeof text) {
          full = true;
          break;
        }
        std::memcpy(detail + used, text, static_cast<std::size_t>(n) + 1);
        used += static_cast<std::size_t>(n) + 1;
        break;
      }
      case kSysMsgText: {
        const char* v = va_arg(args, const char*);
        if (full || room == 0) {
          full = true;
          break;
        }
        if (v == nullptr) v = "";
        std::size_t n = std::strlen(v);
        // A text that does not fit is cut, not dropped: with 5 bytes of room, "abcdefg" is stored
        // as "abcd" and a zero byte.
        if (n + 1 > room) {
          n = room - 1;
          full = true;
        }
        std::memcpy(detail + used, v, n);
        detail[used + n] = '\0';
        used += n + 1;
        break;
      }
      default:
        // The size of a value behind an unknown type is unknown too, so the rest cannot be read
        // and nothing is logged.
        va_end(args);
        return;
    }
  }
  va_end(args);
  // The whole buffer is passed, not just the used part; the memset made its tail zero.
  log_sysmsg(err_idx, file, line, vers, log_event, detail, kSysMsg2DetailSize, nullptr);
}
