// The core object's start-up configuration: what it asks of the peer
// domain before it may join the peer group, run once on the init thread.
//
// The three registrations and the quorum-type query wait on a bundle of
// their own; every response and callback holds a reference on it, so an
// answer that comes after the wait gave up never touches freed memory.
// Requests are recorded in the group's completion record and freed after
// the group's completion, never while an answer may still come.
#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/CompCB.h"
#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/config/ConfigInstall.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/config/EventCallbacks.h"
#include "morvane/config/NodeEvents.h"
#include "morvane/objects/RG.h"
#include "morvane/tarnapi/SlctCallbacks.h"
#include "morvane/config/StartupResponses.h"
#include "morvane/shell/SysLog.h"
#include "morvane/tarnapi/TarnCore.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/shell/ZENOR_die.h"
#include "morvane/shell/UpdCtl.h"
#include "tarn/QUIVRequests.h"

namespace {

constexpr char kRevision[] = "1.1";
constexpr int kStartupWaitSeconds = 60;
constexpr int kNodeCntRetrySeconds = 5;
constexpr int kConfigStartupSeconds = 60;
constexpr char kClassPeerDomain[] = "Quor.PeerDomain";
constexpr char kExprPeerDomain[] = "OpQuorumState != 9999";
constexpr char kExprNodeOpState[] = "OpState!=OpState@P";
constexpr char kExprNodeUsability[] = "OpUsabilityState!=OpUsabilityState@P";
const char* const kQuorumAttrs[] = {kAttrQuorumType, kAttrCritRsrcProtMethod};
const char* const kNodeAttrs[] = {"Name", "NodeList", "NodeIDs", "MOXAVersion", "ClassVersions"};
const char* const kPeerDomainAttrs[] = {"Name"};
// System-log templates of the start-up registrations that end the daemon.
constexpr int kTmplNodeRegistrationFailed = 31;
constexpr int kTmplQuorumTypeFailed = 32;
constexpr int kDieQuorumType = 0;
constexpr int kDieNodeRegistration = 4;

// The peer domain's event callbacks whose registrations may deliver, kept
// for the daemon's life (the last is the current one).
std::vector<PeerDomainRgstrCbk*>& peerDomainCallbacks() {
  static auto* kept = new std::vector<PeerDomainRgstrCbk*>();
  return *kept;
}

// One command group of the start-up: the completion record is the
// requester's only until sent, and frees the recorded requests after the
// group's completion.
class StartupGroup {
 public:
  explicit StartupGroup(TarnPort* port) : port_(port), cb_(compCBPool().newCompCB()) {
    cb_->deleteMe();
    group_ = port_->newGroup();
    cb_->setGroup(group_);
  }
  ~StartupGroup() {
    if (!sent_) {
      port_->finishedCommandGroup(group_);
      CompCB::deleteMe(cb_);
    }
  }
  void submit(QUIVRequestRootV1* req, zenor_request_object_type_t kind, QUIVResponseBaseV1* resp) {
    cb_->addRequest(req, kind, resp);
    port_->submitRequest(group_, req, resp);
  }
  // Sends the group; an empty one is released at once.
  void send() {
    if (port_->isGroupEmpty(group_)) return;
    port_->sendCommandGroup(group_, cb_);
    sent_ = true;
  }
  bool sent() const { return sent_; }

 private:
  TarnPort* port_;
  CompCB* cb_;
  unsigned group_ = 0;
  bool sent_ = false;
};

// Waits while slot 0 is above 0; false when the deadline passed first.
bool waitAnswers(ConditionBundle* b, int seconds) QN_REQUIRES(b->aMutex) {
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::seconds(seconds);
  while (b->aValue[0] > 0) {
    if (b->waitUntil(deadline) == std::cv_status::timeout) return b->aValue[0] <= 0;
  }
  return true;
}

void traceFailure(const char* step, const std::exception& e) { tarnTrace(1, "%s: %s", step, e.what()); }

// The packaged error of a message row, traced and released.
void traceMessage(int row, const char* func, const char* arg) {
  if (cu_error_t* e = pkgError(0x10001, row, func, __LINE__, __FILE__, "", arg)) cu_rel_error_1(e);
}

}  // namespace

void ZENOR::initConfig() {
  // Definitions are checked in full from here on, the object model's own
  // relationships included.
  zenor_config::installConfig();
  // From here on a container registered by selection keeps its members
  // current from its events.
  installSlctCallbacks();
  registerQuorumType();
  getNodeCnt();
  initClassInfo(nullptr);
  initNodes();
  if (ClassInfo* info = findClassByName(kClassPeerNode)) setZENORclass(LISTNODE, info->getClassId());
  // The default group was made beside the default node equivalency.
  createDefaultObjects();
  initQuorum();
  its_Lock.lock();
  setQuorumCounts();
  its_Lock.unlock();
  postStatus();
  tarnTrace(1, "ZENOR::initConfig nodes %d quorum %d startup quorum %d", getTotalNodeCnt(), getQuorumCt(),
            getStartupQuorumCt());
  // The control class's stored settings, through its control point (made
  // here when there is none yet). That control point is kept rather than
  // destroyed again: the class's control points made after the join find
  // and serve with it, and the peer group's first membership, which may
  // come before them, reads and sets its cluster state.
  readControlClassSettings(this, daemonRegistryTree());
  if (!isJoined()) Join();
}

void ZENOR::registerQuorumType() {
  TarnPort* port = tarnPort();
  if (port == nullptr) return;
  ConditionBundle* bundle = ConditionBundle::create();
  QuorumTypeEvntRgstrResp* resp = nullptr;
  try {
    StartupGroup group(port);
    auto* req = new QUIVQueryPersistentClassAttrsRequestV1(kClassPeerNode, kQuorumAttrs, 2);
    resp = new QuorumTypeEvntRgstrResp(bundle);
    BundleLock lk(bundle);
    group.submit(req, QUIV_QDEF_ATTR_CLASS_REQUEST, resp);
    group.send();
    if (group.sent()) {
      bundle->aValue[0] = 1;
      if (!waitAnswers(bundle, kStartupWaitSeconds)) {
        traceMessage(30, "ZENOR::registerQuorumType", kClassPeerNode);
        log_sysmsg(kTmplQuorumTypeFailed, __FILE__, __LINE__, kRevision, 1, nullptr, 0, nullptr);
        ZENOR_die(kDieQuorumType, __LINE__, __FILE__, kDieNoMessage);
      }
      if (!resp->failed()) {
        its_QuorumType.store(resp->quorumType());
        its_CritRsrcProtMethod.store(resp->critRsrcProtMethod());
      } else {
        its_QuorumType.store(NORMAL_MODE);
        its_CritRsrcProtMethod.store(HARD_RESET_MODE);
      }
    }
  } catch (const std::exception& e) {
    traceFailure("ZENOR::registerQuorumType", e);
  }
  QuorumTypeEvntRgstrResp::deleteSelf(resp);
  ConditionBundle::release(bundle);
}

void ZENOR::getNodeCnt() {
  if (gpQUIVSession != nullptr) {
    for (;;) {
      auto* req = new QUIVEnumerateResourcesRequestV1(kClassPeerNode, nullptr);
      auto* resp = new NodeCntResp(tarnCore());
      bool failed = false;
      try {
        gpQUIVSession->submitRequest(req, resp);
        failed = resp->getErr() || !resp->isAnswered();
      } catch (const std::exception& e) {
        traceFailure("ZENOR::getNodeCnt", e);
        failed = true;
      }
      delete req;
      delete resp;
      if (!failed) break;
      qn::clock().sleepFor(std::chrono::seconds(kNodeCntRetrySeconds));
    }
  }
  if (gpUpdCtl == nullptr || gpTimerWorkerThread == nullptr) return;
  TimeBlock* t = gpUpdCtl->newResTime(kConfigStartupSeconds, this);
  t->reason = kTimerConfigStartup;
  setCFGSDT(t);
  gpTimerWorkerThread->startTimer(t, false);
}

void ZENOR::initClassInfo(QUIVCommandGroupV1*) {
  if (gpQUIVSession == nullptr) return;
  auto* req = new QUIVQdefResClassRequestV1(nullptr, 1);
  auto* resp = new QdefClsResp(tarnCore(), false);
  try {
    gpQUIVSession->submitRequest(req, resp);
  } catch (const std::exception& e) {
    traceFailure("ZENOR::initClassInfo", e);
  }
  delete req;
  delete resp;
}

void ZENOR::initNodes() {
  createDefaultObjects();
  Equivalency* equ = itsDefaultEqu.load();
  TarnPort* port = tarnPort();
  if (port == nullptr) return;
  ConditionBundle* bundle = ConditionBundle::create();
  NodeRgstrSlctCbk* cb[2] = {nullptr, nullptr};
  StartupRgstrResp* resp[2] = {nullptr, nullptr};
  bool sent = false;
  try {
    StartupGroup group(port);
    const char* exprs[2] = {kExprNodeOpState, kExprNodeUsability};
    BundleLock lk(bundle);
    for (int i = 0; i < 2; ++i) {
      cb[i] = new NodeRgstrSlctCbk(this, equ, bundle);
      auto* req = new QUIVEventRegSelectRequestV1(TN_REG_OPTS_IMMED_EVAL, kClassPeerNode, nullptr, kNodeAttrs,
                                                  5, exprs[i], nullptr, cb[i]);
      resp[i] = new StartupRgstrResp(bundle, cb[i]);
      group.submit(req, QUIV_EVENTSCLTHANDLE_REQUEST, resp[i]);
      bundle->aValue[0] += 2;
    }
    group.send();
    sent = group.sent();
    if (!sent) bundle->aValue[0] = 0;
    if (!waitAnswers(bundle, kStartupWaitSeconds)) {
      traceMessage(7, "ZENOR::initNodes", kClassPeerNode);
      log_sysmsg(kTmplNodeRegistrationFailed, __FILE__, __LINE__, kRevision, 1, nullptr, 0, nullptr);
      ZENOR_die(kDieNodeRegistration, __LINE__, __FILE__, kDieNoMessage);
    }
    // A granted registration's callback goes to the equivalency, which
    // keeps it while the registration lasts, even when its first event
    // was an error; only a refused one's is freed (no event reaches it).
    for (int i = 0; i < 2; ++i) {
      if (resp[i]->refused()) {
        tarnTrace(1, "ZENOR::initNodes: registration %d refused", i);
        continue;
      }
      if (cb[i]->getError() != nullptr)
        tarnTrace(1, "ZENOR::initNodes: registration %d reported an error", i);
      ResBase::setRegEvntID(equ, i == 0 ? OPSTATE_EVENT : OPUSABILITY_EVENT, resp[i]->getRegID(), false,
                            cb[i]);
      cb[i] = nullptr;
    }
    // A cluster without a usability state refuses that registration.
    hasOpUsabilityState(!resp[1]->refused() && cb[1] == nullptr);
  } catch (const std::exception& e) {
    traceFailure("ZENOR::initNodes", e);
    // Once sent, a registration not known to be refused may yet deliver
    // to its callback, which is then kept rather than freed under it.
    for (int i = 0; i < 2; ++i)
      if (sent && resp[i] != nullptr && !(resp[i]->processed() && resp[i]->refused())) cb[i] = nullptr;
  }
  for (int i = 0; i < 2; ++i) {
    StartupRgstrResp::deleteSelf(resp[i]);
    delete cb[i];
  }
  ConditionBundle::release(bundle);
}

void ZENOR::initQuorum() {
  TarnPort* port = tarnPort();
  if (port == nullptr) return;
  ConditionBundle* bundle = ConditionBundle::create();
  PeerDomainRgstrCbk* cb = nullptr;
  StartupRgstrResp* resp = nullptr;
  bool sent = false;
  try {
    StartupGroup group(port);
    const std::string selection = peerDomainSelection(gMyClusterName);
    cb = new PeerDomainRgstrCbk(this, bundle);
    auto* req = new QUIVEventRegSelectRequestV1(TN_REG_OPTS_IMMED_EVAL, kClassPeerDomain, selection.c_str(),
                                                kPeerDomainAttrs, 1, kExprPeerDomain, nullptr, cb);
    resp = new StartupRgstrResp(bundle, cb);
    BundleLock lk(bundle);
    group.submit(req, QUIV_EVENTSCLTHANDLE_REQUEST, resp);
    group.send();
    sent = group.sent();
    if (sent) {
      bundle->aValue[0] = 2;
      if (!waitAnswers(bundle, kStartupWaitSeconds)) traceMessage(24, "ZENOR::initQuorum", kClassPeerDomain);
      if (resp->answered() && resp->refused())
        tarnTrace(1, "ZENOR::initQuorum: the registration was refused");
    }
    // A refused registration delivers nothing; a granted or unanswered
    // one may, for the daemon's life.
    if (resp->answered() && resp->refused())
      delete cb;
    else
      peerDomainCallbacks().push_back(cb);
  } catch (const std::exception& e) {
    traceFailure("ZENOR::initQuorum", e);
    if (!sent || (resp->processed() && resp->refused()))
      delete cb;
    else
      peerDomainCallbacks().push_back(cb);
  }
  StartupRgstrResp::deleteSelf(resp);
  ConditionBundle::release(bundle);
}
