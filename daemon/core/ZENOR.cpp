// The core object: construction and teardown.
#include "morvane/core/ZENOR.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "morvane/core/CoreSession.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/Group.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/Worker.h"
#include "morvane/shell/ZENORMigration.h"
#include "ZenorPublisher.h"
#include "moxa_base/CTraceManager.h"
#include "qn/root_path.h"
#include "qn/bytes.h"

CoreSlot gpZENOR;

// The slot changes first, then the objects' side is told: a non-null core is installed there,
// while a null one withdraws the core that was in the slot. Storing null in an empty slot does
// nothing further.
void CoreSlot::store(ZENOR* core) {
  ZENOR* old = core_.exchange(core);
  if (core != nullptr)
    setObjectCore(core);
  else if (old != nullptr)
    clearObjectCore(old);
}

// On failure expected receives the slot's present value and the object core stays as it was. On
// success with a null desired, the replaced core is withdrawn from the objects' side too.
bool CoreSlot::compare_exchange_strong(ZENOR*& expected, ZENOR* desired) {
  ZENOR* old = expected;
  if (!core_.compare_exchange_strong(expected, desired)) return false;
  if (desired != nullptr)
    setObjectCore(desired);
  else if (old != nullptr)
    clearObjectCore(old);
  return true;
}
std::atomic<std::uint32_t> gActiveZENOR_VN{kDefaultActiveVersion};
char gActiveZENOR_VN_STR[16] = "";
std::atomic<Node*> gpSelf{nullptr};
char gMyClusterName[128] = "";
bool supportsParallelResources = false;

namespace {

std::atomic<CoreSessionOpener> gSessionOpener{nullptr};

Provider* defaultProvider(ZENOR*) { return new Provider(); }
std::atomic<ZENOR::ProviderFactory> gProviderFactory{&defaultProvider};

constexpr std::uint32_t kTpCtorBegin = 482;
constexpr std::uint32_t kTpMapSize = 483;
constexpr std::uint32_t kTpVersion = 139;
constexpr std::uint32_t kTpGroupVersion = 485;
constexpr std::uint32_t kTpGroupAttr = 486;
constexpr std::uint32_t kTpCtorEnd = 487;
constexpr std::uint32_t kTpDtorBegin = 488;
constexpr std::uint32_t kTpDtorEnd = 489;
constexpr std::uint32_t kTpCluster = 490;
constexpr std::uint32_t kTpNodeId = 1040;

void trace(std::uint32_t point) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, point);
}

// Compares addresses only and never dereferences owner, so it can be asked about an object that is
// already deleted. The table's lock covers just the search: the answer may be out of date once it
// is released.
bool ownerLive(const WorkOwner* owner) {
  gpGlobalTable.lock();
  bool found = false;
  for (ResBase* obj : gpGlobalTable.entries())
    if (static_cast<const WorkOwner*>(obj) == owner) {
      found = true;
      break;
    }
  gpGlobalTable.unlock();
  return found;
}

void waitRunning(Worker* w) {
  // The worker sets its flag as soon as its thread runs; no time limit.
  while (!w->isRunning()) std::this_thread::yield();
}

}  // namespace

void setCoreSessionOpener(CoreSessionOpener opener) { gSessionOpener.store(opener); }
CoreSessionOpener coreSessionOpener() { return gSessionOpener.load(); }
// Null brings back the default factory, so the constructor can call the stored pointer without
// testing it.
void ZENOR::setProviderFactory(ProviderFactory factory) {
  gProviderFactory.store(factory != nullptr ? factory : &defaultProvider);
}
void installLiveOwnerCheck() { setLiveOwnerCheck(&ownerLive); }

bool ZENOR::readInstalledVersion(const char* path, std::uint32_t* version, std::string* text) {
  FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) return false;
  // At most 10 of the 20 zeroed bytes are filled, so the text is always terminated.
  char buf[20] = {};
  std::size_t n = std::fread(buf, 1, 10, f);
  std::fclose(f);
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpVersion, "ZENOR::ZENOR() read version number %s (%d)", buf,
                         static_cast<int>(n));
  // Nine characters are the least accepted: "0x3020100" passes, "0x302010" does not.
  if (n <= 8) return false;
  // The whole text is one hexadecimal number ("0x" and eight digits): a
  // digit above 9 or a top byte of 0x10 and more is read as written.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(buf, &end, 16);
  while (end != nullptr && (*end == '\n' || *end == '\r' || *end == ' ' || *end == '\t')) ++end;
  // Refuses text without a number, anything but white space after it, zero, and values over 32
  // bits. Ten digits without the "0x" would make 40 bits, which a 64-bit unsigned long holds
  // without setting errno.
  if (errno != 0 || end == buf || (end != nullptr && *end != '\0') || v == 0 || v > 0xFFFFFFFFul)
    return false;
  auto packed = static_cast<std::uint32_t>(v);
  // The four parts of "v.r.m.f", most significant first.
  std::uint8_t parts[4];
  // Big-endian storage puts the top byte in parts[0] on any host.
  qn::bytes::storeBe32(parts, packed);
  char dotted[20];
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
  *version = packed;
  *text = dotted;
  return true;
}

// The order follows the dependencies: the names and node number come before the session opener and
// the group, the engine queue before the publisher built on it. Process-wide helpers that already
// exist are reused; the owns flags record those made here, and the destructor deletes only these.
ZENOR::ZENOR(MorvaneRmcp* rmcp) : ResBase(UNDEFINED), pRmcpOwn(rmcp) {
  trace(kTpCtorBegin);
  if (rmcp != nullptr) pRmcp = rmcp;
  clearClassControlPoints();
  setKind(ZENOROBJ);
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, kTpMapSize, 0);

  gActiveZENOR_VN.store(kDefaultActiveVersion);
  std::snprintf(gActiveZENOR_VN_STR, sizeof gActiveZENOR_VN_STR, "%s", kDefaultActiveVersionText);
  its_InMigration.store(false);

  std::uint32_t installed = 0;
  std::string installedText;
  // Without a readable version file the migration object is built by its default constructor. The
  // old object is replaced here; the destructor leaves the current one in place.
  ZENORMigration* migration =
      readInstalledVersion(qn::rootPath(kVersionFile).c_str(), &installed, &installedText)
          ? new ZENORMigration(installed, installedText.c_str())
          : new ZENORMigration();
  delete gpZENORMigration;
  gpZENORMigration = migration;

  const char* cluster = "";
  if (rmcp != nullptr) {
    its_myNodeNum = rmcp->getNodeNumber();
    cluster = rmcp->getClusterName();
  }
  std::snprintf(gMyClusterName, sizeof gMyClusterName, "%s", cluster);
  std::snprintf(its_OldConfigFile, sizeof its_OldConfigFile, kOldConfigFormat, gMyClusterName, kMorvaneName);
  if (pTrace != nullptr) {
    pTrace->recordString(kCatInfo, 1, kTpCluster, "%s %s", gMyClusterName, its_OldConfigFile);
    pTrace->recordValue(kCatInfo, 1, kTpNodeId,
                        static_cast<std::uint32_t>(rmcp != nullptr ? rmcp->getNodeId() : 0));
  }

  // The opener is optional. It runs when the node number and cluster name are set, but before this
  // constructor has made sure of the workers, group, update controller and queue, so it cannot
  // count on them.
  if (CoreSessionOpener open = gSessionOpener.load()) open(this);

  // The timer worker stands for all three: code that sets it beforehand must set the other two as
  // well, since each is dereferenced below.
  if (gpTimerWorkerThread == nullptr) {
    ownsWorkers_ = true;
    gpTimerWorkerThread = new Worker();
    gpEngineTimerWorkerThread = new Worker();
    gpSubscriberThread = new Worker();
  }
  waitRunning(gpTimerWorkerThread);
  waitRunning(gpEngineTimerWorkerThread);
  waitRunning(gpSubscriberThread);

  zenorAttr.groupName = kGroupName;
  zenorAttr.vn = 1;
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, kTpGroupVersion, zenorAttr.vn);
  zenorAttr.to = 180;
  zenorAttr.instNO = its_myNodeNum;
  zenorAttr.myID = its_myNodeNum;
  zenorAttr.localname = kGroupName;
  trace(kTpGroupAttr);
  // The factory runs after zenorAttr is filled in. The provider it returns belongs to this object
  // and is deleted in the destructor.
  its_pZENORgrp = gProviderFactory.load()(this);

  itsZENORLock.lock();
  verifyCnt = 0;
  inVerify = false;
  itsZENORLock.unlock();
  setLogicDeck(kDefaultDeck);
  supportsParallelResources = false;

  if (gpUpdCtl == nullptr) {
    ownsUpdCtl_ = true;
    gpUpdCtl = new UpdCtl();
  }
  its_OurCVN.store(gpUpdCtl->getCVN(false));
  if (gpWEXAQ == nullptr) {
    ownsWEXAQ_ = true;
    gpWEXAQ = makeWEXAQ();
  }
  // The publisher takes the queue's pointer, so the queue must exist by now and must outlive it.
  if (gpPubM == nullptr) {
    ownsPubM_ = true;
    gpPubM = new ZenorPublisher(gpWEXAQ);
  }
  // Holders of the class-wide event registrations: daemon-internal
  // resources, not managed and in no list.
  for (Resource*& c : its_Containers) {
    c = new Resource(RSRC_FIXED);
    c->setZENORObj(true);
  }
  installLiveOwnerCheck();
  trace(kTpCtorEnd);
}

ZENOR::~ZENOR() {
  trace(kTpDtorBegin);
  ZENOR* self = this;
  // Empties the slot only if it still names this object; another core stored there stays. The copy
  // in self is needed because a failed exchange writes to its first argument.
  gpZENOR.compare_exchange_strong(self, nullptr);
  if (ownsWorkers_) {
    // The work still queued may be addressed to objects that go below.
    for (Worker** w : {&gpTimerWorkerThread, &gpEngineTimerWorkerThread, &gpSubscriberThread}) {
      (*w)->stopAndJoin();
      delete *w;
      *w = nullptr;
    }
  }
  for (Resource*& c : its_Containers) {
    delete c;
    c = nullptr;
  }
  Equivalency* equ = itsDefaultEqu.exchange(nullptr);
  if (RG* rg = its_pDefaultRG.exchange(nullptr)) {
    // The equivalency drops its entry for the default group while both still exist; the group is
    // deleted before the equivalency.
    if (equ != nullptr) equ->chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, rg, false, true);
    removeThis(LISTRG, rg);
    // Root and companion are fetched now because they are reached through the group. The group
    // lets go of its root before the root is deleted, so it holds no dangling pointer in between.
    Root* root = rg->getRoot();
    Resource* companion = rg->getRGToRsrc(false);
    rg->setRoot(nullptr);
    if (root != nullptr) {
      removeThis(LISTROOT, root);
      delete root;
    }
    delete companion;
    delete rg;
  }
  if (equ != nullptr) {
    // The peer-node registrations' callbacks are the equivalency's; with
    // the core object gone no event may reach them.
    equ->noRegEvntLeft(OPSTATE_EVENT, false, 0);
    equ->noRegEvntLeft(OPUSABILITY_EVENT, false, 0);
    removeThis(LISTEQU, equ);
    delete equ;
  }
  // Reverse of construction: the publisher goes before the queue it uses, and the update
  // controller after both.
  if (ownsPubM_) {
    delete gpPubM;
    gpPubM = nullptr;
  }
  if (ownsWEXAQ_) {
    delete gpWEXAQ;
    gpWEXAQ = nullptr;
  }
  if (ownsUpdCtl_) {
    delete gpUpdCtl;
    gpUpdCtl = nullptr;
  }
  delete its_pZENORgrp;
  its_pZENORgrp = nullptr;
  its_Lock.lock();
  // The deck is released with free, so code that sets it must allocate it with malloc or its
  // relatives, not new.
  std::free(its_pDeck);
  its_pDeck = nullptr;
  its_Lock.unlock();
  trace(kTpDtorEnd);
}

// Clears the mark only while it still names obj, so a move recorded since for another object is
// kept.
void ZENOR::clearMoveInProgress(ResBase* obj) {
  ResBase* expected = obj;
  its_MoveInProgress.compare_exchange_strong(expected, nullptr);
}
