// Lifetimes across threads: responses the command thread still uses,
// control points removed while a command holds them or while their
// monitoring start is under way, the monitor's samplings changed from
// several threads and from inside a sample, and the stored rows replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMMonitor.h"
#include "moxa_rmf/RMResourceStore.h"
#include "qn_test/gate.h"
#include "rmf_test_class.h"

namespace {

using namespace moxa_rmf2v;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(20);

using qn_test::Gate;

// "Qn.Gadget": a resource action, a dynamic state of the resources and a
// sampled counter of the class.
const moxa_rmf::RMPersAttrDefs kGadgetRes[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x02}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x02}},
};
const moxa_rmf::RMDynAttrDefs kGadgetDynClass[] = {
    {"Samples", QN_UINT32, nullptr, TARN_COUNTER, 1, {0x02}},
};
const moxa_rmf::RMDynAttrDefs kGadgetDynRes[] = {
    {"Level", QN_UINT32, nullptr, TARN_STATE, 1, {0x02}},
};
const moxa_rmf::RMActionDefs kGadgetResActions[] = {
    {"Act", nullptr, nullptr, 1, {0x02}, moxa_rmf::RM_ACTION_CHANGES_STATE},
};
const moxa_rmf::RMClassDef kGadgetDef = {
    "Qn.Gadget",   0x15, nullptr, nullptr, nullptr,           nullptr, 0, kGadgetRes, 2, kGadgetDynClass, 1,
    kGadgetDynRes, 1,    nullptr, 0,       kGadgetResActions, 1,
};

class GadgetRcp : public RMRcp {
 public:
  GadgetRcp(const qn_resource_handle* h, RMRccp* rccp, std::atomic<int>* destroyed)
      : RMRcp(h, rccp, 1), destroyed_(destroyed) {}
  ~GadgetRcp() override { ++*destroyed_; }
  void invokeAction(RMActionResponse* r, std::int32_t, const qn_structured_data*) override {
    if (onAction) {
      onAction(r);
    } else {
      r->complete();
    }
  }
  void startMonitoring(rm_attribute_id_t id, std::uint32_t interval) override {
    if (!holdStart) {
      RMRcp::startMonitoring(id, interval);
      return;
    }
    // The program finishes the start later (it never does here).
    startSeen.open();
  }

  std::function<void(RMActionResponse*)> onAction;
  std::atomic<bool> holdStart{false};
  Gate startSeen;

 private:
  std::atomic<int>* const destroyed_;
};

class GadgetRccp : public RMRccp {
 public:
  explicit GadgetRccp(RMRmcp* rmcp) : RMRccp(&kGadgetDef, rmcp, 0) {}
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                RMAttributeValueResponse*) override {
    ++reports;
    if (onSample) onSample(ids, count);
  }
  std::atomic<int> reports{0};
  std::function<void(const rm_attribute_id_t*, std::uint32_t)> onSample;
};

class GadgetRmcp : public RMRmcpGbl {
 public:
  GadgetRmcp() : RMRmcpGbl("Qn.GadgetRM", 1, nullptr, 0, 0) {}
  ~GadgetRmcp() override {
    stop();
    cleanup();
  }
};

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    rmcp_ = std::make_unique<GadgetRmcp>();
    rccp_ = new GadgetRccp(rmcp_.get());  // the control point's cleanup() destroys it
    handle_ = rccp_->makeResourceHandles(0, 0, 1);
    rcp_ = new GadgetRcp(&handle_, rccp_, &destroyed_);
    rccp_->addRcp(rcp_);
    ASSERT_EQ(rmcp_->startCallbackThread(), 0);
  }
  void TearDown() override { rmcp_.reset(); }
  RMDispatcher& d() { return rmcp_->getDispatcher(); }

  std::atomic<int> destroyed_{0};
  std::unique_ptr<GadgetRmcp> rmcp_;
  GadgetRccp* rccp_ = nullptr;
  GadgetRcp* rcp_ = nullptr;
  qn_resource_handle handle_{};
};

// A command that answers and then fails still runs on its response: the
// owner may not take it back (and destroy it) before the command let go.
TEST_F(Lifetime, AResponseIsTheCommandsUntilTheCommandEnds) {
  Gate answered, goOn;
  rcp_->onAction = [&](RMActionResponse* r) {
    r->complete();
    answered.open();
    EXPECT_TRUE(goOn.wait());
    throw std::runtime_error("failed after its answer");
  };
  auto* r = new RMActionResponse;
  d().invokeResourceAction(&handle_, 0, nullptr, r);
  ASSERT_TRUE(answered.wait());
  EXPECT_TRUE(r->isComplete());
  EXPECT_FALSE(r->waitComplete(0ns));  // complete, but still in the command's hands
  goOn.open();
  EXPECT_TRUE(r->waitComplete(kWait));
  EXPECT_EQ(r->refusedCount(), 0);  // the late failure is not answered over the answer
  delete r;
}

// A command refused because the framework stops is let go as well.
TEST_F(Lifetime, ARefusedCommandLetsItsResponseGo) {
  rmcp_->stop();
  RMActionResponse r;
  d().invokeResourceAction(&handle_, 0, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(moxa_rmf::RM_E_STOPPING, [&] {
    cu_error_t* e = r.getError();
    const std::int32_t id = e != nullptr ? e->cu_error_id : 0;
    cu_rel_error_1(e);
    return id;
  }());
}

// Removing a resource whose control point a command holds does not wait for
// that command: the command may itself be what removes it.
TEST_F(Lifetime, RemovingAReservedControlPointDefersItsDestruction) {
  RMRcp* held = rccp_->findAndReserveRcp(&handle_);
  ASSERT_EQ(held, rcp_);
  EXPECT_TRUE(rccp_->deleteRcp(&handle_));
  EXPECT_EQ(rccp_->findRcpByHandle(&handle_), nullptr);
  EXPECT_TRUE(held->isDeleted());
  EXPECT_EQ(destroyed_.load(), 0);  // still held
  EXPECT_FALSE(rccp_->deleteRcp(&handle_));
  held->unreserve();
  EXPECT_EQ(destroyed_.load(), 1);
}

TEST_F(Lifetime, AnActionThatRemovesItsOwnResourceIsAnswered) {
  rcp_->onAction = [&](RMActionResponse* r) {
    rccp_->deleteRcp(rcp_->getResourceHandle());
    r->complete();
  };
  RMActionResponse r;
  d().invokeResourceAction(&handle_, 0, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  EXPECT_EQ(destroyed_.load(), 1);
  EXPECT_EQ(rccp_->getRcpCount(), 0u);
}

// A monitoring start that the program has not finished when its resource
// goes is answered, so that the client is not left waiting.
TEST_F(Lifetime, APendingMonitoringStartIsAnsweredWhenTheResourceGoes) {
  rcp_->holdStart = true;
  rm_monitoring_data md{0, 0};
  RMAttributeValueResponse r;
  d().startMonitoringResource(&handle_, &md, 1, &r);
  ASSERT_TRUE(rcp_->startSeen.wait());
  EXPECT_FALSE(r.isComplete());
  rccp_->deleteRcp(&handle_);
  ASSERT_TRUE(r.waitComplete(kWait));
  auto errors = r.getErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].id, 0);
  ASSERT_NE(errors[0].error, nullptr);
  EXPECT_EQ(errors[0].error->cu_error_id, moxa_rmf::RM_E_RSRC_HANDLE);
  RMReleaseAnswers(errors);
  EXPECT_EQ(destroyed_.load(), 1);
}

// The stored rows a control point hands out stay valid while it lives,
// also when the program puts other rows in their place.
TEST_F(Lifetime, ReplacedStoredRowsStayValidForTheirUsers) {
  auto first = std::make_shared<RMMemoryResourceStore>();
  rmcp_->setResourceStore(first);
  std::weak_ptr<RMMemoryResourceStore> watch = first;
  RMResourceStore& inUse = rmcp_->getResourceStore();  // a command thread's view
  first.reset();
  rmcp_->setResourceStore(std::make_shared<RMMemoryResourceStore>());
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(inUse.loadResources(kGadgetDef).empty());
}

// A program lets go of its stores before its classes go: every store given
// (the replaced ones and a class's own included) ends there, and the
// control point still answers with an empty store of its own.
TEST_F(Lifetime, ReleasedStoresEndBeforeTheClassesAndAnEmptyStoreServes) {
  auto given = std::make_shared<RMMemoryResourceStore>();
  auto replacing = std::make_shared<RMMemoryResourceStore>();
  auto own = std::make_shared<RMMemoryResourceStore>();
  const std::weak_ptr<RMMemoryResourceStore> watches[] = {given, replacing, own};
  rmcp_->setResourceStore(std::move(given));
  rmcp_->setResourceStore(std::move(replacing));
  rmcp_->setClassResourceStore(kGadgetDef.pClassName, std::move(own));
  for (const auto& w : watches) EXPECT_FALSE(w.expired());
  rmcp_->releaseResourceStores();
  for (const auto& w : watches) EXPECT_TRUE(w.expired());
  EXPECT_TRUE(rmcp_->getResourceStore(kGadgetDef).loadResources(kGadgetDef).empty());
  EXPECT_TRUE(rmcp_->getResourceStore().loadResources(kGadgetDef).empty());
}

// ---- the monitor ----

void advanceWhenWaiting(qn::ScopedVirtualClock& vc, qn::Duration d) {
  ASSERT_TRUE(vc->waitForWaiters(1)) << "the monitor's schedule never waited on the clock";
  vc->advance(d);
}

class MonitorLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    rmcp_ = std::make_unique<GadgetRmcp>();
    rccp_ = new GadgetRccp(rmcp_.get());
    monitor_ = rccp_->getMonitor();
  }
  void TearDown() override { rmcp_.reset(); }
  // Waits (real time, bounded) until `n` samples were reported.
  bool samples(int n) {
    for (int i = 0; i < 200000 && rccp_->reports.load() < n; ++i) std::this_thread::sleep_for(10us);
    return rccp_->reports.load() >= n;
  }
  // Moves virtual time on by `d` and returns the reports once the monitor's
  // schedule has taken its turn with the new time (ran what fell due and
  // waits again). `sampling`: a sampling is still on, so the schedule must
  // be back on the clock before the time moves (it may still be finishing
  // the previous sample); without one it waits for work, not for time.
  int reportsAfter(qn::Duration d, bool sampling) {
    if (sampling) {
      EXPECT_TRUE(vc_->waitForWaiters(1));
    }
    vc_->advance(d);
    EXPECT_TRUE(vc_->waitIdle());
    return rccp_->reports.load();
  }

  qn::ScopedVirtualClock vc_;  // before the threads that read the clock
  std::unique_ptr<GadgetRmcp> rmcp_;
  GadgetRccp* rccp_ = nullptr;
  RMMonitor* monitor_ = nullptr;
};

// A sample that stops its own sampling: the sampling ends, and its record
// is freed only after the sample (the sanitizer build reports a use after
// free otherwise).
TEST_F(MonitorLifetime, ASampleMayStopItsOwnSampling) {
  rccp_->onSample = [&](const rm_attribute_id_t* ids, std::uint32_t) {
    monitor_->stopMonitoring(rccp_, ids[0]);
  };
  monitor_->startMonitoring(rccp_, 1, 0, 0);
  advanceWhenWaiting(vc_, 1s);
  ASSERT_TRUE(samples(1));
  // The sample is counted before its call-back has stopped the sampling.
  for (int i = 0; i < 200000 && monitor_->samplingCount() != 0; ++i) std::this_thread::sleep_for(10us);
  EXPECT_EQ(monitor_->samplingCount(), 0u);
  EXPECT_EQ(reportsAfter(5s, false), 1);
}

// A sample that sets a new interval for its own attribute.
TEST_F(MonitorLifetime, ASampleMayRestartItsOwnSampling) {
  std::atomic<bool> once{false};
  std::mutex m;
  std::condition_variable cv;
  bool restarted = false;
  rccp_->onSample = [&](const rm_attribute_id_t* ids, std::uint32_t) {
    if (!once.exchange(true)) {
      monitor_->startMonitoring(rccp_, 3, ids[0], 0);
      std::lock_guard<std::mutex> g(m);
      restarted = true;
      cv.notify_all();
    }
  };
  monitor_->startMonitoring(rccp_, 1, 0, 0);
  advanceWhenWaiting(vc_, 1s);
  ASSERT_TRUE(samples(1));
  // The sample is counted before its call-back restarts the sampling; the
  // restart must be in before the time moves, or it counts from later.
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return restarted; }));
  }
  EXPECT_EQ(reportsAfter(2s, true), 1);  // not at the old interval
  advanceWhenWaiting(vc_, 1s);
  ASSERT_TRUE(samples(2));  // every 3 s from the restart
  EXPECT_EQ(monitor_->samplingCount(), 1u);
  monitor_->stopAll(rccp_);
  EXPECT_EQ(monitor_->samplingCount(), 0u);
}

// Starts of one attribute from several threads leave one sampling, and
// stopping it leaves none running.
TEST_F(MonitorLifetime, ConcurrentStartsLeaveOneSampling) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) monitor_->startMonitoring(rccp_, 2 + t, 0, 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(monitor_->samplingCount(), 1u);
  monitor_->stopAll(rccp_);
  EXPECT_EQ(monitor_->samplingCount(), 0u);
  const int before = rccp_->reports.load();
  EXPECT_EQ(reportsAfter(10s, false), before);  // no sampling left behind
}

}  // namespace
