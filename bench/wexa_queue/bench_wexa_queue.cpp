// Work through the engine queue into the engine and out of the sequence.
//
// EmptySequence: one engine call that changes nothing, in a sequence of its
// own (begin, push of an unchanged chain, end of the work item, release);
// goal 20 us or less.
// DrainDefines: 10,000 DEFINE_TREE items queued while the queue is held,
// then run by the queue thread in one mode-2 sequence that the last item
// closes; goal 200 ms or less for the whole drain (the wall time; the
// queue thread's processor time is "queueCpuMsWorst").
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaQueue.h"
#include "quiet_host.h"

namespace {

// An owner whose engine work defines its tree (mode 2), or closes the open
// sequence when it has none.
class TreeOwner : public WorkOwner {
 public:
  explicit TreeOwner(Root* root) : root_(root) {}
  void doWork(WorkBlock*) override {}
  bool doWEXAWork(WorkBlock*, bool) override {
    gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_TREE>{root_}, root_ != nullptr ? 2 : 0);
    return false;
  }
  void doTime(TimeBlock*) override {}
  bool upRef(bool, bool) override { return true; }
  bool decRef(bool) override { return false; }
  bool isMarkedForDeletion() const override { return false; }

 private:
  Root* root_;
};

void BM_EmptySequence(benchmark::State& state) {
  QuietHost host;
  WexaQueue queue(host);
  queue.createBridge();
  queue.activate(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.invokeWEXA(WexaArgs<REPORT_NODE_USABILITY_STATE>{nullptr, 0u}, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptySequence)->Unit(benchmark::kMicrosecond);

// The processor time a thread has used so far.
std::chrono::nanoseconds threadCpu(std::thread& t) {
  clockid_t id;
  struct timespec ts {};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Drain {
  std::chrono::nanoseconds wall;
  std::chrono::nanoseconds cpu;  // the queue thread's
};

// One drain of `n` definitions; answers its wall time and the queue
// thread's processor time for it.
Drain drainOnce(UpdCtl& pools, int n) {
  QuietHost host;
  auto queue = std::make_unique<WexaQueue>(host);
  gpWEXAQ = queue.get();
  std::thread thread([&] { queue->startQueue(); });
  queue->waitIdle(std::chrono::seconds(30));
  // The cluster resource every mirrored group is linked to.
  queue->invokeWEXA(WexaArgs<INITIALIZE_CLUSTER>{}, 1);
  std::vector<std::unique_ptr<RG>> groups;
  std::vector<std::unique_ptr<Root>> roots;
  std::vector<std::unique_ptr<TreeOwner>> owners;
  for (int i = 0; i < n; ++i) {
    groups.push_back(std::make_unique<RG>());
    groups.back()->setName(("rg" + std::to_string(i)).c_str());
    roots.push_back(std::make_unique<Root>(groups.back().get()));
    owners.push_back(std::make_unique<TreeOwner>(roots.back().get()));
  }
  owners.push_back(std::make_unique<TreeOwner>(nullptr));
  queue->activate(2);
  for (auto& o : owners) queue->enqueue(pools.newResWork(o.get(), DEFINE_TREE), false);
  const auto cpu0 = threadCpu(thread);
  const auto start = std::chrono::steady_clock::now();
  queue->activate(1);
  queue->waitIdle(std::chrono::seconds(60));
  const auto spent = std::chrono::steady_clock::now() - start;
  const auto cpu = threadCpu(thread) - cpu0;
  queue->stopQueue();
  thread.join();
  gpWEXAQ = nullptr;
  queue.reset();
  roots.clear();
  return Drain{std::chrono::duration_cast<std::chrono::nanoseconds>(spent), cpu};
}

void BM_DrainDefines(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  installEngineNamer();
  UpdCtl pools;
  gpUpdCtl = &pools;
  // A first drain grows the memory the engine's thread allocates from; it
  // is not what a daemon that has run for a while pays.
  drainOnce(pools, n);
  double worstCpuMs = 0;
  for (auto _ : state) {
    const Drain d = drainOnce(pools, n);
    state.SetIterationTime(std::chrono::duration<double>(d.wall).count());
    worstCpuMs = std::max(worstCpuMs, std::chrono::duration<double, std::milli>(d.cpu).count());
  }
  gpUpdCtl = nullptr;
  state.SetItemsProcessed(state.iterations() * n);
  // The queue thread's processor time: what the drain costs apart from the
  // waits a loaded machine adds to the wall time.
  state.counters["queueCpuMsWorst"] = worstCpuMs;
}
BENCHMARK(BM_DrainDefines)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
