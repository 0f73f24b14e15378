#include "tessaly/TessalyDaemon.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <cu_error.h>
#include <cu_stackdump.h>
#include <moxa_base/CDaemon.h>
#include <moxa_rmf/RMErrors.h>
#include <moxa_rmf/RMRccp.h>
#include <moxa_rmf/RMRegistryStore.h>
#include <qn/clock.h>
#include <tarn/ResourceManagerLink.h>

#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyReplicatedVerUpd.h"
#include "tessaly/TessalyRmcp.h"

namespace tessaly {

namespace {

class TarnLink : public TessalyLink {
 public:
  explicit TarnLink(std::unique_ptr<tarn::ResourceManagerLink> link) : link_(std::move(link)) {}

 private:
  std::unique_ptr<tarn::ResourceManagerLink> link_;
};

}  // namespace

TessalyDaemon::TessalyDaemon(const char* name, unsigned traceSize, unsigned traceSpace,
                             const char* defaultTraceSpec, const char* maxTraceSpec, int clusterPath)
    : RMDaemonGbl(name, traceSize, traceSpace, defaultTraceSpec, maxTraceSpec, clusterPath),
      factory_(makeDefaultVerUpd) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpDaemonCtorIn);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpDaemonCtorOut);
}

TessalyDaemon::~TessalyDaemon() = default;

int TessalyDaemon::otherRequest(short dae_request, short dae_parm1, short dae_parm2, const void* dae_parm3,
                                int dae_parm3_size) {
  const std::uint16_t code = static_cast<std::uint16_t>(dae_request);
  if (pTrace != nullptr) pTrace->recordData(kCatInfo, 1, kTpRequestIn, &code, sizeof code);
  ::dae_inform_printf(kRequestText, static_cast<int>(dae_request), __DATE__);
  int rc = 0;
  if (dae_request == kRequestDump) {
    // The data is followed by a zero byte (the dispatcher adds it), but
    // only its own bytes name the file.
    std::string name;
    const bool given = dae_parm3 != nullptr;
    if (given) {
      const char* p = static_cast<const char*>(dae_parm3);
      name.assign(p, ::strnlen(p, dae_parm3_size > 0 ? static_cast<std::size_t>(dae_parm3_size) : 0));
    }
    if (TessalyRmcp* rmcp = gpRmcp.load()) {
      rmcp->dumpApplications(given ? name.c_str() : nullptr);
    } else {
      // Before the init thread ran there is no class: the output is still
      // made, and stays empty.
      TessalyRmcp::dumpApplicationsOf(nullptr, given ? name.c_str() : nullptr);
    }
  } else if (dae_request != kRequestNothing) {
    rc = moxa_base::CDaemon::otherRequest(dae_request, dae_parm1, dae_parm2, dae_parm3, dae_parm3_size);
  }
  if (pTrace != nullptr) pTrace->recordData(kCatInfo, 1, kTpRequestOut, &code, sizeof code);
  return rc;
}

void TessalyDaemon::mainInitThread(void* token) {
  auto* rmcp = static_cast<TessalyRmcp*>(token);
  gpRmcp.store(rmcp);
  if (std::strcmp(rmcp->getClusterName(), moxa_rmf2v::kRMNoDomainClusterName) == 0) exitNoRestart(255);
  rmcp->connectSubsystems(this, 1);
  try {
    applVerUpd_ = factory_(rmcp, &ApplicationClassDef, kApplicationGroupSuffix);
    rmcp->setApplicationVerUpd(applVerUpd_.get());
    ipVerUpd_ = factory_(rmcp, &ServiceIPClassDef, kServiceIPGroupSuffix);
    while (!isExiting() && (applVerUpd_->readiness(-1) < 0 || ipVerUpd_->readiness(-1) < 0))
      qn::clock().sleepFor(std::chrono::seconds(1));
    rmcp->startZenorVersionControl();
    // A replicated object gave its class a store of its own already; a
    // class without one keeps its rows in the node's registry.
    if ((!applVerUpd_->keepsRows() || !ipVerUpd_->keepsRows()) && keepsRowsInRegistry_ &&
        moxa_rmf2v::RMKeepResourcesInRegistry(rmcp) && pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpInitStep, "resources kept in the node's registry");
    // Every node holds every row of a replicated class: each answers
    // listings for its own.
    if (auto* rccp = dynamic_cast<ApplicationRccp*>(initApplication(rmcp))) {
      applVerUpd_->answerForOwnResources(rccp);
      rccp->startWatcher();
    }
    if (auto* rccp = dynamic_cast<moxa_rmf2v::RMAgRccp*>(initServiceIP(rmcp)))
      ipVerUpd_->answerForOwnResources(rccp);
    if (rmcp->startCallbackThread() != 0)
      throw moxa_rmf::RMOperError("TessalyDaemon::mainInitThread", __LINE__, __FILE__, "startCallbackThread",
                                  0);
    classesStarted_.store(true);
    // Commands reach the class through the node's Tarn server; until it can
    // be reached the daemon tries again once a second (and says so once).
    bool told = false;
    while (!isExiting()) {
      std::string why;
      if (auto link =
              tarn::ResourceManagerLink::connect(rmcp, {kApplicationClassName, kServiceIPClassName}, &why)) {
        rmcp->setLink(std::make_unique<TarnLink>(std::move(link)));
        if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpInitStep, "linked to the Tarn server");
        break;
      }
      if (!told) {
        told = true;
        if (pTrace != nullptr)
          pTrace->recordString(kCatErrors, 1, kTpInitStep, "no Tarn server yet: %s", why.c_str());
        std::fprintf(stderr, "%s: cannot reach the Tarn server (%s); trying again every second\n",
                     kTessalyName, why.c_str());
      }
      qn::clock().sleepFor(std::chrono::seconds(1));
    }
    initDone_.store(true);  // the last use of this object's members
  } catch (...) {
    // Nothing made here stays behind a failed start: the classes first,
    // as they use the version-update object.
    rmcp->stop();
    rmcp->cleanup();
    rmcp->setApplicationVerUpd(nullptr);
    applVerUpd_.reset();
    ipVerUpd_.reset();
    initDone_.store(true);
    throw;
  }
}

namespace {

[[noreturn]] void fatalStart(const std::exception& e) {
  std::fprintf(stderr, kStartFailedText, kTessalyName, e.what());
  cu_error_t* err = moxa_rmf::RMMapExceptionToError(e);
  char* text = nullptr;
  if (err != nullptr && cu_get_errmsg_1(err, &text) == 0 && text != nullptr) {
    std::fprintf(stderr, kStartFailedMessageText, text);
  } else {
    std::fputc('\n', stderr);
  }
  if (pTrace != nullptr)
    pTrace->recordString(kCatErrors, 1, kTpFatalException, "%s %s", e.what(), text != nullptr ? text : "");
  if (text != nullptr) cu_rel_errmsg_1(text);
  cu_rel_error_1(err);
  std::fflush(nullptr);
  std::abort();
}

}  // namespace

int tessalyMain() {
  std::set_new_handler(no_storage);
  try {
    if (makeTessalyTrace() == nullptr) throw moxa_rmf::RMNoTrace();
    auto* daemon =
        new TessalyDaemon(kTessalyName, kTraceFileSize, kTraceSpace, kDefaultTraceSpec, kMaxTraceSpec, 1);
    (void)cu_stackdump_enable_1();
    struct rlimit unlimited {
      RLIM_INFINITY, RLIM_INFINITY
    };
    (void)::setrlimit(RLIMIT_CORE, &unlimited);
    auto* rmcp = new TessalyRmcp(kTessalyName, 1, nullptr, 0, 2);
    char summary[512];
    std::snprintf(summary, sizeof summary, kSummaryFileFormat, rmcp->getClusterName());
    (void)moxa_base::CTraceManager::setFileSize(summary, kSummaryFileSize);
    (void)moxa_base::CTraceManager::setFileMap(summary, "_TYD:Audit");
    // Recorded before the init thread runs: outside a domain that thread
    // ends the process at once.
    pTrace->recordId(kCatInfo, 1, kTpProgramStart);
    log_error(kTmplDaemonStart, __FILE__, __LINE__, kLogVersion, FC_LOG_EVENT_INFO, nullptr, 0, nullptr);
    daemon->startInitThread(rmcp);
    const int code = daemon->handleKDR(0);
    delete rmcp;
    delete daemon;
    pTrace->recordValue(kCatInfo, 1, kTpProgramEnd, static_cast<std::uint32_t>(code));
    log_error(kTmplDaemonStop, __FILE__, __LINE__, kLogVersion, FC_LOG_EVENT_INFO, nullptr, 0, nullptr);
    return code;
  } catch (const std::exception& e) {
    fatalStart(e);
  }
}

}  // namespace tessaly
