// Teardown of many linked automation objects: N resources, each a member of
// a group of 100 and listing two of four nodes, destroyed in turn, then the
// groups and the nodes. One run per N (the whole teardown is the figure;
// /usr/bin/time on one filtered run gives the whole process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"

namespace {

constexpr int kGroupSize = 100;
constexpr int kNodes = 4;

struct Objects {
  std::vector<ResBase*> resources, groups, nodes;
};

Objects build(int n) {
  Objects o;
  for (int i = 0; i < kNodes; ++i) o.nodes.push_back(new Node(i + 1, i + 1));
  for (int i = 0; i < n; ++i) {
    if (i % kGroupSize == 0) o.groups.push_back(new RG());
    auto* r = new Resource();
    const qn_resource_handle h{0x77, 1, static_cast<std::uint32_t>(i), 2, 3};
    r->setRsrcHndl(&h);
    r->setMgdRes(true);
    o.groups.back()->chgResinList(CHG_ADD, MBRS, r, false, true);
    for (int k = 0; k < 2; ++k)
      r->chgResinList(CHG_ADD, NODELIST, o.nodes[static_cast<std::size_t>((i + k) % kNodes)], false, true);
    o.resources.push_back(r);
  }
  return o;
}

void BM_TeardownListedObjects(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    Objects o = build(n);
    const auto start = std::chrono::steady_clock::now();
    for (ResBase* r : o.resources) delete r;
    for (ResBase* g : o.groups) delete g;
    for (ResBase* x : o.nodes) delete x;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    seconds += took.count();
  }
  const double destroyed =
      static_cast<double>(n + n / kGroupSize + kNodes) * static_cast<double>(state.iterations());
  state.counters["objects"] = static_cast<double>(n);
  state.counters["us_per_object"] = seconds * 1e6 / destroyed;
}
BENCHMARK(BM_TeardownListedObjects)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
