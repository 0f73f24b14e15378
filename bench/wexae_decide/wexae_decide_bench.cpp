// What the rules engine costs from a configuration pushed to a cluster at
// rest, driven through the calls the daemon's bridge makes (cluster_mirror.h
// has the shape of the cluster; bench/peer/peer_cib.awk makes the same shape
// for the peer scheduler).
//
//   bench_wexae_decide --fair N [--rest] [--trace FILE]
//       One run in this process, for bench/peer/run_peer.sh to time as a
//       whole process (wall time and peak memory) beside the peer's: the
//       model build, then every decision until the cluster is at rest (the
//       daemon answering each order with the state it reaches), then single
//       failures in the running cluster, the first after rest apart from
//       the later ones. Prints "key value" lines:
//         build_s       pushing the configuration (the model build)
//         decide_s      every decision until rest, summed
//         rest_s        from the start of the build to rest, answers included
//         cpu_rest_s    the same in processor time (cpu_*: likewise below),
//                       the figure that holds on a machine busy with other work;
//                       cpu_build_s and cpu_decide_s split it
//         decisions     decisions until rest
//         online        online orders until rest
//         node1..node3  floating resources running on each node at rest
//         placement_unit   resources placed together (one run of groups)
//         placement_spread the most loaded node's count less the least's;
//                          placement_even 1 when that is at most one unit
//         first_failure_us  the decision after the first failure after rest
//         later_failure_us  the mean of the later ones; later_failure_max_us
//         failure_orders    orders the first failure's decision gave
//         first_failure_items, first_failure_components  the items and
//                       components that decision looked at (see failures())
//         peak_rss_mb   the process's peak resident set so far
//       With --rest it stops at rest: the whole process is then the model
//       build and the decisions until rest, for timing beside the peer.
//       With --trace it also writes to FILE what two builds of the engine
//       must agree on: every drained order (IXOwriteOrderText) under a
//       "-- decision K" line, and the whole model (IXOwriteModelText) at
//       rest and after the failures; the figures of such a run include the
//       writing.
//   bench_wexae_decide --change N
//       One changed group in a running cluster: after rest, 21 groups spread
//       over the configuration are changed one after another ("group/priority"
//       set anew), each pushed as the daemon's bridge pushes one changed
//       tree (a replace that makes that tree again and keeps every other
//       resource by name), then decided and brought to rest. Prints
//       "key min median max" lines, in microseconds:
//         change_remake_us    the replace opened and the tree made again
//         change_keep_us      every other resource kept (one call a name)
//         change_complete_us  the replace completed
//         change_decide_us    the decision after it
//         change_total_us     the four together; cpu_change_total_us the
//                             same in processor time
//       then 21 more with the other trees kept by one call (IXOinsKeepRest),
//       the same keys with "keep_rest_" before them. The goal is a cost
//       independent of the configuration's size.
//   bench_wexae_decide [Google Benchmark flags]
//       BM_ToRest/N (build plus every decision until rest),
//       BM_Failures/10000 (first and later failures after rest as counters)
//       and BM_ChangeOneGroup/N/K (one changed group pushed and decided, as
//       --change; K 1 keeps the other trees by one call).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cluster_mirror.h"
#include "wexae.h"
#include "wexae_dump.h"

namespace {

using qnbench::ClusterMirror;
using qnbench::OrderCount;
using Clock = std::chrono::steady_clock;

constexpr int kSettleRounds = 256;
constexpr int kLaterFailures = 20;
constexpr Ixo_Int kReportedFailed = 8;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Processor time of this thread: on a machine shared with other work the
// wall time also counts the waits for a processor; this does not.
double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double lastDecisionCpu = 0;

// The --trace file, or null.
std::FILE* trace = nullptr;
int traceDecisions = 0;

void traceDecision() {
  if (trace != nullptr) std::fprintf(trace, "-- decision %d\n", ++traceDecisions);
}

void traceModel(ClusterMirror& c, const char* when) {
  if (trace == nullptr) return;
  std::string text;
  IXOwriteModelText(c.engine(), &text);
  std::fprintf(trace, "-- model %s\n", when);
  std::fwrite(text.data(), 1, text.size(), trace);
}

// The timed decision: the end of the work item the caller opened.
double decide(ClusterMirror& c) {
  const double c0 = cpuNow();
  const auto t0 = Clock::now();
  IXOinsEndWorkitem(c.engine(), nullptr, nullptr);
  const double t = seconds(t0, Clock::now());
  lastDecisionCpu = cpuNow() - c0;
  return t;
}

struct ToRest {
  double cpu = 0;  // processor time of the whole, build included
  double cpuBuild = 0;
  double cpuDecisions = 0;
  double build = 0;
  double decisions = 0;
  double total = 0;
  int rounds = 0;
  OrderCount orders;
};

// Builds the mirror and drives it to rest; the mirror is the caller's.
ToRest toRest(std::unique_ptr<ClusterMirror>& c, int n) {
  ToRest r;
  const double c0 = cpuNow();
  const auto t0 = Clock::now();
  c = std::make_unique<ClusterMirror>(n);
  r.build = seconds(t0, Clock::now());
  r.cpuBuild = cpuNow() - c0;
  c->traceOrders(trace);
  for (int i = 0; i < kSettleRounds; ++i) {
    IXOinsStartWorkitem(c->engine());
    c->answer();
    r.decisions += decide(*c);
    r.cpuDecisions += lastDecisionCpu;
    ++r.rounds;
    traceDecision();
    r.orders += c->drain();
    if (!c->hasAnswers()) break;
  }
  r.total = seconds(t0, Clock::now());
  r.cpu = cpuNow() - c0;
  return r;
}

struct Failures {
  double firstCpu = 0;
  double laterCpu = 0;  // mean
  double first = 0;
  double laterMean = 0;
  double laterMax = 0;
  std::size_t firstOrders = 0;
  std::string firstWork;  // the binder log's "N visited in M components"
  int count = 0;
};

// "N visited in M components" of the last decision's binder log.
std::string lastWork(ClusterMirror& c) {
  const std::string log = IXOgetLastBinderLog(c.engine());
  const std::size_t comma = log.find(", ");
  const std::size_t end = log.find(", ", comma + 2);
  if (comma == std::string::npos || end == std::string::npos) return log;
  return log.substr(comma + 2, end - comma - 2);
}

// Fails the first resource of one run after another (its failure moves the
// whole run, the heaviest single failure of this shape), letting the cluster
// come to rest after each. The first failure is the first decision after the
// cluster came to rest.
//
// Why the first failure is reported apart: it once cost ten to thirty times
// the later ones (5-17 ms against 0.5 ms at 10,000) for the same work (one
// component, 105 items, the same orders). The time went to the allocator:
// every decision on the way to rest built and freed the items of every
// component, tens of thousands of small blocks, which the C library keeps in
// unsorted free lists; the next decision that allocated much (the first
// failure's) paid for consolidating and sorting them all, and the later ones
// found them sorted. Run with GLIBC_TUNABLES=glibc.malloc.tcache_count=65000
// (frees kept in the thread's cache, never sorted), the first failure cost
// what the later ones did. It faded as decisions allocated less, and the
// decision now keeps its components between decisions: the way to rest frees
// no items and a failure's decision builds none. The same effect, smaller,
// had every later failure pay for the blocks freed by the decisions before
// it (1.4 ms against 0.35 ms at 10,000) as long as a decision grew its
// output vectors anew; they now keep their room (decide::Cache). first_failure_items and
// first_failure_components (the work of that decision, from the binder log)
// show a regression in work without timing anything; the engine's test
// DecideTest.TheFirstFailureAfterRestTouchesOnlyItsOwnTrees checks it.
Failures failures(ClusterMirror& c, int later) {
  Failures f;
  const int runs = c.groups() / qnbench::kGroupsPerRun;
  const int perRun = qnbench::kResourcesPerGroup * qnbench::kGroupsPerRun;
  double sum = 0, sumCpu = 0;
  for (int i = 0; i <= later && i < runs; ++i) {
    const std::string victim = c.onlineConstituent(i * perRun + 1);
    if (victim.empty()) break;
    IXOinsStartWorkitem(c.engine());
    c.report(victim, kReportedFailed);
    const double t = decide(c);
    traceDecision();
    const OrderCount o = c.drain();
    c.settle(kSettleRounds);
    if (i == 0) {
      f.firstWork = lastWork(c);
      f.firstCpu = lastDecisionCpu;
      f.first = t;
      f.firstOrders = o.total;
    } else {
      sum += t;
      sumCpu += lastDecisionCpu;
      f.laterMax = std::max(f.laterMax, t);
    }
    ++f.count;
  }
  if (f.count > 1) {
    f.laterMean = sum / (f.count - 1);
    f.laterCpu = sumCpu / (f.count - 1);
  }
  return f;
}

double peakRssMb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

int fairRun(int n, bool failuresToo) {
  std::unique_ptr<ClusterMirror> c;
  const ToRest r = toRest(c, n);
  const auto perNode = c->placement();
  std::printf("resources %d\n", n);
  std::printf("build_s %.6f\n", r.build);
  std::printf("decide_s %.6f\n", r.decisions);
  std::printf("rest_s %.6f\n", r.total);
  std::printf("cpu_rest_s %.6f\n", r.cpu);
  std::printf("cpu_build_s %.6f\n", r.cpuBuild);
  std::printf("cpu_decide_s %.6f\n", r.cpuDecisions);
  std::printf("decisions %d\n", r.rounds);
  std::printf("online %zu\n", r.orders.online);
  for (int i = 0; i < qnbench::kNodeCount; ++i) std::printf("node%d %d\n", i + 1, perNode[i]);
  // A run (its groups chained by collocation, their members collocated)
  // runs on one node: even placement is even in runs, and the nodes differ
  // by at most one run when it holds.
  const int unit = qnbench::kResourcesPerGroup * qnbench::kGroupsPerRun;
  const auto [lo, hi] = std::minmax_element(perNode.begin(), perNode.end());
  std::printf("placement_unit %d\n", unit);
  std::printf("placement_spread %d\n", *hi - *lo);
  std::printf("placement_even %d\n", *hi - *lo <= unit ? 1 : 0);
  std::printf("peak_rss_at_rest_mb %.1f\n", peakRssMb());
  traceModel(*c, "at rest");
  if (!failuresToo) return 0;
  const Failures f = failures(*c, kLaterFailures);
  traceModel(*c, "after the failures");
  std::printf("first_failure_us %.1f\n", f.first * 1e6);
  std::printf("later_failure_us %.1f\n", f.laterMean * 1e6);
  std::printf("later_failure_max_us %.1f\n", f.laterMax * 1e6);
  std::printf("cpu_first_failure_us %.1f\n", f.firstCpu * 1e6);
  std::printf("cpu_later_failure_us %.1f\n", f.laterCpu * 1e6);
  std::printf("failure_orders %zu\n", f.firstOrders);
  {
    // "<items> visited in <components> components", as the engine reports it.
    const char* text = f.firstWork.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long items = std::strtoul(text, &end, 10);
    const bool itemsRead = errno == 0 && end != text && std::strncmp(end, " visited in ", 12) == 0;
    const char* rest = itemsRead ? end + 12 : text;
    const unsigned long components = std::strtoul(rest, &end, 10);
    if (itemsRead && errno == 0 && end != rest && std::strcmp(end, " components") == 0) {
      std::printf("first_failure_items %lu\n", items);
      std::printf("first_failure_components %lu\n", components);
    }
  }
  std::printf("failures %d\n", f.count);
  std::printf("peak_rss_mb %.1f\n", peakRssMb());
  return 0;
}

// One changed group after rest, timed in its parts (see --change).
struct Change {
  double remake = 0, keep = 0, complete = 0, decision = 0, total = 0, cpuTotal = 0;
};

Change changeOne(ClusterMirror& c, int group, Ixo_Int priority, bool keepRest) {
  Change r;
  const double c0 = cpuNow();
  const auto t0 = Clock::now();
  IXOinsStartWorkitem(c.engine());
  c.beginChange(group, priority);
  const auto t1 = Clock::now();
  if (keepRest) {
    if (IXOinsKeepRest(c.engine()) != IXO_RC_OK) std::abort();
  } else {
    c.keepOthers(group);
  }
  const auto t2 = Clock::now();
  c.endChange();
  const auto t3 = Clock::now();
  r.decision = decide(c);
  r.cpuTotal = cpuNow() - c0;
  r.remake = seconds(t0, t1);
  r.keep = seconds(t1, t2);
  r.complete = seconds(t2, t3);
  r.total = seconds(t0, Clock::now());
  traceDecision();
  c.drain();
  c.settle(kSettleRounds);
  return r;
}

constexpr int kChanges = 21;

// The groups changed: spread over the configuration, the same ones for
// the same size. Priorities alternate so that each push changes something.
int changedGroup(const ClusterMirror& c, int i) { return 1 + (i * 97) % c.groups(); }

std::string spreadUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", v.front() * 1e6, v[v.size() / 2] * 1e6, v.back() * 1e6);
  return text;
}

// One series of changes; `keepRest` keeps the other trees with one call
// (IXOinsKeepRest) instead of one a name.
void changeSeries(ClusterMirror& c, const char* prefix, bool keepRest, int& next) {
  std::vector<double> remake, keep, complete, decision, total, cpuTotal;
  for (int i = 0; i < kChanges; ++i, ++next) {
    const Change r = changeOne(c, changedGroup(c, next), 1 + next % 2, keepRest);
    remake.push_back(r.remake);
    keep.push_back(r.keep);
    complete.push_back(r.complete);
    decision.push_back(r.decision);
    total.push_back(r.total);
    cpuTotal.push_back(r.cpuTotal);
  }
  std::printf("%schange_remake_us %s\n", prefix, spreadUs(remake).c_str());
  std::printf("%schange_keep_us %s\n", prefix, spreadUs(keep).c_str());
  std::printf("%schange_complete_us %s\n", prefix, spreadUs(complete).c_str());
  std::printf("%schange_decide_us %s\n", prefix, spreadUs(decision).c_str());
  std::printf("%schange_total_us %s\n", prefix, spreadUs(total).c_str());
  std::printf("%scpu_change_total_us %s\n", prefix, spreadUs(cpuTotal).c_str());
}

int changeRun(int n) {
  std::unique_ptr<ClusterMirror> c;
  toRest(c, n);
  int next = 0;
  std::printf("resources %d\n", n);
  std::printf("changes %d\n", kChanges);
  changeSeries(*c, "", false, next);
  std::printf("last_decision %s\n", IXOgetLastBinderLog(c->engine()));
  changeSeries(*c, "keep_rest_", true, next);
  std::printf("keep_rest_last_decision %s\n", IXOgetLastBinderLog(c->engine()));
  traceModel(*c, "after the changes");
  return 0;
}

void BM_ToRest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ToRest r;
  for (auto _ : state) {
    std::unique_ptr<ClusterMirror> c;
    r = toRest(c, n);
    state.SetIterationTime(r.total);
  }
  state.counters["build_ms"] = r.build * 1e3;
  state.counters["decide_ms"] = r.decisions * 1e3;
  state.counters["decisions"] = r.rounds;
  state.counters["online"] = static_cast<double>(r.orders.online);
}
BENCHMARK(BM_ToRest)->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_Failures(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<ClusterMirror> c;
  toRest(c, n);
  Failures f;
  for (auto _ : state) {
    f = failures(*c, kLaterFailures);
    state.SetIterationTime(f.first);
  }
  state.counters["first_us"] = f.first * 1e6;
  state.counters["later_us"] = f.laterMean * 1e6;
  state.counters["later_max_us"] = f.laterMax * 1e6;
}
BENCHMARK(BM_Failures)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChangeOneGroup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<ClusterMirror> c;
  toRest(c, n);
  int i = 0;
  Change last;
  for (auto _ : state) {
    last = changeOne(*c, changedGroup(*c, i), 1 + i % 2, state.range(1) != 0);
    state.SetIterationTime(last.total);
    ++i;
  }
  state.counters["keep_us"] = last.keep * 1e6;
  state.counters["complete_us"] = last.complete * 1e6;
  state.counters["decide_us"] = last.decision * 1e6;
}
BENCHMARK(BM_ChangeOneGroup)
    ->ArgsProduct({{1000, 10000, 50000}, {0, 1}})
    ->ArgNames({"resources", "keep_rest"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--change") == 0) {
    char* end = nullptr;
    errno = 0;
    const long count = std::strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || count <= 0 || count > 1000000) {
      std::fprintf(stderr, "bench_wexae_decide: --change needs a resource count\n");
      return 1;
    }
    return changeRun(static_cast<int>(count));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--fair") == 0) {
    char* end = nullptr;
    errno = 0;
    const long count = std::strtol(argv[2], &end, 10);
    const int n =
        errno == 0 && end != argv[2] && *end == '\0' && count <= 1000000 ? static_cast<int>(count) : 0;
    bool restOnly = false;
    const char* tracePath = nullptr;
    bool usage = false;
    for (int i = 3; i < argc && !usage; ++i) {
      if (std::strcmp(argv[i], "--rest") == 0 && !restOnly)
        restOnly = true;
      else if (std::strcmp(argv[i], "--trace") == 0 && tracePath == nullptr && i + 1 < argc)
        tracePath = argv[++i];
      else
        usage = true;
    }
    if (usage) {
      std::fprintf(stderr, "bench_wexae_decide: --fair N [--rest] [--trace FILE]\n");
      return 1;
    }
    if (n <= 0) {
      std::fprintf(stderr, "bench_wexae_decide: --fair needs a resource count\n");
      return 1;
    }
    if (tracePath != nullptr) {
      trace = std::fopen(tracePath, "w");
      if (trace == nullptr) {
        std::fprintf(stderr, "bench_wexae_decide: %s: %s\n", tracePath, std::strerror(errno));
        return 1;
      }
    }
    const int rc = fairRun(n, !restOnly);
    if (trace != nullptr && std::fclose(trace) != 0) {
      std::fprintf(stderr, "bench_wexae_decide: %s: %s\n", tracePath, std::strerror(errno));
      return 1;
    }
    return rc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
