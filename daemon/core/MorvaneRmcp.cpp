/*
 * Hands the framework the class objects it asks for by name, and converts text between the
 * system's code set and UTF-8. The constructor opens both converters and the cluster's tree. A
 * class request waits for the core object, has it initialise the class objects and then returns
 * the matching global pointer. Asynchronous errors are traced, and some are passed on to the core.
 */
#include "morvane/core/MorvaneRmcp.h"

#include <clocale>
#include <cstring>
#include <langinfo.h>

#include <chrono>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_base/CTraceManager.h"
#include "qn/clock.h"

MorvaneRmcp* pRmcp = nullptr;

namespace {

constexpr std::int32_t kErrClassUnknown = 0x10007;
constexpr std::int32_t kErrRccpInit = 0x18001;
constexpr int kRowClassUnknown = 3;
constexpr int kRowRccpInit = 4;
// A result of 15, for instance, is traced under id 1315.
constexpr std::uint32_t kTpIconvBase = 1300;  // + the converter's result (15..18)
constexpr std::uint32_t kTpCreateRccp = 1320;
constexpr std::uint32_t kTpCreateRccpEnd = 1321;
constexpr std::uint32_t kTpAsyncError = 1322;
constexpr std::uint32_t kTpAsyncErrorAudit = 1323;

// Holds the address of the global pointer and not its value, so the object is looked up at the
// time of the request.
struct ResourceClassEntry {
  const char* pName;
  moxa_rmf2v::RMRccp** pGlobal;
};

// Only the first numberOfClasses rows are served; the parallel-resource
// class only where the domain's code level serves it.
const ResourceClassEntry resourceClasses[] = {
    {kClassResourceGroup, &pRGRccp},
    {kClassManagedResource, &pMgdRsrcRccp},
    {kClassManagedRelationship, &pMgdRelRccp},
    {kClassZENORControl, &pZENORControlRccp},
    {kClassEquivalency, &pEquRccp},
    {kClassParallelResource, &pParResRccp},
};
// One less than the table has rows. The parallel-resource class must stay last, as serving it just
// raises this count by one.
constexpr int numberOfClasses = 5;

// A failed open leaves a null converter, which convert() later answers with kNoConverter;
// construction goes on.
void openConverter(const char* codeset, int flags, cu_iconv_t** cv) {
  int rc = cu_iconv_open(codeset, flags, cv);
  if (rc != 0) {
    *cv = nullptr;
    if (pTrace != nullptr) pTrace->recordId(kCatErrors, 1, kTpIconvBase + static_cast<std::uint32_t>(rc));
  }
}

int convert(cu_iconv_t* cv, const char* in, char** out) {
  if (cv == nullptr) return MorvaneRmcp::kNoConverter;
  if (in == nullptr || out == nullptr) return MorvaneRmcp::kNoConverter;
  return cu_iconv_str(cv, in, out);
}

}  // namespace

MorvaneRmcp::MorvaneRmcp(const char* name, std::uint32_t version)
    : moxa_rmf2v::RMRmcpGbl(name, version, nullptr, 0, 1) {
  // The locale must be set first, because nl_langinfo reports the code set of the current one.
  pLocale = std::setlocale(LC_ALL, "");
  pCodeset = nl_langinfo(CODESET);
  iconvFlags = CU_ICONV_SYS_TO_UTF8;
  openConverter(pCodeset, CU_ICONV_SYS_TO_UTF8, &pIconvSysToUtf8);
  iconvFlags = CU_ICONV_UTF8_TO_SYS;
  openConverter(pCodeset, CU_ICONV_UTF8_TO_SYS, &pIconvUtf8ToSys);
  pItsTree = openClusterTree(getClusterName());
}

MorvaneRmcp::~MorvaneRmcp() {
  cu_iconv_close(pIconvSysToUtf8);
  cu_iconv_close(pIconvUtf8ToSys);
  pIconvSysToUtf8 = pIconvUtf8ToSys = nullptr;
  cleanup();
}

void MorvaneRmcp::cleanup() {
  RMRmcp::cleanup();
  // The base class cleans up while the tree still exists. The null afterwards lets cleanup() run
  // again without deleting twice.
  delete pItsTree;
  pItsTree = nullptr;
}

moxa_rmf2v::RMRccp* MorvaneRmcp::createRCCP(char* pClassName, cu_error_t** pError) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpCreateRccp, "%s", pClassName != nullptr ? pClassName : "");
  const char* name = pClassName != nullptr ? pClassName : "";
  auto fail = [&](std::int32_t errorId, int row) -> moxa_rmf2v::RMRccp* {
    if (pError != nullptr)
      *pError = pkgError(errorId, row, "MorvaneRmcp::createRCCP", __LINE__, __FILE__, nullptr, name);
    return nullptr;
  };
  // The framework may ask before the init thread has made the core object;
  // it waits for it, but not for ever.
  ZENOR* core = gpZENOR;
  // Looks again after each second, up to kCoreWaitSeconds times.
  for (int waited = 0; core == nullptr && waited < kCoreWaitSeconds; ++waited) {
    qn::clock().sleepFor(std::chrono::seconds(1));
    core = gpZENOR;
  }
  if (core == nullptr) return fail(kErrRccpInit, kRowRccpInit);
  // Stays -1 for an unknown name. That is not answered at once: the core is initialised first in
  // either case.
  int row = -1;
  const int served = supportsParallelResources ? numberOfClasses + 1 : numberOfClasses;
  for (int i = 0; i < served; ++i)
    if (std::strcmp(resourceClasses[i].pName, name) == 0) row = i;
  try {
    core->initRccp();
  } catch (...) {
    // An unknown class takes precedence over the failed initialisation, so the caller learns of
    // the wrong name.
    return row < 0 ? fail(kErrClassUnknown, kRowClassUnknown) : fail(kErrRccpInit, kRowRccpInit);
  }
  if (row < 0) return fail(kErrClassUnknown, kRowClassUnknown);
  moxa_rmf2v::RMRccp* rccp = *resourceClasses[row].pGlobal;
  // Initialisation can succeed and still leave this class without an object.
  if (rccp == nullptr) return fail(kErrRccpInit, kRowRccpInit);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCreateRccpEnd);
  return rccp;
}

void MorvaneRmcp::asyncError(moxa_rmf2v::rm_async_error_level_t errorLevel, int errorId,
                             cu_error_t* pErrorInfo) {
  char* text = nullptr;
  // If the message cannot be fetched, the error is traced with its id and an empty text.
  if (pErrorInfo != nullptr && cu_get_errmsg(pErrorInfo, &text) != 0) text = nullptr;
  const char* shown = text != nullptr ? text : "";
  if (pTrace != nullptr) {
    pTrace->recordString(kCatErrors, 1, kTpAsyncError, "%d %s", errorId, shown);
    if (errorLevel == moxa_rmf2v::RM_ASYNC_ERROR_SEVERE)
      pTrace->recordString(kCatAudit, 1, kTpAsyncErrorAudit, "%d %s", errorId, shown);
  }
  // shown may point into this text, so it is released only after the last trace.
  if (text != nullptr) cu_rel_errmsg(text);
  // Only these five ids mark the core, and only if it exists by now; others end with the trace.
  switch (errorId) {
    case 220:
    case 107:
    case 106:
    case 218:
    case 221:
      if (ZENOR* core = gpZENOR) core->setAsyncError();
      break;
    default:
      break;
  }
}

int MorvaneRmcp::convSysToUtf8(const char* pInStr, char** ppOutStr) {
  return convert(pIconvSysToUtf8, pInStr, ppOutStr);
}

int MorvaneRmcp::convUtf8ToSys(const char* pInStr, char** ppOutStr) {
  return convert(pIconvUtf8ToSys, pInStr, ppOutStr);
}
