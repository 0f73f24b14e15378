// Configuration changes through the update controller on three members in
// one process. Goals: >= 500 changes/s concurrent, p99 <= 20 ms, a join of
// 10,000 resources synchronised in <= 2 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "group_harness.h"

namespace {

using namespace updtest;
using Clock = std::chrono::steady_clock;

// Members on one bus, with the real clock.
class Cluster {
 public:
  Member& add(std::uint32_t node) {
    GroupConfig c;
    c.nodeNumber = node;
    c.busFactory = hub_.factory(node, 1000 + node);
    c.deactivate = [](const std::string&, const std::string&) { return 0; };
    // All members notify the one shared signal, so a single wait can watch conditions that span
    // several of them. Each is held by pointer, so the reference returned here stays valid when a
    // later add grows the vector.
    members_.push_back(std::make_unique<Member>(c, dir_.file("n" + std::to_string(node) + ".db"),
                                                dir_.file("old" + std::to_string(node)), &signal_));
    return *members_.back();
  }
  // Joins x as member number `want` of the group.
  bool join(Member& x, int want) {
    x.peer.Join();
    // It is not enough that x itself has joined: each of the first `want` members must count
    // `want` members and have nothing in progress. Members must therefore join in the order they
    // were added, and `want` may not exceed the number added, since m() throws beyond it.
    return signal_.waitFor([&] {
      if (!x.core.isJoined()) return false;
      for (int i = 0; i < want; ++i)
        if (m(static_cast<std::size_t>(i)).provider->getMemberCt() != want ||
            m(static_cast<std::size_t>(i)).provider->inProgress() != 0)
          return false;
      return true;
    });
  }
  Member& m(std::size_t i) { return *members_.at(i); }
  peertest::Signal& signal() { return signal_; }

 private:
  TempDir dir_;
  moxa_gscl::GSLocalHub hub_;
  peertest::Signal signal_;
  // Declared last so that the members are destroyed first, while the signal, the hub and the
  // directory they were built with still exist.
  std::vector<std::unique_ptr<Member>> members_;
};

// Takes its own copy to sort, leaving the caller's samples in order. The index is truncated,
// without interpolation: 300 samples at 0.99 give 0.99 * 299 = 296.01, so element 296, the 297th
// smallest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& ms, double seconds) {
  // The rate divides by elapsed wall time, not by the sum of the latencies, which would count
  // overlapping concurrent changes more than once.
  state.counters["changes_per_s"] = static_cast<double>(ms.size()) / seconds;
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

// Adds all three members first, then joins them one at a time, waiting for counts of 1, 2 and 3 in
// turn. Returns null as soon as one join fails, which callers must check.
std::unique_ptr<Cluster> threeMembers() {
  auto c = std::make_unique<Cluster>();
  for (std::uint32_t n : {1u, 2u, 3u}) c->add(n);
  for (std::size_t i = 0; i < 3; ++i)
    if (!c->join(c->m(i), static_cast<int>(i) + 1)) return nullptr;
  return c;
}

void BM_SequentialChanges(benchmark::State& state) {
  auto c = threeMembers();
  if (c == nullptr) return state.SkipWithError("the group did not form");
  std::uint32_t row = 1;
  std::vector<double> ms;
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (c->m(0).commandAdd(row++) != UPD_SUCCESSFUL_RC) return state.SkipWithError("a change failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(state, ms, std::chrono::duration<double>(Clock::now() - start).count());
}
BENCHMARK(BM_SequentialChanges)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_ConcurrentChanges(benchmark::State& state) {
  auto c = threeMembers();
  if (c == nullptr) return state.SkipWithError("the group did not form");
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 100;
  // Shared by the workers, so that each change takes a row number no other thread uses.
  std::atomic<std::uint32_t> row{1};
  std::atomic<int> failures{0};
  std::vector<double> ms;
  double seconds = 0;
  for (auto _ : state) {
    // One vector per thread, sized before the threads start, lets each worker append its latencies
    // without a lock.
    std::vector<std::vector<double>> per(static_cast<std::size_t>(threads));
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const auto t0 = Clock::now();
          // Workers only count failures; the benchmark thread reports them after the loop, and a
          // single one discards the result.
          if (c->m(0).commandAdd(row++) != UPD_SUCCESSFUL_RC) ++failures;
          per[static_cast<std::size_t>(t)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    // Joining comes before the clock is read and the samples are merged: the time then covers
    // every change, and no worker is still writing to its vector.
    for (auto& th : pool) th.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& p : per) ms.insert(ms.end(), p.begin(), p.end());
  }
  if (failures.load() != 0) return state.SkipWithError("a change failed");
  report(state, ms, seconds);
}
// One iteration already yields 4 * 100 = 400 latency samples.
BENCHMARK(BM_ConcurrentChanges)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

// A member joins a group whose configuration holds N resources.
void BM_JoinSynchronisation(benchmark::State& state) {
  const auto resources = static_cast<std::uint32_t>(state.range(0));
  Cluster c;
  Member& master = c.add(1);
  if (!c.join(master, 1)) return state.SkipWithError("the group did not form");
  // A lone member is joined before it takes the master's role; an update
  // begun in between is refused.
  if (!c.signal().waitFor([&] { return master.core.isMaster(); }))
    return state.SkipWithError("the member never became master");
  UpdObj* u = master.ctl.newUpdObj(COMMAND_UPD);
  if (master.ctl.bgnUpdate(u) != UPD_OWNED_RC) return state.SkipWithError("no update");
  // All resources are staged between bgnUpdate and endUpdate, so they are committed as one update
  // rather than one per resource.
  for (std::uint32_t n = 1; n <= resources; ++n) stageAdd(master.reg.upd(), n);
  if (master.ctl.endUpdate(u) != UPD_SUCCESSFUL_RC) return state.SkipWithError("the configuration failed");
  master.ctl.CMDComplete(u);
  master.ctl.deleteUpdObj(u);
  // This is the version a joiner must reach; nothing is changed after it is read, so it stays the
  // target throughout the loop.
  const std::uint64_t version = master.reg.upd().getCommittedVersion();
  std::uint32_t node = 2;
  for (auto _ : state) {
    // The member is built before the clock starts, so the measured time runs from Join until the
    // joiner's committed version equals the master's.
    Member& joiner = c.add(node++);
    const auto t0 = Clock::now();
    joiner.peer.Join();
    const bool synced = c.signal().waitFor([&] { return joiner.reg.upd().getCommittedVersion() == version; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!synced) return state.SkipWithError("the joiner did not synchronise");
    // Lets both sides finish outstanding work after the time has been recorded, so settling is not
    // counted.
    c.signal().waitFor(
        [&] { return joiner.provider->inProgress() == 0 && master.provider->inProgress() == 0; });
  }
  std::vector<std::uint8_t> config;
  master.ctl.getConfig(&config);
  state.counters["config_bytes"] = static_cast<double>(config.size());
}
BENCHMARK(BM_JoinSynchronisation)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
