/*
 * Holds the daemon's trace component, its error log templates and the helpers that package, throw
 * and log errors. An error id and message number become a packaged error or an exception, with
 * text from the built-in message table and the caller's variable arguments. Log entries take
 * another path: an index selects a template row, its counter goes up, and the formatted text goes
 * to the error log. The trace pointer stays null until makeTessalyTrace has run, so the code here
 * that records through it tests it first.
 */
#include "tessaly/TessalyMessages.h"

#include <atomic>

#include <nl_types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <cu_catalog.h>
#include <moxa_base/CException.h>

#include "cu_mesgtbl_Tessaly_set.h"

namespace tessaly {

moxa_base::CTraceComponent* pTrace = nullptr;

namespace {

// The component is given the row count computed from this array, so a new category needs only a
// new row.
const tr_category_description kCategories[] = {
    {kCatErrors, "Errors", 1, 0},
    {kCatInfo, "Info", 1, 0},
    {kCatAudit, "Audit", 1, 0},
};

// Shared by the template rows that carry one detail: the application rows point to the resource
// name, the four ServiceIP rows to the address. The daemon start and stop rows carry none.
const fc_error_detail_t kNameDetail = {80, kTemplateSet, 1, "Resource name", FC_ERROR_DETAIL_ALPHA};
const fc_error_detail_t kAddressDetail = {80, kTemplateSet, 2, "Quor.ServiceIP", FC_ERROR_DETAIL_ALPHA};

}  // namespace

// log_error indexes this table directly, so the row order must match the template constants.
// Position and message number are unrelated: index 3 is TESSALY_COMMAND_CRCFAIL, whose message
// number is 53. A missing row would leave a zeroed entry at the end rather than fail to build.
const fc_error_template_t fc_errtbl_Tessaly[kTmplCount] = {
    {0, "TESSALY_DAEMON_START", kTemplateSet, 3, "Quor.Tessaly daemon has started. ", 0, nullptr},
    {0, "TESSALY_DAEMON_STOP", kTemplateSet, 7, "Quor.Tessaly daemon is stopped.", 0, nullptr},
    {0, "TESSALY_COMMAND_TIMEOUT", kTemplateSet, 11, "Quor.Application start/stop command timed out.", 1,
     &kNameDetail},
    {0, "TESSALY_COMMAND_CRCFAIL", kTemplateSet, 53, "Modified script not supported.", 1, &kNameDetail},
    {0, "TESSALY_MONITOR_TIMEOUT", kTemplateSet, 14, "Quor.Application monitor command timed out.", 1,
     &kNameDetail},
    {0, "TESSALY_HEALTH_TIMEOUT", kTemplateSet, 17, "Quor.Application health command timed out.", 1,
     &kNameDetail},
    {0, "TESSALY_CLEANUP_TIMEOUT", kTemplateSet, 20, "Quor.Application cleanup command timed out.", 1,
     &kNameDetail},
    {0, "TESSALY_MONITOR_FAIL", kTemplateSet, 23, "Quor.Application could not run the monitor command.", 1,
     &kNameDetail},
    {0, "TESSALY_RESET_RESOURCE", kTemplateSet, 26, "Quor.Application received reset request.", 1,
     &kNameDetail},
    {0, "TESSALY_IPONLINE", kTemplateSet, 29, "Quor.ServiceIP assigned address to device.", 1,
     &kAddressDetail},
    {0, "TESSALY_IPONLINEFAIL", kTemplateSet, 32, "Quor.ServiceIP failed to assign address to device.", 1,
     &kAddressDetail},
    {0, "TESSALY_IPOFFLINE", kTemplateSet, 35, "Quor.ServiceIP removed address.", 1, &kAddressDetail},
    {0, "TESSALY_IPOFFLINEFAIL", kTemplateSet, 38, "Quor.ServiceIP failed to remove address.", 1,
     &kAddressDetail},
    {0, "TESSALY_MONITOR_KILL", kTemplateSet, 41,
     "Quor.Application monitor command kill failed. Quor.Tessaly is terminating...", 1, &kNameDetail},
    {0, "TESSALY_COMMAND_KILL", kTemplateSet, 44,
     "Quor.Application command script kill failed. Quor.Tessaly is terminating...", 1, &kNameDetail},
    {0, "TESSALY_CLEANUP_KILL", kTemplateSet, 47,
     "Quor.Application cleanup command script kill failed. Quor.Tessaly is terminating...", 1, &kNameDetail},
    {0, "TESSALY_MONITOR_LOST", kTemplateSet, 50, "Quor.Application monitor operation lost.", 1,
     &kNameDetail},
    {0, "TESSALY_RESOURCE_CHANGE", kTemplateSet, 56, "Quor.Application resource change failed.", 1,
     &kNameDetail},
};

// Later calls return the same pointer. If creation throws, the once flag stays unset and the next
// call tries again; if it yields null, that null is final.
moxa_base::CTraceComponent* makeTessalyTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    pTrace = moxa_base::CTraceManager::newComponent(
        kTraceComponentName, kCategories, static_cast<int>(sizeof kCategories / sizeof kCategories[0]));
  });
  return pTrace;
}

// Supplies the built-in text that pkg_error and the throwing helper pass along with the catalog
// name, set and message number.
const char* tessalyMessageText(int id) {
  return cu_msgtbl_text_1(cu_mesgtbl_Tessaly_set, CU_MESGTBL_TESSALY_SET_COUNT, cu_badid_Tessaly_set, id);
}

// The variable arguments fill the placeholders of the message text, so their number, order and
// types must match what msgId expects.
cu_error_t* pkg_error(std::int32_t errorId, int msgId, const char* funcName, const char* ffdcId, ...) {
  va_list ap;
  va_start(ap, ffdcId);
  cu_error_t* e = cu_vpkg_error_1(errorId, ffdcId, kCatalog, kMsgSet, msgId, tessalyMessageText(msgId), ap);
  va_end(ap);
  if (pTrace != nullptr) pTrace->recordError(kCatErrors, 1, kTpPkgError, e, funcName, __LINE__, __FILE__);
  return e;
}

// Never returns normally. The exception is built completely before va_end, and thrown only after
// it, since the throw leaves the function and would skip the cleanup.
void TYDException(const char* funcName, unsigned line, const char* file, std::int32_t errorId, int msgId,
                  ...) {
  va_list ap;
  va_start(ap, msgId);
  moxa_base::CErrorException ex = moxa_base::CErrorException::fromVaList(
      funcName, line, file, pTrace, moxa_base::CErrorException::kDefaultTracePoint, kCatErrors, 1, errorId,
      nullptr, kCatalog, kMsgSet, msgId, tessalyMessageText(msgId), ap);
  va_end(ap);
  throw ex;
}

// For an error that is packaged already; the type of the fourth argument selects this overload. It
// too always throws.
void TYDException(const char* funcName, unsigned line, const char* file, cu_error_t* error) {
  if (pTrace != nullptr) pTrace->recordError(kCatErrors, 1, kTpPkgError, error, funcName, line, file);
  throw moxa_base::CErrorException(funcName, error, line, file, pTrace,
                                   moxa_base::CErrorException::kDefaultTracePoint, kCatErrors, 1);
}

namespace {
// One counter per template row, starting at zero. They are atomic, so threads can log at the same
// time without a lock.
std::atomic<std::uint64_t> gLogCounts[kTmplCount];
}  // namespace

// An index outside the table reads as 0, in line with log_error, which ignores such an index.
std::uint64_t logErrorCount(int index) {
  return index >= 0 && index < kTmplCount ? gLogCounts[index].load() : 0;
}

void log_error(int index, const char* file, int line, const char* version, int logEvent, const void* detail,
               int detailLen, const char* detailFile) {
  if (index < 0 || index >= kTmplCount) return;
  // Counted before the write, whose result is discarded, so the counter tells how often an entry
  // was requested, not how many reached the log.
  gLogCounts[index]++;
  // The catalog is opened and closed on each call, with the language taken from the message
  // locale.
  nl_catd catd = cu_catopen_1(kCatalog, NL_CAT_LOCALE);
  char text[FC_MAX_SYSLOG_MSG];
  fc_mk_syslog_msg_1(&fc_errtbl_Tessaly[index], detail, detailLen, text, sizeof text, catd);
  (void)fc_log_error_1(nullptr, 0, kLogComponent, kLogProduct, file, version, line, 0, logEvent,
                       fc_errtbl_Tessaly[index].error_id, detail, detailLen, detailFile, text);
  // A failed open yields -1 rather than null, and that value must not be passed to catclose.
  if (catd != reinterpret_cast<nl_catd>(-1)) catclose(catd);
}

// Installed by tessalyMain as the new-handler. The length is sizeof less one, to leave out the
// closing zero byte, which works only while kNoStorageText is an array and not a pointer.
void no_storage() {
  // Only async-signal-safe calls: the heap is exhausted.
  const ssize_t n = ::write(STDERR_FILENO, kNoStorageText, sizeof kNoStorageText - 1);
  (void)n;
  // A new-handler that returned would make operator new try the allocation again, over and over
  // while memory stays short.
  std::abort();
}

}  // namespace tessaly
