/*
 * Plays a list of state changes and requests through the live engine to learn which orders it
 * would give, then puts the engine back from a snapshot. startSimulation holds the engine lock
 * throughout, turns the caller's entries into a heap ordered by step, saves the engine and repeats
 * passes. A pass injects the entries of the lowest step in one workitem, then drains the agent
 * queue; orders found there are recorded as results and fed back as their own outcome at the same
 * step. When no input or new order is left, or the pass limit is reached, endRun restores the
 * snapshot.
 */
#include "morvane/wexa/WexaSimulation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "IFile.h"
#include "IString.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ResBase.h"
#include "morvane/wexa/WexaBridge.h"
#include "qn/root_path.h"
#include "qn/thread_annotations.h"
#include "tarn/tn_constants.h"
#include "wexae_callbacks.h"

// 0 means no run, 1 that another pass has work, 2 that the last drain found no order, and 3 that
// endRun has started restoring. It is static, so all instances share one run state, and
// startSimulation sets it back to 0 after 3.
std::atomic<unsigned> WexaSimulation::simulationMode{0};

namespace {

// Heap order: the entry with the smallest step on top.
bool laterStep(const auto& a, const auto& b) { return a.step > b.step; }

std::string engineNameOf(ResBase* obj) {
  IString name;
  ZENOR_WEXA::getName2(obj, name, nullptr, false, false, false);
  return name.c_str();
}

ResBase* coreLookup(const std::string& cls, const std::string& name, const std::string& node) {
  ZENOR* core = gpZENOR.load();
  if (core == nullptr) return nullptr;
  if (cls == "Quor.PeerNode") return core->findRsrcByName(LISTNODE, name.c_str(), nullptr);
  if (cls == "Quor.ResourceGroup") return core->findRsrcByName(LISTRG, name.c_str(), nullptr);
  // An empty node or "-" means the resource is looked up by name alone.
  const bool onNode = !node.empty() && node != "-";
  return core->findRsrcByName(LISTMGDRSRC, name.c_str(), onNode ? node.c_str() : nullptr);
}

// The snapshot file, created for this user only and never through a link.
IFile* openSnapshot(const std::string& path, bool write) {
  const std::string real = qn::rootPath(path);
  if (real.empty()) return nullptr;
  // The mode 0600 counts when the file is created; O_TRUNC empties an existing one, so no older
  // snapshot remains behind a shorter new one.
  const int fd = write ? ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                       : ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, write ? "wb" : "rb");
  if (stream == nullptr) {
    ::close(fd);
    // fdopen takes over the descriptor on success alone, so on this path it had to be closed by
    // hand.
    return nullptr;
  }
  auto* file = new IFile();
  file->setFile(stream);
  return file;
}

void closeSnapshot(IFile* file) {
  if (file == nullptr) return;
  // Fetched before IFile::fclose, which unbinds it; afterwards the stream could no longer be
  // reached and would leak.
  std::FILE* stream = file->getFile();
  IFile::fclose(file);  // flushes and unbinds; the stream stays ours
  delete file;
  if (stream != nullptr) std::fclose(stream);
}

// The engine lock for the whole run.
class RunLock {
 public:
  // The lock may not be obtained, so check rc() before touching the engine. The release depends on
  // that result, which the static thread analysis cannot follow; it is switched off here for that
  // reason.
  explicit RunLock(Ixo_Lock* lock) QN_NO_THREAD_SAFETY_ANALYSIS
      : lock_(lock),
        rc_(IxoLockObtain(lock, Ixo_Lock::kModeDirect)) {}
  ~RunLock() QN_NO_THREAD_SAFETY_ANALYSIS {
    if (rc_ == 0) IxoLockRelease(lock_);
  }
  // A copy would release the same lock a second time.
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  int rc() const { return rc_; }

 private:
  Ixo_Lock* lock_;
  int rc_;
};

// The engine's ways out of the daemon (publishing, engine-made requests)
// stay shut for the run; trace goes on.
class QuietCallbacks {
 public:
  // Must outlive the restore as well as the passes, because the destructor opens the callbacks
  // again.
  QuietCallbacks() : saved_(IXOgetDaemonCallbacks()) {
    Ixo_DaemonCallbacks quiet = saved_;
    quiet.publish_events = nullptr;
    quiet.notify_new_request = nullptr;
    IXOregisterDaemonCallbacks(&quiet);
  }
  ~QuietCallbacks() { IXOregisterDaemonCallbacks(&saved_); }
  QuietCallbacks(const QuietCallbacks&) = delete;
  QuietCallbacks& operator=(const QuietCallbacks&) = delete;

 private:
  Ixo_DaemonCallbacks saved_;
};

}  // namespace

WexaSimulation::WexaSimulation(WexaBridge& bridge) : findObject(coreLookup), bridge_(bridge) {}

// The heap functions need the same comparison in pushInput and popInput. Entries of equal step
// come out in no fixed order.
void WexaSimulation::pushInput(Entry e) {
  input_.push_back(std::move(e));
  std::push_heap(input_.begin(), input_.end(), laterStep<Entry, Entry>);
}

// The input must not be empty. pop_heap moves the smallest step to the back, from where it is
// taken.
WexaSimulation::Entry WexaSimulation::popInput() {
  std::pop_heap(input_.begin(), input_.end(), laterStep<Entry, Entry>);
  Entry e = std::move(input_.back());
  input_.pop_back();
  return e;
}

// Records an order as a result and, with feedBack, plays its outcome: one entry with the resulting
// state and one with action 8, which writes status/automation. Both carry the current step, so the
// next pass stays on this step until no more orders come.
void WexaSimulation::generateSimOrder(const std::string& name, std::uint32_t action, bool feedBack) {
  output_.push_back(Entry{name, step_, action, {}});
  if (!feedBack) return;
  pushInput(Entry{name, step_, action, {}});
  pushInput(Entry{name, step_, 8, {}});
}

bool WexaSimulation::drainOrders() {
  AgentQueue* queue = IXOgetAgentQueue(bridge_.engine(), WexaBridge::kAgentName);
  bool took = false;
  // Orders for other roles are taken off the queue and deleted too, but they are not recorded and
  // do not keep the run going.
  while (AgentQueueHasMoreOrders(queue) != 0) {
    AgentOrder* order = AgentQueueDequeue(queue);
    if (order == nullptr) break;
    const char* role = getOrderRole(order);
    if (role != nullptr && std::strcmp(role, "ClusterManager") == 0) {
      took = true;
      const unsigned id = getOrderId(order);
      Ixo_Int failed = 0;
      find_inAgentOrder(order, "flag/failed", &failed, nullptr);
      // Order id 1 comes back as online (6), ids 2 and 4 as offline (7). Other ids give 0, which
      // is recorded but changes no state when injected. A set flag/failed turns any of these into
      // 5, failed offline.
      std::uint32_t code = id == 1 ? 6 : (id == 2 || id == 4) ? 7 : 0;
      if (failed == 1) code = 5;
      // Copied, because the name has to last beyond delete_AgentOrder.
      std::string name = getOrderName(order) != nullptr ? getOrderName(order) : "";
      IxoResource* r = IXOfindResource(bridge_.engine(), name.c_str());
      if (ResBase* obj = r != nullptr
                             ? WexaBridge::resolveConfigPointer(IXOResourceGetVarStr(r, "config/pointer"))
                             : nullptr;
          obj != nullptr) {
        const std::string objName = engineNameOf(obj);
        if (!objName.empty()) name = objName;
      }
      bridge_.log("Simulation order recorded", name.c_str());
      generateSimOrder(name, code, true);
    }
    delete_AgentOrder(order);
  }
  const unsigned mode = simulationMode.load();
  // Modes 0 and 3 are left alone, so that a drain cannot revive a run that has ended.
  if (mode != 0 && mode != 3) simulationMode.store(took ? 1 : 2);
  return took;
}

// Turns one entry into an engine change: 1 and 2 enter an online or offline request, 5 to 7 report
// a state and 8 sets the automation status. It must run between the start and end of the workitem
// in nextSimulationStep.
void WexaSimulation::inject(const Entry& e) {
  Ixo_WEXAE* engine = bridge_.engine();
  bridge_.log("nextSimulationStep: Inject simulation order ", static_cast<long>(e.action));
  bridge_.log("nextSimulationStep: for ", e.name.c_str());
  IxoResource* r = IXOfindResource(engine, e.name.c_str());
  ResBase* obj =
      r != nullptr ? WexaBridge::resolveConfigPointer(IXOResourceGetVarStr(r, "config/pointer")) : nullptr;
  if (obj == nullptr) return;
  if (e.action == 1 || e.action == 2) {
    enterRequest(e, e.action == 1 ? 8 : 4);
    return;
  }
  if (e.action == 3 || e.action == 4) {
    // Moves and locks need the object model's request bookkeeping, which
    // a run must not touch; they are not simulated.
    bridge_.log("nextSimulationStep: move and lock requests are not simulated", e.name.c_str());
    return;
  }
  // Requests on a group have been dealt with above; the remaining actions report a resource's or
  // node's own state and are not applied to groups.
  if (obj->getKind() == RESGROUP) return;
  if (e.action == 8) {
    IXOResourceSetVar(r, "status/automation", 16, "Simulated order");
    return;
  }
  if (e.action < 5 || e.action > 7) return;
  if (obj->getKind() == NODE) {
    // Nodes know two states here, so failed offline (5) and offline (7) both become NODE_DOWN.
    bridge_.reportState(static_cast<Node*>(obj), e.action == 6 ? NODE_UP : NODE_DOWN);
    return;
  }
  static constexpr unsigned kStates[] = {TARN_OPSTATE_FAILED_OFFLINE, TARN_OPSTATE_ONLINE,
                                         TARN_OPSTATE_OFFLINE};
  // The range check above keeps the index between 0 and 2: action 5 picks failed offline, 6 online
  // and 7 offline.
  bridge_.reportState(obj, kStates[e.action - 5]);
}

void WexaSimulation::enterRequest(const Entry& e, Ixo_Int value) {
  // The engine request an operator's online (8) or offline (4) request of
  // priority 0 becomes, with the source's own bit.
  static constexpr struct {
    const char* name;
    Ixo_Int bit;
  } kSources[] = {{"ExtSched", 0x2000}, {"Automation", 0x4000}, {"Operator", 0x8000}};
  // Same rule as enginePriorityWord at priority 0: "operator" gives 0x1728000 with the source
  // "Operator", and an unlisted source keeps this word and UNKNOWN.
  Ixo_Int word = 0x1720000;
  const char* source = "UNKNOWN";
  for (const auto& s : kSources) {
    if (strcasecmp(e.source.c_str(), s.name) == 0) {
      word += s.bit;
      source = s.name;
    }
  }
  Ixo_WEXAE* engine = bridge_.engine();
  // The request is placed on whatever is selected, so the selection is cut down to this one
  // resource first.
  IXOinsClearResourceSelection(engine);
  const char* names[] = {e.name.c_str()};
  const Ixo_String_Array_Structure selection{1, names};
  IXOinsAddByName(engine, &selection);
  const int rc = IXOinsAddRequest(engine, "desiredStatus", source, "Request Online", value, word, 0x40000100,
                                  0, 0, nullptr);
  if (rc != 0) bridge_.log("nextSimulationStep: Add_Request failed - rc", static_cast<long>(rc));
}

// Runs one pass, or ends the run when there is nothing left to do. With entries at steps 1 and 3,
// step 1 repeats while its orders feed back; once a drain finds none, the front of the heap is 3
// and the run jumps there without a pass for step 2.
void WexaSimulation::nextSimulationStep() {
  step_ = input_.empty() ? maxStep_ + 1 : input_.front().step;
  // Waiting input outweighs the 2 left by a drain without orders, or entries at later steps would
  // be lost.
  if (!input_.empty()) simulationMode.store(1);
  bridge_.log("next simulation step, maxStep: ", static_cast<long>(maxStep_));
  bridge_.log("next simulation step, actStep: ", static_cast<long>(step_));
  if (step_ < maxStep_) simulationMode.store(1);
  // The first pass gets through even with no input, because startSimulation has just set the mode
  // to 1; it shows what the engine orders by itself.
  if (simulationMode.load() != 1) {
    endRun();
    return;
  }
  Ixo_WEXAE* engine = bridge_.engine();
  IXOinsStartWorkitem(engine);
  while (!input_.empty() && input_.front().step <= step_) {
    Entry e = popInput();
    bridge_.log("simulation order step ", static_cast<long>(e.step));
    if (e.step < step_) continue;
    bridge_.log("simulation order resource", e.name.c_str());
    bridge_.log("simulation order action", static_cast<long>(e.action));
    IxoResource* r = IXOfindResource(engine, e.name.c_str());
    // One entry that can no longer be resolved ends the whole run: the input is dropped, the open
    // workitem is closed and the engine goes back to the snapshot. Orders recorded so far are
    // still returned.
    if (r == nullptr ||
        WexaBridge::resolveConfigPointer(IXOResourceGetVarStr(r, "config/pointer")) == nullptr) {
      bridge_.log("nextSimulationStep: Unable to find resource");
      input_.clear();
      step_ = maxStep_ + 1;
      IXOinsEndWorkitem(engine, nullptr, nullptr);
      endRun();
      return;
    }
    inject(e);
  }
  IXOinsEndWorkitem(engine, nullptr, nullptr);
}

void WexaSimulation::endRun() {
  Ixo_WEXAE* engine = bridge_.engine();
  bridge_.log("ending simulation at step: ", static_cast<long>(step_));
  // Set before the restore, so that the caller skips the drain and leaves its loop afterwards.
  simulationMode.store(3);
  bridge_.log("prepare reload old configuration, ", static_cast<long>(IXOgetConfigPointerValue(engine)));
  IFile* file = openSnapshot(snapshotPath, false);
  // The three calls share one open file, which is closed after the last of them.
  IXOsimulationInitLoad(engine, file, nullptr, nullptr, nullptr, nullptr, nullptr);
  IXOsimulationLoad(engine, file);
  // The verified snapshot becomes the live model as a whole: nothing is
  // deleted first and no pass runs over it afterwards.
  const int rc = IXOsimulationRestore(engine, file);
  closeSnapshot(file);
  // What the bridge noted as pushed during the run need not match the restored engine, so it has
  // to start afresh.
  bridge_.forgetPushedResources();
  if (rc > IXO_RC_NOTHING) bridge_.log("Simulation restore failed - rc", static_cast<long>(rc));
  bridge_.log("reload old configuration IV");
  // This data is saved apart from the snapshot, so it is put back separately once the model is in
  // place.
  IXOrestoreBindLoopProtectionData(engine, &loopProtection_);
  IXOsimulationPersistencyCompletion(engine);
}

// Runs a simulation from start to finish on the calling thread. On success the caller's entries
// are replaced by the orders the engine gave, not by the inputs fed in; on an error return the
// list is as it was.
WEXA_RC WexaSimulation::startSimulation(std::list<SimulationEntry>* entries, bool /*noEval*/) {
  if (bridge_.engine() == nullptr || bridge_.engineLock() == nullptr) {
    bridge_.setRc(RC_OH_NO, "__LINE__", "StartSimulation: MY_WEXAE pointer not set");
    bridge_.log("StartSimulation", ": MY_WEXAE pointer not set");
    return RC_OH_NO;
  }
  // Held until return, so the snapshot, the passes and the restore form one stretch under the
  // engine lock.
  RunLock lock(bridge_.engineLock());
  if (lock.rc() != 0) {
    bridge_.log("StartSimulation: Unable to obtain WEXAE lock - rc", static_cast<long>(lock.rc()));
    bridge_.setRc(RC_NOGO, "15572", "StartSimulation:  Unable to obtain WEXAE lock");
    return RC_NOGO;
  }
  Ixo_WEXAE* engine = bridge_.engine();
  bridge_.Sync_Config();
  step_ = maxStep_ = 0;
  input_.clear();
  output_.clear();
  passes_ = 0;
  limitReached_ = false;

  // The caller's list changes only once the run has gone ahead; entries
  // that name no object are dropped then.
  std::string lastNode;
  for (const SimulationEntry& in : *entries) {
    const std::string name = in.name != nullptr ? in.name : "";
    const std::size_t first = name.find(':'), last = name.rfind(':');
    if (first == std::string::npos) continue;
    // Takes the part between the first and last colon, or all after a single one: "A:web" and
    // "A:web:n1" both give "web". The node for the lookup comes from nodeName, not from the third
    // part.
    const std::string resName =
        first == last ? name.substr(first + 1) : name.substr(first + 1, last - first - 1);
    // A node name carries over to the following entries that bring none of their own.
    if (in.nodeName != nullptr && in.nodeName[0] != '\0') lastNode = in.nodeName;
    const std::string cls = name.substr(0, first);
    bridge_.log("StartSimulation: Resource ", name.c_str());
    bridge_.log("StartSimulation: look up res", resName.c_str());
    bridge_.log("StartSimulation: look up on node", lastNode.c_str());
    ResBase* obj = findObject ? findObject(cls, resName, lastNode) : nullptr;
    if (obj == nullptr) continue;
    // Entries that resolve to no object do not count, so they cannot stretch the run to a step
    // without input.
    maxStep_ = std::max(maxStep_, in.stepnumber);
    pushInput(Entry{engineNameOf(obj), in.stepnumber, in.action, in.source != nullptr ? in.source : ""});
  }

  bridge_.log("Simulation starting: save snapshot");
  // The texts are held as plain pointers from the C heap, so they are freed before clear, which
  // would drop the pointers alone.
  for (char* t : loopProtection_) std::free(t);
  loopProtection_.clear();
  IXOsaveBindLoopProtectionData(engine, &loopProtection_);
  IXOsimulationPersistencyCompletion(engine);
  IFile* file = openSnapshot(snapshotPath, true);
  const int snap = IXOsimulationRecordSnapshot(engine, file);
  // Closed before the run starts, so that the buffered bytes are flushed and endRun can open the
  // file for reading.
  closeSnapshot(file);
  if (snap > IXO_RC_NOTHING) {
    // No verified copy to come back to: nothing is fed in, and the engine is
    // given back as it was.
    IXOsimulationPersistencyCompletion(engine);
    for (char* t : loopProtection_) std::free(t);
    loopProtection_.clear();
    input_.clear();
    bridge_.log("StartSimulation: Unable to save the engine state - rc", static_cast<long>(snap));
    bridge_.setRc(RC_NOGO, "15580", "StartSimulation: Unable to save the engine state");
    return RC_NOGO;
  }
  bridge_.log("Simulation started; max Stepnumber ", static_cast<long>(maxStep_));

  {
    // Its block reaches past endRun, so nothing goes out of the daemon during the restore either.
    QuietCallbacks quiet;
    simulationMode.store(1);
    while (simulationMode.load() != 0) {
      // Orders fed back can bring new orders at the same step without end; this limit breaks such
      // a cycle. The engine is restored here because no further pass will do it.
      if (passes_ >= maxPasses) {
        bridge_.log("Simulation pass limit reached");
        limitReached_ = true;
        endRun();
        simulationMode.store(0);
        break;
      }
      ++passes_;
      const std::size_t before = output_.size();
      nextSimulationStep();
      // After the restore the queue holds what it held before the run: it
      // is the live daemon's, not the run's.
      if (simulationMode.load() != 3) drainOrders();
      bridge_.log("Number of orders retrieved: ", static_cast<long>(output_.size() - before));
      // endRun has restored the engine by now, so the loop can stop.
      if (simulationMode.load() == 3) simulationMode.store(0);
    }
  }
  for (char* t : loopProtection_) std::free(t);
  loopProtection_.clear();
  bridge_.log("Simulation ended, generated orders: ", static_cast<long>(output_.size()));

  entries->clear();
  for (const Entry& o : output_) entries->emplace_back(o.name.c_str(), o.step, o.action);
  output_.clear();
  return RC_OK;
}
