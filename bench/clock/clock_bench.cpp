// Cost of the time seam on the real clock, the path every deadline of a
// running daemon takes: reading the time and a timed wait must cost no more
// than the C library's own calls, and threads that read the time at once
// must not queue behind each other. The virtual clock's cost is shown for
// comparison only (tests).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qn/clock.h"
#include "qn/mutex.h"

namespace {

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow)->ThreadRange(1, 4);

void BM_SeamNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qn::clock().now());
}
BENCHMARK(BM_SeamNow)->ThreadRange(1, 4);

// A wait whose deadline has passed: the whole cost of going through the
// seam and the condition variable without blocking.
void BM_SeamWaitPastDeadline(benchmark::State& state) {
  qn::Mutex m;
  std::condition_variable cv;
  const qn::MonoTime past = qn::clock().now() - std::chrono::seconds(1);
  for (auto _ : state) {
    qn::MutexLock lk(m);
    benchmark::DoNotOptimize(lk.waitUntil(cv, past));
  }
}
BENCHMARK(BM_SeamWaitPastDeadline)->ThreadRange(1, 4);

void BM_VirtualNow(benchmark::State& state) {
  qn::ScopedVirtualClock vc;
  for (auto _ : state) benchmark::DoNotOptimize(qn::clock().now());
}
BENCHMARK(BM_VirtualNow);

}  // namespace

BENCHMARK_MAIN();
