// Doubles for the object tests: an engine queue with scripted answers and a
// resource that reports its destruction.
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "morvane/objects/Resource.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"

// An enabled (or not) engine queue that answers each selector with the code
// given and records the calls; queued work goes straight back to the pool.
class ScriptedWEXAQ : public WEXAQ {
 public:
  explicit ScriptedWEXAQ(bool on) { state_.store(on ? kStateActive : kStateInactive); }
  int invokeWEXA(const WexaCall& call, unsigned /*mode*/) override {
    const wexa_calls_t selector = selectorOf(call);
    calls.push_back(selector);
    auto it = codes.find(selector);
    return it != codes.end() ? it->second : 0;
  }
  void enqueue(WorkBlock* work, bool /*locked*/) override {
    if (work == nullptr) return;
    queued.push_back(work->getReason());
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
  }
  std::map<int, int> codes;
  std::vector<int> calls;
  std::vector<int> queued;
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
