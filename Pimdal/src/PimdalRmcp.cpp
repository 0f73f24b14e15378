/*
 * Runs the control point: sets up the locale and the name converter, makes the Test class on
 * request and holds the link to the node's server. The constructor opens the converter that
 * convUtf8ToSys uses later; a failure there is not fatal, since callers then keep the unconverted
 * name. link_ is shared between threads and touched only under linkMu_. The destructor takes these
 * parts down in a fixed order, beginning with the link.
 */
#include "pimdal/PimdalRmcp.h"

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "pimdal/PimdalMessages.h"
#include "pimdal/TestRccp.h"

namespace pimdal {

PimdalRmcp::PimdalRmcp(const char* rmName, std::uint32_t version, const void* classes,
                       std::uint32_t classCount, std::uint32_t flags)
    : RMRmcpGbl(rmName, version, classes, classCount, flags) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRmcpCtorIn);
  // This has to precede nl_langinfo, which answers for the locale currently set.
  const char* locale = std::setlocale(LC_ALL, "");
  pLocale = locale != nullptr ? locale : "C";
  const char* codeset = nl_langinfo(CODESET);
  pCodeset = codeset != nullptr ? codeset : "";
  const int rc = cu_iconv_open(pCodeset.c_str(), static_cast<int>(iconvFlag), &pItsIconvUtf8ToSys);
  if (rc != 0) {
    // Names are then used as they are (convUtf8ToSys answers kNoConverter).
    pItsIconvUtf8ToSys = nullptr;
    if (pTrace != nullptr)
      pTrace->recordString(kCatErrors, 1, kTpRmcpCtorOut, "cu_iconv_open(%s) failed: %d", pCodeset.c_str(),
                           rc);
  } else if (pTrace != nullptr) {
    pTrace->recordId(kCatInfo, 1, kTpRmcpCtorOut);
  }
}

// The converter is closed after stop and cleanup because TestRcp's constructor uses it, so it has
// to last as long as resource objects can still be made.
PimdalRmcp::~PimdalRmcp() {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRmcpDtorIn);
  setLink(nullptr);  // no command arrives any more
  stop();
  cleanup();  // the replicated store goes before the classes
  cu_iconv_close(pItsIconvUtf8ToSys);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRmcpDtorOut);
}

void PimdalRmcp::connectionChanged(moxa_rmf2v::rm_conn_changed_t state) {
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, kTpConnIn, static_cast<std::uint32_t>(state));
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpConnOut);
}

// An existing class object is returned as it is; otherwise initTest makes one. The result is
// either an object with *error null, or null with an error that the caller takes over. A null
// className is treated as an unknown class.
moxa_rmf2v::RMRccp* PimdalRmcp::createRCCP(char* className, cu_error_t** error) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpCreateRccpIn, "%s", className != nullptr ? className : "");
  moxa_rmf2v::RMRccp* rccp = nullptr;
  *error = nullptr;
  if (className != nullptr && std::strcmp(className, kTestClassName) == 0) {
    // The init thread makes the class; a late request finds that one.
    rccp = findRccpByName(kTestClassName);
    if (rccp == nullptr) {
      // Making the class also creates its resource objects, and that can throw. Every exception is
      // turned into an error object here, so none passes through to the caller.
      try {
        rccp = initTest(this);
      } catch (...) {
        rccp = nullptr;
        *error =
            pkg_error(kErrIdCreateFailed, kMsgClassInitFailed, "PimdalRmcp::createRCCP", nullptr, className);
      }
    }
  } else {
    *error = pkg_error(kErrIdClassUnknown, kMsgClassUnknown, "PimdalRmcp::createRCCP", nullptr,
                       className != nullptr ? className : "");
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCreateRccpOut);
  return rccp;
}

void PimdalRmcp::asyncError(moxa_rmf2v::rm_async_error_level_t level, int errorId, cu_error_t* error) {
  if (pTrace != nullptr)
    pTrace->recordError(kCatErrors, 1, kTpAsyncError, error, "PimdalRmcp::asyncError",
                        static_cast<unsigned>(errorId), "");
  // The record is written first, since abort ends the process without running destructors.
  if (level == moxa_rmf2v::RM_ASYNC_ERROR_SEVERE) std::abort();
}

void PimdalRmcp::setLink(std::unique_ptr<PimdalLink> link) {
  // Declared before the inner block, so the old link is destroyed after the lock is released.
  // Under the lock, a link thread blocked in hasLink could never finish, and the wait for it would
  // not end.
  std::unique_ptr<PimdalLink> old;
  {
    qn::MutexLock lk(linkMu_);
    old = std::move(link_);
    link_ = std::move(link);
  }
  // Ended outside the lock: ending waits for the link's own threads.
}

bool PimdalRmcp::hasLink() {
  qn::MutexLock lk(linkMu_);
  return link_ != nullptr;
}

// Writes *out only when it returns 0, so on any other result the caller can keep its own text, as
// TestRcp's constructor does. Null text is converted as an empty string.
int PimdalRmcp::convUtf8ToSys(const char* text, std::string* out) {
  if (pItsIconvUtf8ToSys == nullptr) return kNoConverter;
  char* converted = nullptr;
  const int rc = cu_iconv_str(pItsIconvUtf8ToSys, text != nullptr ? text : "", &converted);
  if (rc != 0) return rc;
  *out = converted;
  std::free(converted);
  return 0;
}

}  // namespace pimdal
