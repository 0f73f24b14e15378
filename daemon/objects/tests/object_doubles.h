// Doubles for the object tests: the core the objects reach the daemon
// through, recording what they hand it; an engine queue with scripted
// answers (for the tree locks and reports that take a queue); and a
// resource that reports its destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"

// A core object that knows no other object (its lists are empty, as while
// there is no core) and records the work, engine calls and deletions the
// objects hand it. The engine is on or off as the test says, or, when the
// test hands it an engine queue and the pools of its items, is that queue:
// then what is recorded is handed on to it. Work for a worker runs on the
// worker the test hands it (none: no worker). Installed for its lifetime.
class TestCore : public ObjectCore {
 public:
  struct Work {
    WorkOwner* owner;
    int reason;
    bool locked;
    workparm_t parm;
    workparm_t parm2;
  };

  explicit TestCore(bool engineOn = true) : engineOn(engineOn) { setObjectCore(this); }
  ~TestCore() override {
    clearObjectCore(this);
    runDeletes();
  }
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  // ---- what is recorded ----
  // The reasons of the work handed to the engine queue, in order.
  std::vector<int> queued() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<int> v;
    for (const Work& w : engineWork_) v.push_back(w.reason);
    return v;
  }
  std::vector<Work> engineWork() const {
    std::lock_guard<std::mutex> g(m_);
    return engineWork_;
  }
  int queuedCount(int selector) const {
    int n = 0;
    for (int r : queued()) n += r == selector;
    return n;
  }
  std::vector<Work> workerWork(WorkerThread which) const {
    std::lock_guard<std::mutex> g(m_);
    return which == WorkerThread::kTimer ? timerWork_ : engineTimerWork_;
  }
  // The selectors of the engine calls, in order.
  std::vector<int> calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    engineWork_.clear();
    calls_.clear();
    timerWork_.clear();
    engineTimerWork_.clear();
  }
  std::size_t deferredDeletes() const { return deferred_.size(); }
  // Destroys what was left for the engine to delete.
  void runDeletes() {
    std::vector<WorkOwner*> list;
    list.swap(deferred_);
    for (WorkOwner* o : list) delete o;
  }

  // ---- what the test sets ----
  std::atomic<bool> engineOn;
  // Without a queue nothing can be handed to the engine, nor left to it.
  std::atomic<bool> hasQueue{true};
  // Each selector's answer (none given: accepted).
  std::map<int, int> codes;
  // The workers that run the work handed to them (null: none).
  Worker* timer = nullptr;
  Worker* engineTimer = nullptr;
  // The engine queue that gets the engine's work and calls, and the pools
  // its work items come from (both null: none, the answers are the ones
  // scripted here). Set before the objects use the core.
  WEXAQ* queue = nullptr;
  UpdCtl* pools = nullptr;

  // ---- the port ----
  bool engineEnabled() const override {
    return hasQueue.load() && (queue != nullptr ? queue->enabled() : engineOn.load());
  }
  bool queueWork(WorkOwner* owner, int selector, bool locked, workparm_t parm) override {
    if (!hasQueue.load()) return false;
    {
      std::lock_guard<std::mutex> g(m_);
      engineWork_.push_back(Work{owner, selector, locked, parm, {}});
    }
    if (queue != nullptr && pools != nullptr) {
      WorkBlock* work = pools->newResWork(owner, selector);
      if (work == nullptr) return false;
      work->parm = parm;
      queue->enqueue(work, locked);
    }
    return true;
  }
  int engineCall(const WexaCall& call, unsigned mode) override {
    const int selector = selectorOf(call);
    {
      std::lock_guard<std::mutex> g(m_);
      calls_.push_back(selector);
      if (queue == nullptr) {
        auto it = codes.find(selector);
        return it != codes.end() ? it->second : 0;
      }
    }
    return queue->invokeWEXA(call, mode);
  }
  bool deleteAfterEngine(WorkOwner* obj) override {
    if (!hasQueue.load()) return false;
    if (queue != nullptr)
      queue->deleteMe(obj);
    else
      deferred_.push_back(obj);
    return true;
  }
  bool hasWorker(WorkerThread which) const override { return workerOf(which) != nullptr; }
  bool scheduleWork(WorkerThread which, WorkOwner* owner, int reason, bool locked, workparm_t parm,
                    workparm_t parm2) override {
    Worker* worker = workerOf(which);
    if (worker == nullptr) return false;
    WorkBlock* work = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      (which == WorkerThread::kTimer ? timerWork_ : engineTimerWork_)
          .push_back(Work{owner, reason, locked, parm, parm2});
      made_.push_back(std::make_unique<WorkBlock>());
      work = made_.back().get();
    }
    work->init(owner, reason);
    work->parm = parm;
    work->parm2 = parm2;
    worker->scheduleWork(work, locked);
    return true;
  }

  // ---- the registry: empty ----
  ClassInfo* findClassByName(const char*) override { return nullptr; }
  void enqueue(Lists, ResBase*) override {}
  void removeThis(Lists, ResBase*) override {}
  ResBase* getFirst(Lists, bool) override { return nullptr; }
  ResBase* getNext(Lists, bool) override { return nullptr; }
  ResBase* findRsrcByRH(Lists, const qn_resource_handle*, bool) override { return nullptr; }
  Node* findNodeByID(const std::uint64_t*) override { return nullptr; }
  ClassInfo* getClsInfo(std::uint16_t) override { return nullptr; }
  bool delRes(Resource* pRes) override { return delResWithoutCore(pRes); }
  RG* getDefaultRG() const override { return nullptr; }
  // No node of a test is this node.
  std::uint32_t getMyNodeNum() const override { return std::numeric_limits<std::uint32_t>::max(); }
  std::uint32_t getMasterNodeNum() const override { return 0; }
  bool isMaster() const override { return false; }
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
  bool verifyDynamicSelectRes(ResBase*, ResBase*) override { return false; }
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
  Worker* workerOf(WorkerThread which) const { return which == WorkerThread::kTimer ? timer : engineTimer; }

  mutable std::mutex m_;
  std::vector<Work> engineWork_;
  std::vector<int> calls_;
  std::vector<Work> timerWork_;
  std::vector<Work> engineTimerWork_;
  std::vector<std::unique_ptr<WorkBlock>> made_;
  std::vector<WorkOwner*> deferred_;
};

// An enabled (or not) engine queue that answers each selector with the code
// given and records the calls (the tree locks and reports are handed one).
class ScriptedWEXAQ : public WEXAQ {
 public:
  explicit ScriptedWEXAQ(bool on) { state_.store(on ? kStateActive : kStateInactive); }
  int invokeWEXA(const WexaCall& call, unsigned /*mode*/) override {
    const wexa_calls_t selector = selectorOf(call);
    calls.push_back(selector);
    auto it = codes.find(selector);
    return it != codes.end() ? it->second : 0;
  }
  std::map<int, int> codes;
  std::vector<int> calls;
};

// A resource whose destruction is seen by the test.
class ProbeResource : public Resource {
 public:
  explicit ProbeResource(std::atomic<int>* destroyed, std::uint32_t type = RSRC_FIXED)
      : Resource(type), destroyed_(destroyed) {}
  ~ProbeResource() override {
    if (destroyed_ != nullptr) destroyed_->fetch_add(1);
  }
  // Member counting as a kind would do it.
  void incMembCnt(int n, bool) override { its_MbrCnt.fetch_add(static_cast<unsigned>(n)); }
  bool decMembCnt(int n, bool) override {
    its_MbrCnt.fetch_sub(static_cast<unsigned>(n));
    return true;
  }

 private:
  std::atomic<int>* destroyed_;
};
