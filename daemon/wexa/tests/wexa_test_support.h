// Shared pieces of the bridge's tests: a host that records what the bridge
// tells the daemon, an owner whose engine work a test scripts, and a bridge
// that counts and steers the engine's own steps.
#pragma once

#include <atomic>
#include <functional>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morvane/objects/ObjectCore.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkOwner.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaHost.h"

namespace wexa_test {

// A table row's description as a test name (letters and digits kept).
std::string caseName(const char* what);

class RecordingHost : public WexaHost {
 public:
  std::string clusterName() override { return cluster; }
  std::uint32_t operationalFlags() override { return flags; }
  bool codeEnabled(std::uint32_t version) override { return version <= activeCode; }
  const ResBase* defaultGroup() override { return nullptr; }
  std::string logicDeckPath() override { return deckPath; }
  void setLogicDeckLoaded() override { deckLoaded = true; }
  std::uint32_t actionTimeOut() override { return timeOut; }
  std::uint32_t actionRetryCount() override { return retryCount; }
  void reportQueueState(unsigned state) override { lastState = state; }
  void log(const char* line) override;
  void auditlog(const char* line) override;
  void badEngineAnswer(const char* detail) override;
  void systemLog(int entry) override;
  void fatalStop(int code, const char* text) override;
  void setClusterState(std::uint32_t state) override { clusterStates.push_back(state); }
  void nodeIsEmpty(Node* node, bool excluded, long mode) override {
    emptyNodes.push_back(EmptyNode{node, excluded, mode});
  }
  void clusterIsEmpty(unsigned long mode) override { emptyClusters.push_back(mode); }

  // Lines so far that begin with `prefix`.
  int count(const std::string& prefix);
  std::vector<std::string> audits();
  std::vector<std::string> badAnswers();
  std::vector<int> fatalCodes();
  std::vector<int> systemLogEntries();

  std::string cluster = "alpha-domain";
  std::uint32_t flags = 0x1F98;
  std::uint32_t activeCode = 0x3010000;
  std::string deckPath = "/nonexistent/deck";
  std::atomic<bool> deckLoaded{false};
  // The control class's TimeOut and RetryCount (0: not set).
  std::atomic<std::uint32_t> timeOut{0};
  std::atomic<std::uint32_t> retryCount{0};
  std::atomic<unsigned> lastState{0};
  // What the engine's observations told the daemon (the engine queue
  // thread's, read once it is idle).
  struct EmptyNode {
    Node* node;
    bool excluded;
    long mode;
  };
  std::vector<std::uint32_t> clusterStates;
  std::vector<EmptyNode> emptyNodes;
  std::vector<unsigned long> emptyClusters;

 private:
  std::mutex m_;
  std::vector<std::string> lines_, audits_, bad_;
  std::vector<int> fatal_, syslog_;
};

// An automation-object owner whose engine work is a test's function.
class ScriptedOwner : public WorkOwner {
 public:
  explicit ScriptedOwner(std::function<void(WorkBlock*)> work = nullptr,
                         std::atomic<int>* destroyed = nullptr)
      : work_(std::move(work)), destroyed_(destroyed) {}
  ~ScriptedOwner() override {
    if (destroyed_ != nullptr) destroyed_->fetch_add(1);
  }
  void doWork(WorkBlock*) override {}
  bool doWEXAWork(WorkBlock* w, bool) override {
    if (work_) work_(w);
    ran.fetch_add(1);
    return false;
  }
  void doTime(TimeBlock*) override {}
  bool upRef(bool, bool) override {
    refs.fetch_add(1);
    return true;
  }
  bool decRef(bool) override {
    refs.fetch_sub(1);
    return false;
  }
  bool isMarkedForDeletion() const override { return false; }

  std::atomic<int> ran{0};
  std::atomic<int> refs{0};

 private:
  std::function<void(WorkBlock*)> work_;
  std::atomic<int>* destroyed_;
};

// Counts the engine's ends of work items and the objects made per push, and
// answers the scripted end codes and redo requests.
class CountingBridge : public WexaBridge {
 public:
  using WexaBridge::WexaBridge;
  std::atomic<int> ends{0};
  std::vector<int> endAnswers;  // consumed front first; 0 once empty
  int redos = 0;                // redo requests still to give
  std::vector<std::string> made;

 protected:
  int endWorkitem(char** output) override;
  bool getActions(ActionList* actions) override;
  void makeResource(ResBase* obj, const NodeMask& mask, const std::string& name) override;
};

// A core object that knows only managed resources by handle (what the
// object model's lookups by handle need), installed for its lifetime.
class HandleCore : public ObjectCore {
 public:
  HandleCore() { setObjectCore(this); }
  ~HandleCore() override { clearObjectCore(this); }
  HandleCore(const HandleCore&) = delete;
  HandleCore& operator=(const HandleCore&) = delete;
  void add(ResBase* obj, Lists list = LISTMGDRSRC) { known_.emplace_back(obj, list); }

  // Managed resources by handle; with `lists`, also the objects added for
  // other lists. `lockRes` takes a reference, as the core object does.
  ResBase* findRsrcByRH(Lists which, const qn_resource_handle* h, bool lockRes) override {
    if (h == nullptr) return nullptr;
    for (auto& [o, list] : known_) {
      if (list != which || cu_rsrcs_are_same(ResBase::getRsrcHndl(o), h) == 0) continue;
      if (lockRes && !o->upRef(false, true)) return nullptr;
      return o;
    }
    return nullptr;
  }
  ClassInfo* findClassByName(const char*) override { return nullptr; }
  void enqueue(Lists, ResBase*) override {}
  void removeThis(Lists, ResBase*) override {}
  ResBase* getFirst(Lists, bool) override { return nullptr; }
  ResBase* getNext(Lists, bool) override { return nullptr; }
  Node* findNodeByID(const std::uint64_t*) override { return nullptr; }
  ClassInfo* getClsInfo(std::uint16_t) override { return nullptr; }
  bool delRes(Resource*) override { return false; }
  RG* getDefaultRG() const override { return nullptr; }
  std::uint32_t getMyNodeNum() const override { return 1; }
  std::uint32_t getMasterNodeNum() const override { return 1; }
  bool isMaster() const override { return true; }
  void setMasterID(std::uint64_t) override {}
  void setMasterName(const char*) override {}
  void setMyNodeName(const char*) override {}
  Node* getSelf() const override { return nullptr; }
  void setSelf(Node*) override {}
  void nodeJoin() override {}
  void nodeLeave(const struct timespec*) override {}
  bool getHasOpUsabilityState() const override { return false; }
  bool getLogicDeckLoaded() override { return true; }
  void statusChanged() override {}
  void sendingRequestLock() override {}
  void sendingRequestUnlock() override {}
  void clearMoveInProgress(ResBase*) override {}
  qn_resource_handle newRelationshipHandle() override { return qn_resource_handle{}; }
  cu_error_t* verifyRelObj(const qn_resource_handle*, const qn_array_t*, std::uint32_t, std::uint32_t,
                           const char*, ResBasePtrList*, Resource*&, ManagedRelationship*, bool,
                           VerifyMode) override {
    return nullptr;
  }
  cu_error_t* createRelObj(const qn_resource_handle*, const qn_resource_handle*, std::uint32_t, std::uint32_t,
                           const char*, const ResBasePtrList*, Resource*, ManagedRelationship**,
                           bool) override {
    return nullptr;
  }

 private:
  std::vector<std::pair<ResBase*, Lists>> known_;
};

// A call of the selector given with every argument zero or null.
template <std::size_t... I>
WexaCall zeroCall(wexa_calls_t selector, std::index_sequence<I...>) {
  WexaCall call;
  ((void)(static_cast<std::size_t>(selector) == I && (call.emplace<I>(), true)), ...);
  return call;
}
inline WexaCall zeroCall(wexa_calls_t selector) {
  return zeroCall(selector, std::make_index_sequence<static_cast<std::size_t>(kWexaSelectorCount)>{});
}

}  // namespace wexa_test
