// The core object's class control points and the start of command serving.
#include <atomic>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/core/ZENOR.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMErrors.h"

// Class control points that the rest of the daemon reads as plain globals, and the code that fills
// them and starts command serving. Control starts in createCmdThread, which under its own lock
// runs initRccp, starts pRmcp and marks the thread as started, then runs the installed service
// action. initRccp fills one pointer per class through findOrMake, which asks pRmcp first and the
// installed maker second. The maker has to be installed before that first run, because initRccp
// does its work once per core object.
moxa_rmf2v::RMRccp* pRGRccp = nullptr;
moxa_rmf2v::RMRccp* pMgdRsrcRccp = nullptr;
moxa_rmf2v::RMRccp* pMgdRelRccp = nullptr;
moxa_rmf2v::RMRccp* pParResRccp = nullptr;
moxa_rmf2v::RMRccp* pEquRccp = nullptr;
moxa_rmf2v::RMRccp* pZENORControlRccp = nullptr;

namespace {
moxa_rmf2v::RMRccp* local_pZENORControlRccp = nullptr;
std::atomic<ClassRccpMaker> gMaker{nullptr};
std::atomic<ZENOR::CoreAction> gCommandService{nullptr};
constexpr std::uint32_t kTpInitRccp = 1330;
constexpr std::uint32_t kTpCmdThread = 1331;

// Finds the class's control point, else makes it; throws when a maker is
// installed and fails.
moxa_rmf2v::RMRccp* findOrMake(ZENOR* core, int list, const char* className, const char* function,
                               const char* what) {
  // Three outcomes: a registered control point, a newly made one, or null when no maker is
  // installed. Callers store the null as it is, so users of the globals test them first, as
  // newRelationshipHandle does.
  moxa_rmf2v::RMRccp* rccp = nullptr;
  if (pRmcp != nullptr) rccp = pRmcp->findRccpById(static_cast<std::uint32_t>(core->getZENORclass(list)));
  if (rccp != nullptr) return rccp;
  ClassRccpMaker maker = gMaker.load();
  if (maker == nullptr) return nullptr;
  rccp = maker(className, 0, pRmcp, core);
  if (rccp == nullptr) throw moxa_rmf::RMOperError(function, __LINE__, __FILE__, what, 0);
  return rccp;
}
}  // namespace

// Only forgets the pointers; nothing is deleted. The core's its_alreadyInitializedRccp flag stays
// set, so a later initRccp on the same core does not fill them again.
void clearClassControlPoints() {
  pRGRccp = pMgdRsrcRccp = pMgdRelRccp = pParResRccp = pEquRccp = pZENORControlRccp = nullptr;
  local_pZENORControlRccp = nullptr;
}

void setClassRccpMaker(ClassRccpMaker maker) { gMaker.store(maker); }

void ZENOR::setCommandServiceAction(CoreAction action) { gCommandService.store(action); }

// The core lock is held for the whole run, makers included, so a second caller waits and then
// finds the flag set. If the equivalency step throws, the three pointers before it stay assigned
// and the later ones keep their former values.
void ZENOR::initRccp() {
  lock();
  if (its_alreadyInitializedRccp) {
    unlock();
    return;
  }
  // Set before anything is made: a failure below is not retried.
  its_alreadyInitializedRccp = true;
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpInitRccp);
  try {
    pRGRccp = findOrMake(this, LISTRG, kClassResourceGroup, "ZENOR::initRccp", "new ResourceGroupRccp");
    pMgdRsrcRccp =
        findOrMake(this, LISTMGDRSRC, kClassManagedResource, "ZENOR::initRccp", "new ManagedResourceRccp");
    pMgdRelRccp = findOrMake(this, LISTMGDREL, kClassManagedRelationship, "ZENOR::initRccp",
                             "new ManagedRelationshipRccp");
    pEquRccp = findOrMake(this, LISTEQU, kClassEquivalency, "ZENOR::initRccp", "new EquivalencyRccp");
    // Only where the domain's code level serves the class.
    if (supportsParallelResources)
      pParResRccp =
          findOrMake(this, LISTPARRES, kClassParallelResource, "ZENOR::initRccp", "new ParallelResourceRccp");
    initZENORControlRccp();
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
}

void ZENOR::initZENORControlRccp() {
  pZENORControlRccp = findOrMake(this, LISTZENORCNTRL, kClassZENORControl, "ZENOR::initZENORControlRccp",
                                 "new ZENORControlRccp");
  local_pZENORControlRccp = pZENORControlRccp;
}

// Does nothing until the node has joined. Lock order is its_CmdThreadStart first, then the core
// lock inside initRccp.
void ZENOR::createCmdThread() {
  if (!isJoined()) return;
  its_CmdThreadStart.lock();
  if (its_CmdThread) {
    its_CmdThreadStart.unlock();
    return;
  }
  try {
    initRccp();
    pthread_t tid = 0;
    if (pRmcp != nullptr) pRmcp->start(&tid);
    if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCmdThread);
    // Set last, so an exception from initRccp or start leaves the flag false and a later call
    // tries the start again.
    its_CmdThread = true;
  } catch (...) {
    its_CmdThreadStart.unlock();
    throw;
  }
  its_CmdThreadStart.unlock();
  // Runs after the lock is released, so the action may itself call isCmdThreadStarted. Callers
  // that found the thread already started returned earlier and do not run it.
  if (CoreAction a = gCommandService.load()) a(this);
}

bool ZENOR::isCmdThreadStarted() {
  its_CmdThreadStart.lock();
  bool v = its_CmdThread;
  its_CmdThreadStart.unlock();
  return v;
}

// Without a relationship control point the result is the all-zero handle, which callers have to be
// ready for.
qn_resource_handle ZENOR::newRelationshipHandle() {
  qn_resource_handle handle = {0, 0, 0, 0, 0};
  if (pMgdRelRccp != nullptr) handle = pMgdRelRccp->makeResourceHandles(getMyNodeNum(), 0, 1);
  return handle;
}
