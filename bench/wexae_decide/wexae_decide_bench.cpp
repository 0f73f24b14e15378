// What the rules engine's decision costs, driven through the calls the
// daemon's bridge makes (cluster_mirror.h has the shape of the cluster).
//
// Every figure is the time of the one call that decides: the end of the work
// item (IXOinsEndWorkitem evaluates the model), measured alone with manual
// timing; building the model and answering orders are outside it. Counters
// say how many orders the decision gave, so a figure that cost nothing
// because nothing was decided shows as such.
//
//   BM_EngineMemory/10000     in-use heap of the engine after the push and
//                             after the cold-start decision (time: the push)
//   BM_ColdStart/N            first decision of a cluster just pushed,
//                             nothing running (targets: 10,000 within 1 s)
//   BM_StartToRunning/10000   every decision from the cold start until the
//                             cluster is at rest, the daemon answering each
//                             order with the state it reaches
//   BM_OneFailure/10000       the decision after one online constituent of a
//                             running cluster reports failed (target: 5 ms)
//
// bench/peer/run_peer.sh reads BM_ColdStart and BM_StartToRunning from this
// program's JSON output to set them against the peer scheduler.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cluster_mirror.h"
#include "wexae.h"

namespace {

using qnbench::ClusterMirror;
using qnbench::OrderCount;
using Clock = std::chrono::steady_clock;

constexpr int kSettleRounds = 64;
constexpr double kMiB = 1024.0 * 1024.0;

// Heap bytes in use (small blocks and mapped ones), across every arena.
double heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
#else
  return 0.0;
#endif
}

// Resident set size; it also counts freed memory the allocator keeps, so it
// is a second view beside the heap figure, not a replacement.
double residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0.0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE))
                  : 0.0;
}

// The timed decision: the end of the work item the caller opened.
double decide(ClusterMirror& c) {
  const auto t0 = Clock::now();
  IXOinsEndWorkitem(c.engine(), nullptr, nullptr);
  const auto t1 = Clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

void countOrders(benchmark::State& state, const OrderCount& c) {
  using benchmark::Counter;
  state.counters["orders"] = Counter(static_cast<double>(c.total), Counter::kAvgIterations);
  state.counters["online"] = Counter(static_cast<double>(c.online), Counter::kAvgIterations);
  state.counters["offline"] = Counter(static_cast<double>(c.offline), Counter::kAvgIterations);
  state.counters["observations"] =
      Counter(static_cast<double>(c.observations), Counter::kAvgIterations);
}

// Brings a fresh mirror to rest with every group online. While the engine
// issues no orders of its own, the daemon's reports of a cluster started by
// hand stand in; the answer says which way it went.
bool bringOnline(ClusterMirror& c) {
  OrderCount orders;
  c.settle(kSettleRounds, &orders);
  if (orders.online > 0) return true;
  IXOinsStartWorkitem(c.engine());
  c.reportAllRunning();
  IXOinsEndWorkitem(c.engine(), nullptr, nullptr);
  c.drain();
  c.settle(kSettleRounds);
  return false;
}

void BM_EngineMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double model = 0, decided = 0, resident = 0;
  for (auto _ : state) {
    const double heap0 = heapInUse();
    const double rss0 = residentBytes();
    const auto t0 = Clock::now();
    ClusterMirror c(n);
    const auto t1 = Clock::now();
    model = heapInUse() - heap0;
    IXOinsStartWorkitem(c.engine());
    IXOinsEndWorkitem(c.engine(), nullptr, nullptr);
    // The orders are still queued: they are the engine's until dequeued.
    decided = heapInUse() - heap0;
    resident = residentBytes() - rss0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    c.drain();
  }
  state.counters["model_MB"] = model / kMiB;
  state.counters["decided_MB"] = decided / kMiB;
  state.counters["rss_MB"] = resident / kMiB;
  state.SetLabel("time: configuration push");
}
BENCHMARK(BM_EngineMemory)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ColdStart(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  OrderCount all;
  for (auto _ : state) {
    ClusterMirror c(n);
    IXOinsStartWorkitem(c.engine());
    state.SetIterationTime(decide(c));
    all += c.drain();
  }
  countOrders(state, all);
}
BENCHMARK(BM_ColdStart)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StartToRunning(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  OrderCount all;
  double rounds = 0;
  for (auto _ : state) {
    ClusterMirror c(n);
    double total = 0;
    for (int r = 0; r < kSettleRounds; ++r) {
      IXOinsStartWorkitem(c.engine());
      c.answer();
      total += decide(c);
      ++rounds;
      all += c.drain();
      if (!c.hasAnswers()) break;
    }
    state.SetIterationTime(total);
  }
  countOrders(state, all);
  state.counters["decisions"] = benchmark::Counter(rounds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToRunning)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OneFailure(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ClusterMirror c(n);
  const bool byOrders = bringOnline(c);
  const int runs = c.groups() / qnbench::kGroupsPerRun;
  const int perRun = qnbench::kResourcesPerGroup * qnbench::kGroupsPerRun;
  OrderCount all;
  double settleRounds = 0;
  int run = 0;
  for (auto _ : state) {
    // The first resource of a run's first group: its failure moves the whole
    // run, the heaviest single failure this shape has.
    std::string victim;
    for (int tries = 0; tries < runs && victim.empty(); ++tries) {
      victim = c.onlineConstituent(run * perRun + 1);
      run = (run + 1) % runs;
    }
    if (victim.empty()) {
      state.SkipWithError("no constituent is online");
      break;
    }
    IXOinsStartWorkitem(c.engine());
    c.report(victim, 8);
    state.SetIterationTime(decide(c));
    all += c.drain();
    settleRounds += c.settle(kSettleRounds);
  }
  countOrders(state, all);
  state.counters["settle_rounds"] =
      benchmark::Counter(settleRounds, benchmark::Counter::kAvgIterations);
  state.counters["running_by_orders"] = byOrders ? 1 : 0;
}
BENCHMARK(BM_OneFailure)->Arg(10000)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
