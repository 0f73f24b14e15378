#include "pimdal/PimdalDaemon.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <moxa_rmf/RMErrors.h>
#include <qn/clock.h>

#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"
#include "pimdal/TestRccp.h"

#include <moxa_rmf/RMRegistryStore.h>
#include <moxa_rmf/RMTree.h>

#include "pimdal/PimdalGroup.h"

namespace pimdal {

bool keepResourcesInRegistry(PimdalRmcp* rmcp) {
  moxa_rmf2v::RMInstallRegistry();
  std::shared_ptr<moxa_rmf::RMTree> tree(rmcp->openClusterTree(nullptr));
  if (!tree) return false;
  // The store closes its tables on the tree when it goes, so the tree goes
  // with the store's deleter, after it.
  auto* store = new moxa_rmf2v::RMRegistryResourceStore(tree.get());
  rmcp->setResourceStore(std::shared_ptr<moxa_rmf2v::RMResourceStore>(
      store, [tree](moxa_rmf2v::RMResourceStore* s) { delete s; }));
  return true;
}

// The class's replicated update group on corosync; when that cannot be
// reached, the node's own view (the definitions then stay on this node),
// said once in the trace and on standard error so that a single host
// without corosync still runs.
std::unique_ptr<PimdalGroupView> makeGroupView(PimdalRmcp* rmcp) {
  std::string why;
  if (auto group = makeReplicatedGroupView(rmcp, pimdalBusFactory(), &why)) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpInitStep, "definitions replicated through group services");
    return group;
  }
  if (pTrace != nullptr)
    pTrace->recordString(kCatErrors, 1, kTpInitStep, "no group services: %s", why.c_str());
  std::fprintf(stderr,
               "%s: group services cannot be reached (%s); definitions are kept on this node only "
               "(aggregates of a domain of several nodes get no constituents)\n",
               kPimdalName, why.c_str());
  return std::make_unique<PimdalLocalGroup>(rmcp);
}

namespace {
// Whether the group view keeps the class's rows itself (it gave the
// control point its store).
bool viewKeepsTheRows(PimdalGroupView* view) { return dynamic_cast<PimdalReplicatedGroup*>(view) != nullptr; }
}  // namespace

PimdalDaemon::PimdalDaemon(const char* name, unsigned traceSize, unsigned traceSpace,
                           const char* defaultTraceSpec, const char* maxTraceSpec, int clusterPath)
    : RMDaemonGbl(name, traceSize, traceSpace, defaultTraceSpec, maxTraceSpec, clusterPath) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpDaemonCtorIn);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpDaemonCtorOut);
}

PimdalDaemon::~PimdalDaemon() {
  qn::MutexLock lk(statusMu_);
  statusGroup_ = nullptr;
}

int PimdalDaemon::getStatus() {
  {
    qn::MutexLock lk(statusMu_);
    if (statusGroup_ != nullptr) setStatusString(statusGroup_->statusText().c_str());
  }
  return RMDaemonGbl::getStatus();
}

void PimdalDaemon::mainInitThread(void* token) {
  auto* rmcp = static_cast<PimdalRmcp*>(token);
  if (std::strcmp(getClusterName(), moxa_rmf2v::kRMNoDomainClusterName) == 0) exitNoRestart(255);
  rmcp->connectSubsystems(this, 1);
  try {
    group_ = makeGroupView(rmcp);
    {
      qn::MutexLock lk(statusMu_);
      statusGroup_ = group_.get();
    }
    events_ = makeEventRegistrar(rmcp);
    while (!isExiting() && group_->readiness(-1) < 0) qn::clock().sleepFor(std::chrono::seconds(1));
    if (isExiting()) return;
    PimdalServices services;
    services.group = group_.get();
    services.events = events_.get();
    rmcp->setServices(services);
    if (!viewKeepsTheRows(group_.get()) && keepResourcesInRegistry(rmcp) && pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpInitStep, "resources kept in the node's registry");
    TestRccp* rccp = initTest(rmcp);
    // Every node holds every resource: each answers listings for its own.
    if (auto* replicated = dynamic_cast<PimdalReplicatedGroup*>(group_.get()))
      replicated->answerForOwnResources(rccp);
    // Without shared rows the other nodes would never see their
    // constituents: an aggregate then has none (a one-node domain keeps them).
    if (!viewKeepsTheRows(group_.get()) && rmcp->getNumNodes() > 1) rccp->setMakesConstituents(false);
    if (rmcp->startCallbackThread() != 0)
      throw moxa_rmf::RMOperError("PimdalDaemon::mainInitThread", __LINE__, __FILE__, "startCallbackThread",
                                  0);
    // Commands reach the class through the node's Tarn server; until it can
    // be reached the daemon tries again once a second (and says so once).
    bool told = false;
    while (!isExiting()) {
      std::string why;
      if (auto link = makeTarnLink(rmcp, &why)) {
        rmcp->setLink(std::move(link));
        if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpInitStep, "linked to the Tarn server");
        break;
      }
      if (!told) {
        told = true;
        if (pTrace != nullptr)
          pTrace->recordString(kCatErrors, 1, kTpInitStep, "no Tarn server yet: %s", why.c_str());
        std::fprintf(stderr, "%s: cannot reach the Tarn server (%s); trying again every second\n",
                     kPimdalName, why.c_str());
      }
      qn::clock().sleepFor(std::chrono::seconds(1));
    }
  } catch (...) {
    // Nothing made here stays behind a failed start: the class goes first,
    // as it uses the services.
    rmcp->stop();
    rmcp->cleanup();
    rmcp->setServices({});
    events_.reset();
    {
      qn::MutexLock lk(statusMu_);
      statusGroup_ = nullptr;
    }
    group_.reset();
    throw;
  }
}

int pimdalMain() {
  try {
    if (makePimdalTrace() == nullptr) throw moxa_rmf::RMNoTrace();
    auto* daemon =
        new PimdalDaemon(kPimdalName, kTraceFileSize, kTraceSpace, kDefaultTraceSpec, kMaxTraceSpec, 1);
    auto* rmcp = new PimdalRmcp(kPimdalName, 1, nullptr, 0, 2);
    // Recorded before the init thread runs: outside a domain that thread
    // ends the process at once.
    pTrace->recordId(kCatInfo, 1, kTpProgramStart);
    daemon->startInitThread(rmcp);
    const int code = daemon->handleKDR(0);
    delete rmcp;
    delete daemon;
    pTrace->recordValue(kCatInfo, 1, kTpProgramEnd, static_cast<std::uint32_t>(code));
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, kStartFailedText, kPimdalName, e.what());
    cu_error_t* err = moxa_rmf::RMMapExceptionToError(e);
    char* text = nullptr;
    if (err != nullptr && cu_get_errmsg_1(err, &text) == 0 && text != nullptr) {
      std::fprintf(stderr, kStartFailedMessageText, text);
      cu_rel_errmsg_1(text);
    } else {
      std::fputc('\n', stderr);
    }
    cu_rel_error_1(err);
    std::fflush(nullptr);
    return 1;
  }
}

}  // namespace pimdal
