/*
 * Builds the trace component, error objects, exceptions and syslog entries through which the
 * program reports. makePimdalTrace publishes the component in pTrace; the helpers that record
 * directly test that pointer and record nothing while it is null. pkg_error hands back an error
 * object, while the TYDException overloads throw. log_error takes a separate path: it picks a row
 * of fc_errtbl_Pimdal by index and formats it with the caller's detail bytes.
 */
#include "pimdal/PimdalMessages.h"

#include <nl_types.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <cu_catalog.h>
#include <moxa_base/CException.h>

#include "cu_mesgtbl_Pimdal_set.h"

namespace pimdal {

// Read without a lock and without going through the once flag, so makePimdalTrace has to run
// before other threads start tracing.
moxa_base::CTraceComponent* pTrace = nullptr;

namespace {

const tr_category_description kCategories[] = {
    {kCatErrors, "Errors", 1, 1},
    {kCatInfo, "Info", 1, 0},
};

const fc_error_detail_t kNameDetail = {80, kTemplateSet, 1, "Resource name", FC_ERROR_DETAIL_ALPHA};
const fc_error_detail_t kOpStateDetail = {80, kTemplateSet, 2,
                                          "Resource name, Forced OpState:", FC_ERROR_DETAIL_ALPHA};
const fc_error_detail_t kMoveStateDetail = {80, kTemplateSet, 21,
                                            "Resource name, Forced MoveState:", FC_ERROR_DETAIL_ALPHA};

}  // namespace

// log_error indexes this table directly, so the order of the rows has to agree with the constants
// that callers pass, such as kTmplOnlineRequest. A row cannot be moved or inserted without
// changing them.
const fc_error_template_t fc_errtbl_Pimdal[kTmplCount] = {
    {0, "PIMDAL_ONLINE_REQUEST_RESOURCE", kTemplateSet, 3, "Quor.Test received an online request.", 1,
     &kNameDetail},
    {0, "PIMDAL_OFFLINE_REQUEST_RESOURCE", kTemplateSet, 6, "Quor.Test received an offline request.", 1,
     &kNameDetail},
    {0, "PIMDAL_RESET_REQUEST_RESOURCE", kTemplateSet, 9, "Quor.Test received a reset request.", 1,
     &kNameDetail},
    {0, "PIMDAL_CLEANUP_REQUEST_RESOURCE", kTemplateSet, 25, "Quor.Test received a cleanup request.", 1,
     &kNameDetail},
    {0, "PIMDAL_RESOURCE_ONLINE", kTemplateSet, 12, "Quor.Test is online.", 1, &kNameDetail},
    {0, "PIMDAL_RESOURCE_OFFLINE", kTemplateSet, 15, "Quor.Test is offline.", 1, &kNameDetail},
    {0, "PIMDAL_RESOURCE_OPSTATE_FORCED", kTemplateSet, 18, "Quor.Test Opstate has been forced.", 1,
     &kOpStateDetail},
    {0, "PIMDAL_RESOURCE_MOVESTATE_FORCED", kTemplateSet, 22, "Quor.Test MoveState has been forced.", 1,
     &kMoveStateDetail},
};

// Concurrent first calls create one component, and later calls return the same pointer. If the
// creation throws, the flag stays unset and the next call tries again.
moxa_base::CTraceComponent* makePimdalTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    pTrace = moxa_base::CTraceManager::newComponent(
        kTraceComponentName, kCategories, static_cast<int>(sizeof kCategories / sizeof kCategories[0]));
  });
  return pTrace;
}

void traceEntry(const char* name) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpEntry, "%s", name);
}
void traceExit(const char* name) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpExit, "%s", name);
}

const char* pimdalMessageText(int n) {
  return cu_msgtbl_text_1(cu_mesgtbl_Pimdal_set, CU_MESGTBL_PIMDAL_SET_COUNT, cu_badid_Pimdal_set, n);
}

// The variable arguments fill the placeholders of message msgNum and have to match them in number
// and type. funcName goes only into the trace record, not into the error. Whoever ends up with the
// result releases it, as TestRcp::refuseAction does with cu_rel_error_1.
cu_error_t* pkg_error(std::int32_t errorId, int msgNum, const char* funcName, const char* ffdcId, ...) {
  va_list ap;
  va_start(ap, ffdcId);
  cu_error_t* e = cu_vpkg_error_1(errorId, ffdcId, kCatalog, kMsgSet, msgNum, pimdalMessageText(msgNum), ap);
  va_end(ap);
  if (pTrace != nullptr) pTrace->recordError(kCatErrors, 1, kTpPkgError, e, funcName, 0, "");
  return e;
}

// Does not return. The exception is first built as a local object because va_end has to run before
// the throw leaves the function.
void TYDException(const char* funcName, unsigned line, const char* file, std::int32_t errorId, int msgNum,
                  ...) {
  va_list ap;
  va_start(ap, msgNum);
  moxa_base::CErrorException ex = moxa_base::CErrorException::fromVaList(
      funcName, line, file, pTrace, moxa_base::CErrorException::kDefaultTracePoint, kCatErrors, 1, errorId,
      nullptr, kCatalog, kMsgSet, msgNum, pimdalMessageText(msgNum), ap);
  va_end(ap);
  throw ex;
}

// Wraps an error object that already exists instead of packaging a new message; it does not return
// either.
void TYDException(const char* funcName, unsigned line, const char* file, cu_error_t* error) {
  throw moxa_base::CErrorException(funcName, error, line, file, pTrace,
                                   moxa_base::CErrorException::kDefaultTracePoint, kCatErrors, 1);
}

int log_error(int index, const char* file, int line, const char* version, int logEvent, const void* detail,
              int detailLen, const char* detailFile) {
  // Valid indexes run from 0 to kTmplCount - 1; anything else is answered before the table is
  // touched.
  if (index < 0 || index >= kTmplCount) return FC_EINVAL;
  nl_catd catd = cu_catopen_1(kCatalog, NL_CAT_LOCALE);
  char text[FC_MAX_SYSLOG_MSG];
  fc_mk_syslog_msg_1(&fc_errtbl_Pimdal[index], detail, detailLen, text, sizeof text, catd);
  const int rc = fc_log_error_1(nullptr, 0, kLogComponent, kLogProduct, file, version, line, 0, logEvent,
                                fc_errtbl_Pimdal[index].error_id, detail, detailLen, detailFile, text);
  // catopen reports failure as -1 cast to nl_catd, not as null, and that value must not be closed.
  // The catalog stays open until here because the syslog text is formatted with it.
  if (catd != reinterpret_cast<nl_catd>(-1)) catclose(catd);
  return rc;
}

}  // namespace pimdal
