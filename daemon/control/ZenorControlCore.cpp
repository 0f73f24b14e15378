/*
 * Adapts the control class's logic to the daemon's live objects: the core, the engine queue, the
 * engine bridge and the code migration object. Calls look up the global they need when they run,
 * and where that object is absent they return a fallback value or do nothing. Queries and settings
 * go straight through on the calling thread, while engine flag work is packed into a work block by
 * queueEngineWork and run later by gEngineWork. Objects found by handle are either borrowed for a
 * short lookup or held by a counted reference, which must be dropped exactly once. Text and
 * buffers returned by the core or the bridge are copied into standard containers and then freed
 * here.
 */
#include "morvane/control/ZenorControlCore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ControlErrors.h"
#include "IString.h"
#include "ixo_resname.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/classes/StateRecords.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ResBase.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/WorkOwner.h"
#include "morvane/shell/ZENOR_die.h"
#include "morvane/update/CodeMigration.h"
#include "morvane/update/DaemonUpdates.h"
#include "morvane/wexa/CoreWexaHost.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaDiagnosis.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaResets.h"
#include "morvane/wexa/WexaSimulation.h"

namespace {

using namespace control;

// The owner of the class's engine work: runs each item on the engine queue
// thread and drops the reference an item holds on its resource.
class ControlEngineWork : public WorkOwner {
 public:
  void doWork(WorkBlock*) override {}
  // The item's parm.vp carries the reference taken in queueEngineWork, or null for class-wide
  // work. FLIP_DIRTY_BIT uses both the resource and parm2.ms, SET_OPERATIONAL_FLAGS only parm2.ms,
  // and TRIGGER_CLEANUP_FLAG neither.
  bool doWEXAWork(WorkBlock* work, bool) override {
    auto* res = static_cast<ResBase*>(work->parm.vp);
    if (gpWEXAQ != nullptr) {
      switch (work->getReason()) {
        case FLIP_DIRTY_BIT:
          gpWEXAQ->invokeWEXA(WexaArgs<FLIP_DIRTY_BIT>{res, work->parm2.ms}, 0);
          break;
        case SET_OPERATIONAL_FLAGS:
          gpWEXAQ->invokeWEXA(WexaArgs<SET_OPERATIONAL_FLAGS>{work->parm2.ms}, 0);
          break;
        case TRIGGER_CLEANUP_FLAG:
          gpWEXAQ->invokeWEXA(WexaArgs<TRIGGER_CLEANUP_FLAG>{}, 0);
          break;
        default:
          break;  // no other engine work is queued through this owner
      }
    }
    // Stands outside the queue test and the switch so that the reference is dropped even when
    // gpWEXAQ is null or the reason is not handled; moving it into a case would leak the resource
    // on the other paths.
    if (res != nullptr) res->decRef(false);
    return false;
  }
  void doTime(TimeBlock*) override {}
  // The one owner is a static object, so nothing is counted: taking a reference succeeds and
  // dropping one never reports the last.
  bool upRef(bool, bool) override { return true; }
  bool decRef(bool) override { return false; }
  bool isMarkedForDeletion() const override { return false; }
};
ControlEngineWork gEngineWork;

ZENOR* core() { return gpZENOR.load(); }

// Returns a borrowed pointer: the false argument asks for no reference, so callers must not decRef
// it. The cast is unchecked, so T has to fit the objects kept in the list named by which.
template <class T>
T* find(Lists which, const qn_resource_handle& h) {
  ZENOR* z = core();
  return z != nullptr ? static_cast<T*>(z->findRsrcByRH(which, &h, false)) : nullptr;
}

// The group, equivalency or managed resource with this handle (what
// subscriptions name), held by a reference the caller drops; null when
// none has it.
ResBase* holdSubscribable(const qn_resource_handle& h) {
  ZENOR* z = core();
  if (z == nullptr) return nullptr;
  // The lists are tried in this order and the first match wins. Passing true takes the reference
  // that addSubscription and subscriptions drop when they finish.
  for (Lists l : {LISTRG, LISTEQU, LISTMGDRSRC})
    if (ResBase* obj = z->findRsrcByRH(l, &h, true)) return obj;
  return nullptr;
}

// Null both when no bridge is set and when gpWEXA points to some other implementation, so one null
// test covers the two cases.
WexaBridge* bridge() { return dynamic_cast<WexaBridge*>(gpWEXA); }

std::vector<Node*> nodes() {
  std::vector<Node*> out;
  ZENOR* z = core();
  if (z == nullptr) return out;
  // The call with true starts the walk and those with false continue it until null; pseudo nodes
  // are passed over, so they never show up in nodeNames.
  for (ResBase* o = z->enumerate(true, LISTNODE, false); o != nullptr;
       o = z->enumerate(false, LISTNODE, false)) {
    auto* n = static_cast<Node*>(o);
    if (!n->getPseudoNode()) out.push_back(n);
  }
  return out;
}

std::string nameOf(ResBase* obj) {
  std::string out;
  // The name comes in an allocated buffer that belongs to the caller, so it is copied before being
  // freed. A null name gives an empty string.
  if (char* n = obj->getName(false)) {
    out = n;
    std::free(n);
  }
  return out;
}

}  // namespace

// Orders handles by their raw bytes, not by numeric value: on a little-endian host an id of 0x100
// sorts before 0x1, because its first byte is 00 against 01. That is enough for sorting and
// searching, provided both use this same comparison.
bool ZenorControlCore::HandleLess::operator()(const qn_resource_handle& a,
                                              const qn_resource_handle& b) const {
  return std::memcmp(&a, &b, sizeof a) < 0;
}

cmd_allowed_t ZenorControlCore::cmdAllowed() {
  return core() != nullptr ? core()->cmdAllowed() : CMD_TOO_EARLY;
}
bool ZenorControlCore::isMaster() { return core() != nullptr && core()->isMaster(); }
std::uint64_t ZenorControlCore::masterId() { return core() != nullptr ? core()->getMasterID() : 0; }
bool ZenorControlCore::inOperationalQuorum() { return core() != nullptr && core()->isInQuorum(); }
std::uint32_t ZenorControlCore::activeVersion() { return gActiveZENOR_VN.load(); }

void ZenorControlCore::setTimeOut(std::uint32_t v) {
  if (ZENOR* z = core()) z->setTimeOut(v);
}
void ZenorControlCore::setRetryCount(std::uint32_t v) {
  if (ZENOR* z = core()) z->setRetryCount(v);
}
void ZenorControlCore::setResourceRestartTimeOut(std::uint32_t v) {
  if (ZENOR* z = core()) z->setResourceRestartTimeOut(v);
}
void ZenorControlCore::updAutomation(bool on) {
  if (ZENOR* z = core()) z->updAutomation(on);
}
std::uint32_t ZenorControlCore::operationalFlags() {
  return core() != nullptr ? core()->getOperationalFlags() : 0;
}
// Without a core the flags are not stored and the answer is false, the same as when the logic deck
// bits did not change.
bool ZenorControlCore::updOperationalFlags(std::uint32_t flags) {
  ZENOR* z = core();
  return z != nullptr && z->updOperationalFlags(flags, nullptr);
}

bool ZenorControlCore::isNode(const qn_resource_handle& h) { return find<Node>(LISTNODE, h) != nullptr; }

// Replaces the whole exclusion set. With A and B excluded before and handles naming B and C, A is
// released by the first loop, then B and C are passed on as the new set. The release must come
// before setExcludedNodes, since it compares against the list still stored in the core.
void ZenorControlCore::updExcludedNodes(const std::vector<qn_resource_handle>& handles) {
  ZENOR* z = core();
  if (z == nullptr) return;
  HandleLess less;
  std::vector<qn_resource_handle> sorted(handles);
  std::sort(sorted.begin(), sorted.end(), less);
  // Nodes that leave the list are no longer excluded.
  for (const qn_resource_handle& h : z->getExcludedNodes())
    if (!std::binary_search(sorted.begin(), sorted.end(), h, less))
      if (Node* n = find<Node>(LISTNODE, h)) n->setExcluded(false, false);
  std::vector<qn_value_t> values;
  // Each value points into this vector, so it must not be resized or destroyed before RMMakeArray
  // has read the values. It is a copy because the value's handle pointer is not const.
  std::vector<qn_resource_handle> copies(handles);
  std::vector<Node*> found;
  for (qn_resource_handle& h : copies) {
    qn_value_t v{};
    v.rh = &h;
    values.push_back(v);
    // A handle that matches no node stays in the array given to setExcludedNodes but is left out
    // of the node list given to updExcludedNodes.
    if (Node* n = find<Node>(LISTNODE, h)) found.push_back(n);
  }
  qn_array_t* array =
      RMMakeArray(QN_RSRC_HANDLE_PTR_ARRAY, values.data(), static_cast<std::uint32_t>(values.size()));
  z->setExcludedNodes(array);
  std::free(array);
  z->updExcludedNodes(std::move(found));
  z->markNodeExcluded();
}

cu_error_t* ZenorControlCore::validatePublisherList(const char* names, std::string* normalised) {
  ZENOR* z = core();
  if (z == nullptr) return nullptr;
  char* list = nullptr;
  cu_error_t* e = z->validatePublisherList(names, &list, true);
  // When the check succeeds without producing a list, the names are kept as they were given. On an
  // error normalised is not written.
  if (e == nullptr) *normalised = list != nullptr ? list : names;
  std::free(list);
  return e;
}

void ZenorControlCore::updEnablePublishers(const char* names) {
  if (ZENOR* z = core()) {
    z->updEnablePublishers(names);
    z->setEnablePublishers(names);
  }
}

bool ZenorControlCore::isManagedResource(const qn_resource_handle& h) {
  return find<ResBase>(LISTMGDRSRC, h) != nullptr;
}

void ZenorControlCore::setResourceRow(const qn_resource_handle& h, const StateReplication* row) {
  ZENOR* z = core();
  if (z == nullptr) return;
  // The reference keeps the resource alive while its row is set; an unknown handle is ignored.
  if (ResBase* res = z->findRsrcByRH(LISTMGDRSRC, &h, true)) {
    res->setSrData(row);
    res->decRef(false);
  }
}

void ZenorControlCore::wipeSRData() {
  if (ZENOR* z = core()) z->wipeSRData();
}

void ZenorControlCore::cleanupListCommitted(const std::vector<StateReplication>& rows) {
  cleanupList().commit(rows);
}

std::string ZenorControlCore::clusterName() { return gMyClusterName; }

std::vector<std::string> ZenorControlCore::nodeNames() {
  std::vector<std::string> out;
  for (Node* n : nodes()) out.push_back(nameOf(n));
  return out;
}

bool ZenorControlCore::nodeExists(const std::string& name) {
  ZENOR* z = core();
  return z != nullptr && z->findRsrcByName(LISTNODE, name.c_str(), nullptr) != nullptr;
}

std::vector<std::uint32_t> ZenorControlCore::exclusionComplete() {
  ZENOR* z = core();
  return z != nullptr ? z->getExclusionComplete() : std::vector<std::uint32_t>{};
}

// False covers three cases: no core, no node of that name, and a refused change.
bool ZenorControlCore::excludeNode(const std::string& name) {
  ZENOR* z = core();
  if (z == nullptr) return false;
  auto* node = static_cast<Node*>(z->findRsrcByName(LISTNODE, name.c_str(), nullptr));
  return node != nullptr && z->TarnUpd(CHG_DELETE, node);
}

bool ZenorControlCore::engineRunning() {
  // The queue thread runs on the master once mastership started it.
  return engineOnMaster() && dynamic_cast<WexaQueue*>(gpWEXAQ) != nullptr && bridge() != nullptr;
}

// Moves one reference along with the work: it is taken by the lookup, handed to the block through
// parm.vp, and dropped by doWEXAWork after the item has run. Each early return after the lookup
// must therefore drop it here. A null object means class-wide work, whereas a handle that finds no
// managed resource queues nothing.
void ZenorControlCore::queueEngineWork(int selector, const qn_resource_handle* object, std::uint32_t value) {
  if (gpUpdCtl == nullptr || gpWEXAQ == nullptr) return;
  ResBase* res = nullptr;
  if (object != nullptr) {
    ZENOR* z = core();
    res = z != nullptr ? z->findRsrcByRH(LISTMGDRSRC, object, true) : nullptr;
    if (res == nullptr) return;
  }
  WorkBlock* w = gpUpdCtl->newResWork(&gEngineWork, selector);
  if (w == nullptr) {
    if (res != nullptr) res->decRef(false);
    return;
  }
  w->parm.vp = res;
  w->parm2.ms = value;
  // Tested before enqueue, while this method still owns both the block and the reference and can
  // give them back.
  if (!gpWEXAQ->enabled()) {
    // Not queued: the item would go back to its pool with the reference.
    gpUpdCtl->deleteResWork(w);
    if (res != nullptr) res->decRef(false);
    return;
  }
  gpWEXAQ->enqueue(w, false);
}

void ZenorControlCore::activateEngine(std::uint32_t state) {
  if (auto* q = dynamic_cast<WexaQueue*>(gpWEXAQ)) q->activate(state);
}

// Without a migration object the built-in version is reported, while the two compatibility checks
// below answer false.
std::uint32_t ZenorControlCore::installedVersion() {
  CodeMigration* m = daemonCodeMigration();
  return m != nullptr ? m->getZENORInstallVersionNum() : CodeMigration::kBuiltInVersion;
}
bool ZenorControlCore::isCompatible(std::uint32_t v) {
  CodeMigration* m = daemonCodeMigration();
  return m != nullptr && m->isCompatible(v);
}
bool ZenorControlCore::isMOXACompatible(std::uint32_t v) {
  CodeMigration* m = daemonCodeMigration();
  return m != nullptr && m->isMOXACompatible(v);
}
int ZenorControlCore::memberCount() { return Node::getProviderCt(); }
int ZenorControlCore::totalNodeCount() { return core() != nullptr ? core()->getTotalNodeCnt() : 0; }
void ZenorControlCore::setMigrationTimeOut(std::uint32_t s) {
  if (CodeMigration* m = daemonCodeMigration()) m->setTimeOutValue(s);
}
cu_error_t* ZenorControlCore::completeMigration(int force, std::uint32_t version) {
  CodeMigration* m = daemonCodeMigration();
  if (m == nullptr) return pkgError(kErrControl, kRowNoReplication, __func__, __LINE__, __FILE__, "");
  // An empty text means success. Otherwise the reason goes only to the trace, and the caller gets
  // a packaged error naming the action.
  const std::string why = m->completeMigration(force, version);
  if (why.empty()) return nullptr;
  tarnTrace(1, "CompleteMigration: %s", why.c_str());
  return pkgError(kErrControl, kRowActionInput, __func__, __LINE__, __FILE__, "", "CompleteMigration");
}

bool ZenorControlCore::diagnoseObject(const qn_resource_handle& h, std::string* text) {
  WexaBridge* b = bridge();
  ResBase* obj = nullptr;
  // Stops at the first list that has the handle; obj is null after the loop only if none did. In
  // that case text is left untouched.
  for (Lists l : {LISTMGDRSRC, LISTRG, LISTNODE, LISTEQU})
    if ((obj = find<ResBase>(l, h)) != nullptr) break;
  if (obj == nullptr) return false;
  if (b == nullptr) return false;
  char* d = WexaDiagnosis(*b).getDiagnostics(obj, DIAG_ALL);
  *text = d != nullptr ? d : "";
  std::free(d);
  return true;
}

std::string ZenorControlCore::diagnoseName(const char* name) {
  WexaBridge* b = bridge();
  if (b == nullptr) return {};
  // The whole engine name, however long: the diagnosis itself refuses one
  // longer than it takes, which a name cut to fit would hide.
  std::vector<char> engineName(WexaDiagnosis::kMaxName + 1);
  // A nonzero result is taken to mean that the buffer was too small, so its size is doubled, from
  // n to 2n to 4n, and the name translated again. A null name skips the loop and is passed on as
  // null.
  while (name != nullptr && ixo_translate_zenor_resname(name, engineName.data(), engineName.size()) != 0)
    engineName.resize(engineName.size() * 2);
  char* d =
      WexaDiagnosis(*b).getDiagnostics(name != nullptr ? engineName.data() : nullptr, DIAG_ALL, nullptr);
  std::string out = d != nullptr ? d : "";
  std::free(d);
  return out;
}

bool ZenorControlCore::logicDeckLoaded() { return core() != nullptr && core()->getLogicDeckLoaded(); }

bool ZenorControlCore::executeWorkitem(const std::uint8_t* buffer, std::size_t length,
                                       std::vector<std::uint8_t>* output) {
  WexaBridge* b = bridge();
  if (b == nullptr) return false;
  char* out = nullptr;
  unsigned outLength = 0;
  const WEXA_RC rc = b->executeWorkitem(buffer, static_cast<long>(length), nullptr, &out, &outLength);
  // Output is copied by its length, as it may hold zero bytes, and is handed over even when the
  // return code is not RC_OK. If the engine gives none, the caller's vector keeps its contents.
  if (out != nullptr) {
    output->assign(reinterpret_cast<const std::uint8_t*>(out),
                   reinterpret_cast<const std::uint8_t*>(out) + outLength);
    std::free(out);
  }
  return rc == RC_OK;
}

bool ZenorControlCore::simulate(std::list<SimulationEntry>* entries) {
  WexaBridge* b = bridge();
  return b != nullptr && WexaSimulation(*b).startSimulation(entries, false) == RC_OK;
}

// Runs the core's publisher check with its last argument false, and discards the normalised list
// because only the verdict matters here.
cu_error_t* ZenorControlCore::validateConsumer(const char* consumer) {
  ZENOR* z = core();
  if (z == nullptr) return nullptr;
  char* list = nullptr;
  cu_error_t* e = z->validatePublisherList(consumer, &list, false);
  std::free(list);
  return e;
}

bool ZenorControlCore::addSubscription(const qn_resource_handle& h, const Subscription& s) {
  ResBase* obj = holdSubscribable(h);
  if (obj == nullptr) return false;
  obj->addSubscription(s.consumer.c_str(), s.family, s.filter);
  obj->decRef(false);
  return true;
}

bool ZenorControlCore::subscriptions(const qn_resource_handle& h, std::vector<Subscription>* out) {
  ResBase* obj = holdSubscribable(h);
  if (obj == nullptr) return false;
  // Cleared only once the object is found, so a failed lookup leaves the caller's vector as it
  // was.
  out->clear();
  // The length is bounded by kConsumerLength because a consumer name that fills its field may have
  // no terminating zero.
  for (const subscription& e : obj->getSubscriptions())
    out->push_back(
        {std::string(e.Consumer, strnlen(e.Consumer, kConsumerLength)), e.EventFamily, e.EventFilter});
  obj->decRef(false);
  return true;
}

// The line and file passed on are those of this wrapper, so only the code tells one caller from
// another.
void ZenorControlCore::die(int code) { ZENOR_die(code, __LINE__, __FILE__, nullptr); }
