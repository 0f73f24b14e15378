/*
 * Builds the versioned registry, its update controller, the controller's host and the migration
 * rules once the peer group exists, and connects them to the core object. make does this work when
 * the function from daemonUpdatesHook is called; without a registry tree, or if the registry
 * cannot be made, it returns empty hooks and nothing is replicated. The built objects belong to
 * one process-wide Parts, which the accessors read through atomic pointers until
 * resetDaemonUpdates deletes it. An active version chosen at a join waits in a flag until the
 * master enters configuration and is then stored through the installed writer.
 */
#include "morvane/update/DaemonUpdates.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/core/ZENOR.h"
#include "morvane/peer/GSGroup.h"
#include "morvane/peer/GroupProvider.h"
#include "morvane/peer/MsgHdr.h"
#include "morvane/peer/ZENORPeer.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/Group.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/Worker.h"
#include "morvane/shell/ZENORMigration.h"
#include "morvane/update/CodeMigration.h"
#include "morvane/update/PeerUpdHost.h"
#include "morvane/update/UpdController.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "qn/root_path.h"

namespace {
constexpr std::uint32_t kTpDaemonUpdates = 1760;
constexpr int kTmplInternalError = 16;
constexpr char kRevision[] = "1.1";
constexpr char kControlClassName[] = "Quor.ZENORControl";

void trace(const char* what, const std::string& detail) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpDaemonUpdates, "%s %s", what, detail.c_str());
}

void systemLog(const std::string& cause) {
  // The length counts the terminating null as well, hence the one added to the size.
  log_sysmsg(kTmplInternalError, __FILE__, __LINE__, kRevision, 1, cause.c_str(),
             static_cast<int>(cause.size()) + 1, nullptr);
}

// The control class holds no resources: its class row only.
moxa_rmf::RMClassDef controlClassDef() {
  moxa_rmf::RMClassDef d{};
  d.pClassName = kControlClassName;
  const auto rows = controlClassRows();
  d.pPersClassAttrs = rows.data();
  d.persClassAttrCount = static_cast<std::uint32_t>(rows.size());
  return d;
}

const moxa_rmf::RMClassDef kControlClassDef = controlClassDef();
// Where no resource classes installed theirs, the control class is what
// the group replicates.
const moxa_rmf::RMVerUpdObject kControlOnly[] = {{0xff, kControlObjectType, &kControlClassDef}};

// Just the address of the caller's list is kept, so the list has to outlive its use here. Null
// stands for the control class alone.
std::atomic<const moxa_rmf::RMVerUpdObject*> gObjects{nullptr};
std::atomic<std::size_t> gObjectCount{0};

// Creates each leading part of the path in turn: "/a/b" makes "/a" and then "/a/b". The test for i
// above 0 skips the empty part before a leading slash, and a part that exists already is no
// failure.
bool makeDirs(const std::string& dir) {
  std::string path;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      path = dir.substr(0, i);
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The saved configurations go where the core object names them.
DaemonRegistrySource fromControlPoint(ZENOR* core) {
  DaemonRegistrySource s;
  // Without a control point the host stays null, which make treats as having no registry tree.
  if (pRmcp == nullptr) return s;
  s.host = pRmcp;
  s.clusterName = pRmcp->getClusterName() != nullptr ? pRmcp->getClusterName() : "";
  const std::string base = qn::rootPath(core->getSvConfigFn());
  const std::size_t slash = base.rfind('/');
  // The base is set after its directory could be made. If it stays empty,
  // UpdController::saveOldConfig writes no files.
  if (slash != std::string::npos && makeDirs(base.substr(0, slash))) s.savedConfigBase = base;
  return s;
}

// Everything the hook makes; one per process.
struct Parts {
  // The order of these members matters: they are destroyed from the last to the first, so the
  // controller goes before the host and the registry it points to.
  std::unique_ptr<moxa_rmf2v::RMVerUpd> registry;
  std::unique_ptr<PeerUpdHost> host;
  std::unique_ptr<UpdController> controller;
  std::unique_ptr<CodeMigration> migration;
};
// gParts owns the objects; gController is a plain second pointer to the controller inside it, and
// both are cleared together in resetDaemonUpdates.
std::atomic<Parts*> gParts{nullptr};
std::atomic<UpdController*> gController{nullptr};
std::atomic<ZENOR*> gCore{nullptr};

// Hands the work to the timer worker instead of doing it in the caller. If the pool, the worker or
// the core object is missing, nothing is queued and the caller is not told.
void queueTimerWork(ZENOR* core, int reason) {
  if (gpUpdCtl == nullptr || gpTimerWorkerThread == nullptr || core == nullptr) return;
  if (WorkBlock* w = gpUpdCtl->newResWork(core, reason)) gpTimerWorkerThread->scheduleWork(w, false);
}

// The one writer of the control class's active version (installed by the
// control class's wiring).
std::mutex gWriterMutex;
ActiveVersionWriter gWriter;
ActiveVersionWriter activeVersionWriter() {
  // The writer is copied out under the mutex, so replicateActiveVersion can call it with the mutex
  // free.
  std::lock_guard<std::mutex> lk(gWriterMutex);
  return gWriter;
}

// The active version this node chose at its join still has to be stored:
// the first member of a group whose registry held none.
std::atomic<bool> gReplicateIsNeeded{false};

// The framework's active version, as group services tell it.
std::uint32_t moxaActiveVersion() {
  // A group of another type, or none at all, gives 0, and getInitialAVN then falls back to the
  // first release of its table.
  auto* group = dynamic_cast<GSGroup*>(gpGroup);
  return group != nullptr ? group->controller().get_moxa_active_version() : 0;
}

// Tests of crashes put a marker on a node: its daemon ends as by kill -9
// between applying a change and committing it, once (the marker goes).
void killAtMarkedFault(const char* point) {
  // Removing the marker is also the test for it: a failed unlink means there was none. For the
  // point "before-commit", which applyUpd passes, the marker's name is "fault.before-commit".
  const std::string marker = qn::rootPath(std::string(kFaultMarkerDir) + "/fault." + point);
  if (::unlink(marker.c_str()) != 0) return;
  trace("fault point reached, ending as by kill -9:", point);
  ::raise(SIGKILL);
}

// The master entered configuration: its pending internal update goes out,
// and an active version chosen at the join is stored.
void masterConfigured(UpdController* ctl) {
  ctl->startUpdates();
  // Both the peer hook and the core object's action lead here. The exchange lets one of them take
  // the flag, so the version is not written twice.
  if (gReplicateIsNeeded.exchange(false) && !replicateActiveVersion(gActiveZENOR_VN.load()))
    trace("active version not stored at entering configuration", "");
}

CorePeerAdapter::Hooks make(const DaemonRegistrySourceFn& sourceFn, const PeerGroupParts& parts) {
  CorePeerAdapter::Hooks hooks;
  // A given source function replaces the control point entirely, which lets a caller supply its
  // own host and cluster name.
  DaemonRegistrySource source = sourceFn ? sourceFn() : fromControlPoint(parts.core);
  moxa_rmf::RMTree* tree =
      source.host != nullptr ? source.host->verUpdTree(source.clusterName.c_str()) : nullptr;
  if (tree == nullptr) {
    trace("no registry tree: the configuration is not replicated", source.clusterName);
    return hooks;
  }
  auto* p = new Parts();
  try {
    // The tree has to be mounted while the registry is made. The inner try unmounts it again on
    // failure, while a mount that itself fails goes straight to the outer handler and is not
    // unmounted.
    tree->mountTree();
    try {
      const auto objects = daemonClusterObjects();
      p->registry =
          std::make_unique<moxa_rmf2v::RMVerUpd>(objects.data(), static_cast<std::uint32_t>(objects.size()),
                                                 source.host, source.clusterName.c_str(), nullptr);
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
  } catch (const std::exception& e) {
    const std::string cause = std::string("versioned registry not made: ") + e.what();
    trace(cause.c_str(), source.clusterName);
    systemLog(cause);
    // No global points at the parts yet, so they can simply be deleted and the empty hooks
    // returned.
    delete p;
    return hooks;
  }
  ZENOR* core = parts.core;
  gCore.store(core);
  // These callbacks keep plain pointers to the core object and, further down, to the peer, so both
  // must live as long as the callbacks can run.
  PeerUpdHost::Hooks h;
  h.isMaster = [core] { return core->isMaster(); };
  // A command needs what every command needs; the daemon's own updates
  // only a master whose registry did not fail.
  h.updAllowed = [core](bool internal) { return core->updAllowed(internal); };
  h.inConfigQuorum = [core] { return core->isInConfigQuorum(); };
  h.getUpdInvalid = [core] { return core->getUpdInvalid(); };
  h.schedule = [](WorkBlock* w) {
    if (gpTimerWorkerThread != nullptr) gpTimerWorkerThread->scheduleWork(w, false);
  };
  // The source is local to this call, so the callback keeps its own copy of the path.
  const std::string base = source.savedConfigBase;
  h.savedConfigBase = [base] { return base; };
  h.log = [](const std::string& cause) { systemLog("configuration registry: " + cause); };
  p->host = std::make_unique<PeerUpdHost>(parts.peer, parts.provider, std::move(h));
  p->controller = std::make_unique<UpdController>(p->registry.get(), tree, p->host.get());
  // The controller calls this between applying and committing an update that another member sent.
  UpdController::setFaultHook(&killAtMarkedFault);

  CodeMigration::Hooks m;
  // The migration rules hold no active version themselves; they read and write the process-wide
  // one through these callbacks.
  m.moxaActiveVersion = &moxaActiveVersion;
  m.activeVersion = [] { return gActiveZENOR_VN.load(); };
  m.setActiveVersion = [](std::uint32_t v) { gActiveZENOR_VN.store(v); };
  m.updAutomation = [core](int on) { core->setAutomation(static_cast<std::uint32_t>(on)); };
  m.setInMigration = [core](int v) { core->setInMigration(static_cast<std::uint32_t>(v)); };
  ZENORPeer* peer = parts.peer;
  m.sendMigrate = [peer](const std::vector<std::uint8_t>& request) {
    peer->sendMsg(peer->newMessage(MIGRATE_MSGID, request));
  };
  // The store of the new version is left to the timer worker, which reaches it through the
  // post-migration action set further down.
  m.postMigrationComplete = [core] { queueTimerWork(core, ZENOR::kWorkPostMigrationComplete); };
  // The installed version the core object read from the version file.
  p->migration = gpZENORMigration != nullptr
                     ? std::make_unique<CodeMigration>(gpZENORMigration->getZENORInstallVersionNum(),
                                                       gpZENORMigration->getZENOR_IVN_STR(), std::move(m))
                     : std::make_unique<CodeMigration>(std::move(m));

  // The peer hooks hold these plain pointers into the parts, so they must not be called once
  // resetDaemonUpdates has run.
  PeerUpdHost* host = p->host.get();
  UpdController* ctl = p->controller.get();
  CodeMigration* migration = p->migration.get();
  hooks.joinsHeld = [host] { return host->joinsHeld(); };
  hooks.masterInConfig = [ctl] { masterConfigured(ctl); };
  hooks.verifyJoinVersion = [migration](bool haveGroupState, std::uint32_t groupAVN, std::string* detail) {
    // The previous active version is passed in before it is replaced below; the choice compares
    // against it to set mixVersions.
    const JoinVersionChoice c = verifyZENORVersion(*migration, gAVNInRegistry.load(), haveGroupState,
                                                   groupAVN, gActiveZENOR_VN.load());
    // On a refusal the template number goes back to the caller and the active version stays as it
    // was.
    if (c.exitTemplate != 0) {
      *detail = c.detail;
      return c.exitTemplate;
    }
    gActiveZENOR_VN.store(c.avn);
    gMixVersions.store(c.mixVersions);
    // The flag is raised here and left alone otherwise, so a later join check that needs no store
    // does not drop one still owed.
    if (c.replicateNeeded) gReplicateIsNeeded.store(true);
    return 0;
  };
  hooks.isCompatible = [migration](std::uint32_t avn) { return migration->isCompatible(avn); };
  hooks.migrationVote = [migration](std::uint32_t avn) { return migration->voteOnMigration(avn); };
  hooks.migrationDecided = [migration](bool approved, std::uint32_t avn, bool master) {
    migration->migrationDecided(approved, avn, master);
  };
  // The pointers are published at the end, so a reader that finds one finds finished objects
  // behind it.
  gParts.store(p);
  gController.store(ctl);
  gpUpdCtl = ctl;
  // The action looks the controller up when it runs instead of capturing it, so after a reset it
  // finds null and does nothing.
  ZENOR::setMasterConfiguredAction([](ZENOR*) {
    if (UpdController* c = gController.load()) masterConfigured(c);
  });
  ZENOR::setPostMigrationAction([](ZENOR*) { replicateActiveVersion(gActiveZENOR_VN.load()); });
  trace("versioned registry and update controller made for", source.clusterName);
  return hooks;
}
}  // namespace

// An empty list brings back the control class alone. Since make reads the list while it builds the
// registry, a change after that does not reach the registry already made.
void setDaemonClusterObjects(std::span<const moxa_rmf::RMVerUpdObject> objects) {
  // The count goes first and is read last: a reader never takes a count
  // larger than the list it read.
  gObjects.store(nullptr);
  gObjectCount.store(objects.size());
  gObjects.store(objects.empty() ? nullptr : objects.data());
}

std::span<const moxa_rmf::RMVerUpdObject> daemonClusterObjects() {
  const moxa_rmf::RMVerUpdObject* objects = gObjects.load();
  if (objects == nullptr) return kControlOnly;
  return {objects, gObjectCount.load()};
}

// The source moves into the returned function and is asked when the peer group is made, not when
// the hook is created.
PeerGroupMadeHook daemonUpdatesHook(DaemonRegistrySourceFn source) {
  return [source = std::move(source)](const PeerGroupParts& parts) { return make(source, parts); };
}

UpdController* daemonUpdController() { return gController.load(); }
moxa_rmf2v::RMVerUpd* daemonVerUpd() {
  Parts* p = gParts.load();
  return p != nullptr ? p->registry.get() : nullptr;
}
CodeMigration* daemonCodeMigration() {
  Parts* p = gParts.load();
  return p != nullptr ? p->migration.get() : nullptr;
}
PeerUpdHost* daemonUpdHost() {
  Parts* p = gParts.load();
  return p != nullptr ? p->host.get() : nullptr;
}

// An empty writer takes the installed one out; replicateActiveVersion then returns false.
void setActiveVersionWriter(ActiveVersionWriter writer) {
  std::lock_guard<std::mutex> lk(gWriterMutex);
  gWriter = std::move(writer);
}

bool replicateActiveVersion(std::uint32_t avn) {
  ActiveVersionWriter writer = activeVersionWriter();
  if (gController.load() == nullptr || !writer) {
    trace("no writer of the active version", "");
    return false;
  }
  const int rc = writer(avn, gAVNInRegistry.load());
  // True means the update was taken on, not that it is committed: a sent one still awaits the
  // group, and a pending one waits for a later send.
  return rc == UPD_SUCCESSFUL_RC || rc == UPD_SENT_RC || rc == UPD_PENDING_RC;
}

bool activeVersionToStore() { return gReplicateIsNeeded.load(); }

// The callbacks go first, so no new call reaches the parts while they are taken down. The caller
// must see to it that none is still running.
void resetDaemonUpdates() {
  ZENOR::setMasterConfiguredAction(nullptr);
  ZENOR::setPostMigrationAction(nullptr);
  gReplicateIsNeeded.store(false);
  UpdController::setFaultHook(nullptr);
  // The pool pointer is cleared if it still points at this controller; one that somebody else has
  // set since is left in place.
  if (gpUpdCtl == gController.load()) gpUpdCtl = nullptr;
  gController.store(nullptr);
  gCore.store(nullptr);
  // The pointer becomes null before the objects are destroyed, so the accessors give null rather
  // than a dying object.
  delete gParts.exchange(nullptr);
}
