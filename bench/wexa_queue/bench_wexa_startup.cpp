// The configuration into the engine.
//
// StartUpPass/N: the start-up pass on the master with N managed resources
// in N/5 groups on three nodes: the deck, the cluster set-up and every node
// and tree in one sequence (the mirror of every object, the engine's first
// evaluation). Goal for 10,000: 1 s or less, and 300 MB or less for the
// process (the "maxRssMB" counter).
// (IdleSequence/N below: an empty sequence against that engine.)
// ChangedGroup/N: one group of that configuration changed (a member's
// mandatory attribute), from its tree's engine work to the end of its
// sequence. The replace push makes the changed tree again and keeps the
// others as they are in the engine; goal for 10,000: 20 ms or less, and a
// cost that grows with what changed rather than with N.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EngineStart.h"
#include "morvane/wexa/WexaQueue.h"
#include "quiet_host.h"
#include "morvane/wexa/WexaWork.h"

namespace {

constexpr int kPerGroup = 5;

// A configuration of `n` fixed resources in groups of five on three nodes.
struct Configuration {
  explicit Configuration(int n) {
    for (std::uint32_t i = 1; i <= 3; ++i) {
      nodes.push_back(std::make_unique<Node>(i, 100 + i));
      nodes.back()->setName(("node" + std::to_string(i)).c_str());
      nodes.back()->setState(NODE_UP);
    }
    for (int g = 0; g < n / kPerGroup; ++g) {
      groups.push_back(
          std::make_unique<RG>(("rg" + std::to_string(g)).c_str(), nullptr, 0, 1, TARN_OPSTATE_ONLINE));
      RG* rg = groups.back().get();
      for (auto& nd : nodes) rg->chgResinList(CHG_ADD, ALLOWEDNODES, nd.get(), false, true);
      for (int r = 0; r < kPerGroup; ++r) {
        resources.push_back(std::make_unique<Resource>(RSRC_FIXED));
        Resource* res = resources.back().get();
        res->setName(("r" + std::to_string(g) + "_" + std::to_string(r)).c_str());
        res->setNode(nodes[static_cast<std::size_t>(r) % nodes.size()].get());
        rg->chgResinList(CHG_ADD, MBRS, res, false, true);
      }
      rg->getRoot()->decInvalidCnt(rg->getRoot()->getInvalidCt(), false);
      roots.push_back(rg->getRoot());
    }
    for (auto& nd : nodes) nodePtrs.push_back(nd.get());
  }
  ~Configuration() {
    for (auto& g : groups) {
      Root* root = g->getRoot();
      Resource* companion = g->getRGToRsrc(false);
      g->setRoot(nullptr);
      delete root;
      delete companion;
    }
    resources.clear();
    groups.clear();
  }
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<Node*> nodePtrs;
  std::vector<std::unique_ptr<RG>> groups;
  std::vector<std::unique_ptr<Resource>> resources;
  std::vector<Root*> roots;
};

double maxRssMB() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Engine {
  Engine() : host(std::string(QN_BUILT_DECK_DIR) + "/ZENOR_LOGIC.QXT"), queue(host) {
    gpWEXAQ = &queue;
    queue.createBridge();
    queue.activate(1);
  }
  ~Engine() { gpWEXAQ = nullptr; }
  QuietHost host;
  WexaQueue queue;
};

void BM_StartUpPass(benchmark::State& state) {
  installEngineNamer();
  installWexaWork();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto config = std::make_unique<Configuration>(n);
    auto engine = std::make_unique<Engine>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(startUpPass(engine->queue, StartUpState{}, config->nodePtrs, config->roots));
    state.PauseTiming();
    engine.reset();
    config.reset();
    setEngineInitialized(false);
    state.ResumeTiming();
  }
  state.counters["maxRssMB"] = maxRssMB();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StartUpPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChangedGroup(benchmark::State& state) {
  installEngineNamer();
  installWexaWork();
  const int n = static_cast<int>(state.range(0));
  Configuration config(n);
  Engine engine;
  startUpPass(engine.queue, StartUpState{}, config.nodePtrs, config.roots);
  // A real change each time: a member of the first group turns mandatory
  // or not, its tree is marked changed, and the tree's own engine work (as
  // the queue thread runs it) pushes it in a sequence of its own.
  Root* changed = config.roots.front();
  Resource* member = config.resources.front().get();
  WorkBlock item;
  item.reason = CHANGE_TREE;
  std::uint32_t mandatory = 1;
  for (auto _ : state) {
    mandatory ^= 1u;
    member->setMandatory(mandatory);
    changed->setChanged();
    benchmark::DoNotOptimize(wexaWork(changed, &item, false));
  }
  setEngineInitialized(false);
  state.counters["maxRssMB"] = maxRssMB();
}
// IdleSequence/N: an engine call that changes nothing, in a sequence of its
// own, against the engine of that configuration with the logic deck loaded
// (what an idle sequence costs a running daemon); goal 20 us or less.
void BM_IdleSequence(benchmark::State& state) {
  installEngineNamer();
  installWexaWork();
  const int n = static_cast<int>(state.range(0));
  Configuration config(n);
  Engine engine;
  startUpPass(engine.queue, StartUpState{}, config.nodePtrs, config.roots);
  for (auto _ : state)
    benchmark::DoNotOptimize(engine.queue.invokeWEXA(WexaArgs<REPORT_NODE_USABILITY_STATE>{nullptr, 0u}, 0));
  setEngineInitialized(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleSequence)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ChangedGroup)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
