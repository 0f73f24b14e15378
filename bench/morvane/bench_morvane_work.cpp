// Work-item throughput of a worker, pool Allocate/Free at high-water sizes,
// and the cost of a timer pass with many pending time-outs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "morvane/shell/AllocationList.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/TimerList.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"

namespace {

class CountingOwner : public WorkOwner {
 public:
  void doWork(WorkBlock*) override {
    if (done.fetch_add(1) + 1 == target.load()) {
      std::lock_guard<std::mutex> g(mu);
      cv.notify_all();
    }
  }
  bool doWEXAWork(WorkBlock*, bool) override { return true; }
  void doTime(TimeBlock*) override { fired.fetch_add(1); }
  bool upRef(bool, bool) override {
    refs.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool decRef(bool) override {
    refs.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  bool isMarkedForDeletion() const override { return false; }

  std::atomic<long> done{0}, target{0}, fired{0}, refs{0};
  std::mutex mu;
  std::condition_variable cv;
};

// Gives items back to a real pool, as the update controller does.
class PoolCtl : public UpdCtl {
 public:
  void deleteResWork(WorkBlock* w) override { pool.Free(w); }
  AllocationList<WorkBlock> pool{40};
};

// Items queued from one thread and run on a worker: items per second.
void BM_WorkerThroughput(benchmark::State& state) {
  PoolCtl ctl;
  gpUpdCtl = &ctl;
  CountingOwner owner;
  {
    Worker worker;
    const long batch = state.range(0);
    for (auto _ : state) {
      owner.done = 0;
      owner.target = batch;
      for (long k = 0; k < batch; ++k) {
        WorkBlock* w = ctl.pool.Allocate();
        w->init(&owner, 1);
        worker.scheduleWork(w, false);
      }
      std::unique_lock<std::mutex> lk(owner.mu);
      owner.cv.wait(lk, [&] { return owner.done.load() >= batch; });
    }
    state.SetItemsProcessed(state.iterations() * batch);
    worker.stopAndJoin();
  }
  gpUpdCtl = nullptr;
}
BENCHMARK(BM_WorkerThroughput)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// Allocate and Free with the pool full to its high-water mark but one.
void BM_PoolAllocateFree(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  AllocationList<WorkBlock> pool(n);
  std::vector<WorkBlock*> held;
  for (unsigned k = 0; k + 1 < n; ++k) held.push_back(pool.Allocate());
  for (auto _ : state) {
    WorkBlock* w = pool.Allocate();
    benchmark::DoNotOptimize(w);
    pool.Free(w);
  }
}
BENCHMARK(BM_PoolAllocateFree)->Arg(40)->Arg(400)->Arg(4000);

// One timer pass over N pending timers of which `due` fire: the scan
// restarts at the head after each firing.
void BM_TimerPass(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  const int due = static_cast<int>(state.range(1));
  CountingOwner owner;
  std::vector<TimeBlock> timers(static_cast<std::size_t>(pending + due));
  for (std::size_t k = 0; k < timers.size(); ++k) {
    timers[k].pCallback = &owner;
    // Due timers spread through the list, the others expire later.
    timers[k].waitTime.tv_sec = (due > 0 && k % (timers.size() / due) == 0) ? 100 : 1000;
  }
  TimerList list;
  for (auto _ : state) {
    state.PauseTiming();
    for (TimeBlock& t : timers) list.add(&t);
    state.ResumeTiming();
    int fired = 0;
    while (TimeBlock* t = list.takeFirstDue(100)) {
      t->doTime();
      ++fired;
    }
    benchmark::DoNotOptimize(fired);
    state.PauseTiming();
    while (list.takeFirstDue(1000) != nullptr) {
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TimerPass)->Args({100, 0})->Args({1000, 0})->Args({1000, 10})->Args({10000, 10});

}  // namespace

BENCHMARK_MAIN();
