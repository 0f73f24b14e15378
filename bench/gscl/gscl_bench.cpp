// Two-phase provider messages among three providers on the in-process bus:
// one member proposes, every member approves in phase 1; the time from the
// proposal to the proposer's approval.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSLocalBus.h"
#include "moxa_gscl/GSProvider.h"

namespace {

using namespace moxa_gscl_V1;

class Approver : public GSProvider {
 public:
  using GSProvider::GSProvider;
  void nPhaseCb(const GSNotification&) override { vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE); }
  // Runs on a dispatch thread, so the counts change under the mutex that the waiting benchmark
  // thread also holds to read them. Joins raise approvals too, so a waiter compares with an
  // earlier reading, not with zero.
  void approvedCb(const GSNotification& n) override {
    std::lock_guard<std::mutex> lk(m);
    if (n.requestType == HA_GS_JOIN) members = n.members.size();
    ++approvals;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t members = 0;
  std::uint64_t approvals = 0;
};

struct Node {
  Node(moxa_gscl::GSLocalHub& hub, std::uint32_t n) {
    GSControllerConfig cfg;
    cfg.nodeNumber = n;
    cfg.busFactory = hub.factory(n, n);
    controller.initialise(cfg);
    provider = std::make_unique<Approver>(&controller, "bench.group", 1, "bench.group");
    for (auto& t : threads)
      t = std::thread([this] {
        while (controller.dispatch(1) == HA_GS_OK) {
        }
      });
  }
  // Order matters: quit comes before the joins so that the dispatch loops can end, and the
  // provider is freed only after them, as a callback could still be running on it.
  ~Node() {
    provider->goodbyeGroup();
    controller.quit();
    for (auto& t : threads) t.join();
    provider.reset();
  }
  GSController controller;
  std::unique_ptr<Approver> provider;
  std::thread threads[2];
};

void BM_TwoPhaseProtocolThreeMembers(benchmark::State& state) {
  // Declared before the nodes so that it outlives their controllers, which use its bus factories.
  moxa_gscl::GSLocalHub hub;
  std::vector<std::unique_ptr<Node>> nodes;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    nodes.push_back(std::make_unique<Node>(hub, n));
    nodes.back()->provider->joinGroup();
    Approver& p = *nodes.back()->provider;
    std::unique_lock<std::mutex> lk(p.m);
    // Joins go one at a time: node 2 must see two members before node 3 starts.
    p.cv.wait(lk, [&] { return p.members == n; });
  }
  Approver& proposer = *nodes[0]->provider;
  const char msg[64] = {};
  for (auto _ : state) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lk(proposer.m);
      // Read before sending, so an approval that beats the wait still counts: with 3 before and 4
      // after, the wait returns at once.
      before = proposer.approvals;
    }
    // A colliding proposal is retried at once, within the measured time.
    while (proposer.send_message(msg, sizeof msg, HA_GS_N_PHASE, 0) == HA_GS_COLLIDE) {
    }
    std::unique_lock<std::mutex> lk(proposer.m);
    proposer.cv.wait(lk, [&] { return proposer.approvals > before; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoPhaseProtocolThreeMembers)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
