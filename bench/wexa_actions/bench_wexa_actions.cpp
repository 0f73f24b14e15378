// From a failed constituent to the online request for its replacement,
// through the engine and the bridge.
//
// FailedToOnline/G: G groups, each holding one floating resource with a
// constituent on each of two nodes, running on the first node (3 x G
// running resources). One iteration reports one group's running
// constituent failed, in a sequence of the engine queue (run on this
// thread, as the queue thread runs it), and stops the clock when the online
// request of the constituent on the other node is handed to the session.
// Counters: "requests" the requests handed to the session per failure (only
// the failed tree's: goal 1), the iteration time the time to the online
// request (goal: 10 ms or less at 10,000 resources; an iteration that gave
// no online records the whole call and is counted in "withoutOnline").
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../wexa_queue/quiet_host.h"
#include "TarnDoubles.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/ActionChecks.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaActions.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// The session double, noting when a request is handed to it.
class TimedPort : public tarntest::FakeTarn {
 public:
  void submitRequest(unsigned g, QUIVRequestRootV1* req, QUIVResponseBaseV1* resp) override {
    last = Clock::now();
    ++submitted;
    FakeTarn::submitRequest(g, req, resp);
  }
  Clock::time_point last{};
  long submitted = 0;
};

struct Domain {
  explicit Domain(int groups) {
    installEngineNamer();
    for (int i = 0; i < 2; ++i) {
      nodes.push_back(std::make_unique<Node>(i + 1, 101 + i));
      nodes.back()->setName(i == 0 ? "alpha" : "beta");
      nodes.back()->setState(NODE_UP);
    }
    for (int g = 0; g < groups; ++g) makeGroup(g);
    for (auto& n : nodes) n->inUse(true);
    queue.createBridge();
    queue.setActionRunner([this](Action* act) { actions.run(act); });
    setActionAnswerSink(&actions);
    setResourceTimeOuts(&actions);
    queue.activate(1);
    WexaBridge& b = *queue.bridge();
    b.beginSequence();
    b.initializeCluster();
    for (auto& n : nodes) b.defineNode(n.get());
    for (RG* g : rgs) b.defineResource(g);
    b.endSequence(nullptr, nullptr, nullptr, nullptr);
    // Running: every group online on alpha, known so to the engine before
    // it starts deciding.
    queue.invokeWEXA(WexaArgs<SET_SESSION>{true}, 0);
    queue.invokeWEXA(WexaArgs<SET_QUORUM>{true, false}, 0);
    for (auto& n : nodes)
      queue.invokeWEXA(WexaArgs<REPORT_STATE>{n.get(), static_cast<unsigned>(NODE_UP)}, 0);
    b.beginSequence();
    for (std::size_t i = 0; i < onAlpha.size(); ++i) {
      b.reportState(onAlpha[i], TARN_OPSTATE_ONLINE);
      b.reportState(onBeta[i], TARN_OPSTATE_OFFLINE);
    }
    b.endSequence(nullptr, nullptr, nullptr, nullptr);
    queue.invokeWEXA(WexaArgs<START_WEXA>{}, 0);
  }
  ~Domain() {
    setActionAnswerSink(nullptr);
    port.drain();
    setResourceTimeOuts(nullptr);
    actions.stopAllTimeOuts();
  }
  Resource* resource(std::uint32_t type, const std::string& name, Node* on) {
    resources.push_back(std::make_unique<Resource>(type));
    Resource* r = resources.back().get();
    r->setName(name.c_str());
    if (on != nullptr) r->setNode(on);
    r->setMandatory(1);
    return r;
  }
  void makeGroup(int g) {
    const std::string name = "rg" + std::to_string(g);
    qn_resource_handle h{0x1000, static_cast<std::uint32_t>(g + 1), 0, 0, 0};
    auto* rg = new RG(name.c_str(), &h, 0, 4 + g, TARN_OPSTATE_ONLINE);
    rgs.push_back(rg);
    for (auto& n : nodes) rg->chgResinList(CHG_ADD, ALLOWEDNODES, n.get(), false, true);
    rg->setValid(true, false);
    Resource* agg = resource(RSRC_FLOATING, "ip" + std::to_string(g), nullptr);
    agg->setInstances(2);
    agg->setValid(true, false);
    for (auto& n : nodes) {
      Resource* c = resource(RSRC_FIXED, "ip" + std::to_string(g), n.get());
      c->setValid(true, false);
      agg->chgResinList(CHG_ADD, NODELIST, n.get(), false, true);
      agg->chgResinList(CHG_ADD, MBRS, c, false, true);
      c->setAggregate(agg);
      c->setRG(rg);
      c->setState(n.get() == nodes[0].get() ? TARN_OPSTATE_ONLINE : TARN_OPSTATE_OFFLINE);
      (n.get() == nodes[0].get() ? onAlpha : onBeta).push_back(c);
      c->inUse(true);
    }
    agg->setRG(rg);
    rg->chgResinList(CHG_ADD, MBRS, agg, false, true);
    agg->inUse(true);
    rg->inUse(true);
    rg->getRGToRsrc(false)->inUse(true);
    rg->getRoot()->setDefined(true);
    rg->getRoot()->setValid(true, false);
  }

  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Resource>> resources;
  std::vector<RG*> rgs;  // kept for the process's life
  std::vector<Resource*> onAlpha, onBeta;
  QuietHost host;
  WexaQueue queue{host};
  TimedPort port;
  ActionChecks checks{queue, [] { return DaemonStanding{true, false, true}; }};
  WexaActions actions{queue, host, checks, &port};
};

void BM_FailedToOnline(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  Domain d(groups);
  const long before = d.port.submitted;
  std::size_t next = 0;
  double worstUs = 0;
  long requests = 0;
  long withoutOnline = 0;
  for (auto _ : state) {
    Resource* failed = d.onAlpha[next];
    Resource* replacement = d.onBeta[next];
    next = (next + 1) % d.onAlpha.size();
    const long sentBefore = d.port.submitted;
    failed->setState(TARN_OPSTATE_FAILED_OFFLINE);
    const auto t0 = Clock::now();
    d.queue.invokeWEXA(WexaArgs<REPORT_STATE>{failed, static_cast<unsigned>(TARN_OPSTATE_FAILED_OFFLINE)}, 0);
    const auto t1 = Clock::now();
    const bool online = d.actions.inProgress(replacement, false);
    // Without an online the whole call counts: an iteration never
    // records less than it cost.
    if (!online) ++withoutOnline;
    const double us = std::chrono::duration<double, std::micro>((online ? d.port.last : t1) - t0).count();
    state.SetIterationTime(us / 1e6);
    worstUs = std::max(worstUs, us);
    requests += d.port.submitted - sentBefore;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["resources"] = static_cast<double>(d.resources.size());
  state.counters["requests"] = static_cast<double>(requests) / n;
  state.counters["worstUs"] = worstUs;
  state.counters["withoutOnline"] = static_cast<double>(withoutOnline);
  state.counters["setupRequests"] = static_cast<double>(before);
}
BENCHMARK(BM_FailedToOnline)
    ->Arg(100)
    ->Arg(3334)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// PushOneChangedGroup/G: in the running domain of FailedToOnline, one
// group defined again (a changed tree) and pushed: the replace of "ZENOR
// Resources" that makes that tree again and keeps every other one as it is
// (the iteration time is the push alone, Sync_Config; goal: 1 ms or less at
// any size). Counter "resources" as there.
void BM_PushOneChangedGroup(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  Domain d(groups);
  WexaBridge& b = *d.queue.bridge();
  std::size_t next = 0;
  for (auto _ : state) {
    b.beginSequence();
    b.defineResource(d.rgs[next]);
    next = (next + 97) % d.rgs.size();
    const auto t0 = Clock::now();
    b.Sync_Config();
    const auto t1 = Clock::now();
    b.endSequence(nullptr, nullptr, nullptr, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["resources"] = static_cast<double>(d.resources.size());
}
BENCHMARK(BM_PushOneChangedGroup)
    ->Arg(334)
    ->Arg(3334)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// ResolvePointer/N: an order's "config/pointer" back to its object among N
// live objects (the drain does it once per order): one look-up, flat in N.
void BM_ResolvePointer(benchmark::State& state) {
  std::vector<std::unique_ptr<Resource>> live;
  for (int i = 0; i < state.range(0); ++i) live.push_back(std::make_unique<Resource>(RSRC_FIXED));
  const std::string text = WexaBridge::configPointerText(live[live.size() / 2].get());
  for (auto _ : state) benchmark::DoNotOptimize(WexaBridge::resolveConfigPointer(text.c_str()));
}
BENCHMARK(BM_ResolvePointer)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

}  // namespace
BENCHMARK_MAIN();
