/*
 * Takes the daemon from process start through its event loop to an orderly stop. Logging and
 * tracing are set up first, then the daemon object and the class manager it hands to its init
 * thread, all kept in globals. A standard exception on the way ends in reportStartFailure, which
 * prints what it knows and aborts.
 */
#include "morvane/core/MorvaneMain.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/shell/SysLog.h"
#include "cu_error.h"
#include "cu_stackdump.h"
#include "ffdc.h"
#include "moxa_base/CException.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMErrors.h"

namespace {
constexpr char kRevision[] = "1.1";
}  // namespace

void reportStartFailure(const std::exception& e) {
  std::fprintf(stderr, kStartFailedText, kMorvaneName, e.what());
  if (auto* ce = dynamic_cast<const moxa_base::CException*>(&e); ce != nullptr)
    std::fprintf(stderr, "error code = %d\n", ce->getErrorCode());
  // Checked separately from the error code above: a plain standard exception gets neither extra
  // line.
  if (auto* ee = dynamic_cast<const moxa_base::CErrorException*>(&e);
      ee != nullptr && ee->getError() != nullptr) {
    char* text = nullptr;
    if (cu_get_errmsg_1(ee->getError(), &text) == 0 && text != nullptr) {
      std::fprintf(stderr, "  Message=%s\n", text);
      cu_rel_errmsg_1(text);
    }
  }
  // abort() need not flush stdio buffers, so this is done first.
  std::fflush(nullptr);
  std::abort();
}

// Runs when memory is exhausted, so it writes straight to the descriptor without stdio. It must
// not return, or operator new would try again endlessly.
void no_storage() {
  ssize_t ignored = ::write(STDERR_FILENO, kNoStorageText, sizeof kNoStorageText - 1);
  (void)ignored;
  std::abort();
}

// An earlier initialisation serves as well as a new one.
bool sysMsgLoggingFor(int fcInitRc) { return fcInitRc == FC_SUCCESS || fcInitRc == FC_INIT_ALREADY; }

int morvaneMain() {
  std::set_new_handler(no_storage);
  int rc = fc_init_1(0);
  doSysMsgLogging.store(sysMsgLoggingFor(rc));
  if (doSysMsgLogging.load()) open_catfile();
  try {
    pTrace =
        moxa_base::CTraceManager::newComponent(kTraceComponentName, traceCategories, kTraceCategoryCount);
    if (pTrace == nullptr) throw moxa_rmf::RMNoTrace();
    pRMDaemon =
        new MorvaneDaemon(kMorvaneName, kMainTraceSize, kSecondTraceSize, kDefaultTraceSpec, kMaxTraceSpec);
    cu_stackdump_enable_1();
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    // Lifts the size limit on core dumps, so that an abort can leave a full one.
    setrlimit(RLIMIT_CORE, &unlimited);
    pRmcp = new MorvaneRmcp(kMorvaneName, 1);
    pRMDaemon->startInitThread(pRmcp);
    pTrace->recordId(kCatInfo, 1, kTpStarted);
    pTrace->recordString(kCatInfo, 1, kTpFcInit, "fc_init() rc = %d doSysMsgLogging = %d", rc,
                         doSysMsgLogging.load() ? 1 : 0);
    log_sysmsg(kTmplStarted, __FILE__, __LINE__, kRevision, 2, nullptr, 0, nullptr);
    int code = pRMDaemon->handleKDR(0);
    // Torn down in reverse order of creation.
    delete pRmcp;
    pRmcp = nullptr;
    delete pRMDaemon;
    pRMDaemon = nullptr;
    pTrace->recordValue(kCatInfo, 1, kTpLoopEnded, static_cast<std::uint32_t>(code));
    std::int32_t detail = code;
    log_sysmsg(kTmplStopped, __FILE__, __LINE__, kRevision, 1, &detail, sizeof detail, nullptr);
    return code;
  } catch (const std::exception& e) {
    // Does not return, so no exit code is needed here.
    reportStartFailure(e);
  }
}
