// Agreed-order rounds on a private corosync with three members: this
// process and two more members (this program re-run with "--member"). A
// round is one multicast until its own delivery, which comes only once
// corosync has ordered it for the whole group: the floor any protocol of
// group services pays per phase; and a bare proposal with every member's
// vote (two rounds), the floor of a two-phase protocol.
//
// With the group-services client built (QN_BENCH_GSCL), also protocols of
// group services on the same corosync: three providers (this process and
// two more, "--provider N"), a two-phase provider message from this one,
// every member approving in phase 1; time from proposal to approval.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agreed_round.h"
#include "moxa_gscl/GSCorosyncBus.h"
#include "qn/mutex.h"
#include "qn_cluster/PrivateCorosync.h"

#ifdef QN_BENCH_GSCL
#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSProvider.h"
#endif

namespace {

constexpr char kGroup[] = "bench.round";
constexpr int kMembers = 3;

// A member of the bare rounds. A proposal ('P') is answered by every
// member with a vote ('V') from its delivery call, as the least a two-phase
// protocol needs; anything else is a plain round.
constexpr unsigned char kPropose = 'P';
constexpr unsigned char kVote = 'V';

class Member : public bench_round::RoundMember {
 public:
  moxa_gscl::GSBus* bus = nullptr;
  long votes QN_GUARDED_BY(mu) = 0;

 protected:
  bool take(unsigned char first) override {
    if (first == kPropose) {
      if (bus) bus->multicast(&kVote, 1);
      return true;
    }
    if (first != kVote) return false;
    qn::MutexLock l(mu);
    ++votes;
    cv.notify_all();
    return true;
  }
};

struct Setup {
  qn_cluster::PrivateCorosync corosync{"bench"};
  std::vector<qn_cluster::ChildProcess> others;
  moxa_gscl::GSCorosyncBus bus;
  Member member;
  std::thread dispatcher;
  std::string error;
  bool ok = false;

  Setup() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || !corosync.start(&error)) return;
    self[n] = '\0';
    for (int i = 1; i < kMembers; ++i) {
      qn_cluster::ChildProcess p;
      qn_cluster::SpawnOptions o;
      o.argv = {self, "--member"};
      std::string line;
      if (!corosync.spawn(o, &p, &error) || !p.readLine(&line)) return;
      others.push_back(std::move(p));
    }
    if (!corosync.enterNamespace(&error) || bus.join(kGroup, &member) != moxa_gscl::GS_BUS_OK) return;
    member.self = bus.self();
    member.bus = &bus;
    dispatcher = std::thread([this] { bus.dispatch(); });
    qn::MutexLock l(member.mu);
    l.wait(member.cv, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return member.size == kMembers; });
    ok = true;
  }
  ~Setup() {
    bus.quit();
    if (dispatcher.joinable()) dispatcher.join();
    corosync.leaveNamespace();
  }
};

Setup* setup = nullptr;
// Median of the smallest bare round, the floor protocols are compared with.
double floorMedianUs = 0;

using bench_round::Latencies;

void BM_AgreedRound(benchmark::State& state) {
  if (!setup || !setup->ok) {
    state.SkipWithError(("no private corosync: " + (setup ? setup->error : std::string())).c_str());
    return;
  }
  const double median = bench_round::runAgreedRounds(state, setup->bus, setup->member,
                                                     static_cast<std::size_t>(state.range(0)));
  if (state.range(0) == 64) floorMedianUs = median;
}
BENCHMARK(BM_AgreedRound)->Arg(64)->Arg(4096)->UseRealTime();

// A proposal and every member's vote on it, bare: two rounds back to back.
void BM_ProposalAndVotes(benchmark::State& state) {
  if (!setup || !setup->ok) {
    state.SkipWithError("no private corosync");
    return;
  }
  Latencies lat;
  for (auto _ : state) {
    lat.start();
    long before;
    {
      qn::MutexLock l(setup->member.mu);
      before = setup->member.votes;
    }
    while (setup->bus.multicast(&kPropose, 1) == moxa_gscl::GS_BUS_AGAIN) {
    }
    qn::MutexLock l(setup->member.mu);
    l.wait(setup->member.cv,
           [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return setup->member.votes >= before + kMembers; });
    lat.stop();
  }
  lat.report(state, floorMedianUs);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProposalAndVotes)->UseRealTime();

#ifdef QN_BENCH_GSCL
using namespace moxa_gscl_V1;

constexpr char kProviderGroup[] = "bench.proto";

class BenchProvider : public GSProvider {
 public:
  BenchProvider(GSController* c, std::uint32_t node) : GSProvider(c, kProviderGroup, 1, "bench") {
    GSGroupAttributes a;
    a.groupName = kProviderGroup;
    a.timeLimit = 10;
    setGroupAttributes(a);
    setProviderId(node);
  }
  void nPhaseCb(const GSNotification&) override { vote(HA_GS_VOTE_APPROVE, HA_GS_VOTE_APPROVE); }
  void approvedCb(const GSNotification& n) override {
    qn::MutexLock l(mu);
    if (n.requestType == HA_GS_JOIN) members = static_cast<int>(n.members.size());
    if (n.requestType == HA_GS_PROVIDER_MESSAGE) ++approved;
    cv.notify_all();
  }
  void rejectedCb(const GSNotification&) override {
    qn::MutexLock l(mu);
    ++rejected;
    cv.notify_all();
  }
  void delayedErrorCb(const GSNotification&) override {
    qn::MutexLock l(mu);
    ++rejected;
    cv.notify_all();
  }
  qn::Mutex mu;
  std::condition_variable cv;
  int members QN_GUARDED_BY(mu) = 0;
  long approved QN_GUARDED_BY(mu) = 0;
  long rejected QN_GUARDED_BY(mu) = 0;
};

// One provider process: controller, dispatch thread, joined provider.
struct ProviderMember {
  GSController controller;
  std::unique_ptr<BenchProvider> provider;
  std::thread dispatcher;
  bool ok = false;

  explicit ProviderMember(std::uint32_t node) {
    GSControllerConfig c;
    c.nodeNumber = node;
    c.busFactory = moxa_gscl::GSCorosyncBus::factory();
    if (controller.initialise(c) != HA_GS_OK) return;
    dispatcher = std::thread([this] {
      while (controller.dispatch(1) == HA_GS_OK) {
      }
    });
    provider = std::make_unique<BenchProvider>(&controller, node);
    if (provider->joinGroup() != HA_GS_OK) return;
    qn::MutexLock l(provider->mu);
    l.wait(provider->cv,
           [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return provider->members > 0 || provider->rejected > 0; });
    ok = provider->members > 0;
  }
  ~ProviderMember() {
    if (provider) provider->goodbyeGroup();
    controller.quit();
    if (dispatcher.joinable()) dispatcher.join();
  }
};

struct ProviderSetup {
  std::vector<qn_cluster::ChildProcess> others;
  std::unique_ptr<ProviderMember> self;
  bool ok = false;

  explicit ProviderSetup(Setup& base) {
    if (!base.ok) return;
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    // One at a time, so that no join collides with another.
    for (int node = 2; node <= kMembers; ++node) {
      qn_cluster::ChildProcess p;
      qn_cluster::SpawnOptions o;
      o.argv = {exe, "--provider", std::to_string(node)};
      std::string line;
      if (!base.corosync.spawn(o, &p, &base.error) || !p.readLine(&line) || line != "joined") return;
      others.push_back(std::move(p));
    }
    self = std::make_unique<ProviderMember>(1);
    if (!self->ok) return;
    qn::MutexLock l(self->provider->mu);
    ok = self->provider->members == kMembers;
  }
};

ProviderSetup* providers = nullptr;

void BM_TwoPhaseProtocol(benchmark::State& state) {
  if (!providers || !providers->ok) {
    state.SkipWithError("no three providers on the private corosync");
    return;
  }
  BenchProvider& p = *providers->self->provider;
  const char msg[8] = "bench";
  Latencies lat;
  for (auto _ : state) {
    lat.start();
    long before;
    {
      qn::MutexLock l(p.mu);
      before = p.approved + p.rejected;
    }
    if (p.send_message(msg, sizeof msg, HA_GS_N_PHASE, 10) != HA_GS_OK) {
      state.SkipWithError("proposal refused");
      return;
    }
    qn::MutexLock l(p.mu);
    l.wait(p.cv, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return p.approved + p.rejected > before; });
    lat.stop();
  }
  lat.report(state, floorMedianUs);
  qn::MutexLock l(p.mu);
  if (p.rejected) state.SkipWithError("a protocol was rejected");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoPhaseProtocol)->UseRealTime();

int runProvider(std::uint32_t node) {
  ProviderMember m(node);
  if (!m.ok) return 1;
  bench_round::sayJoinedAndStay();
  return 0;
}
#endif

// The other members: join, then stay until the input ends.
int runMember() {
  moxa_gscl::GSCorosyncBus bus;
  Member member;
  member.bus = &bus;
  if (bus.join(kGroup, &member) != moxa_gscl::GS_BUS_OK) return 1;
  std::thread t([&] { bus.dispatch(); });
  bench_round::sayJoinedAndStay();
  bus.quit();
  t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--member") return runMember();
#ifdef QN_BENCH_GSCL
  if (argc > 2 && std::string(argv[1]) == "--provider") return runProvider(std::stoul(argv[2]));
#endif
  benchmark::Initialize(&argc, argv);
  Setup s;
  setup = &s;
#ifdef QN_BENCH_GSCL
  ProviderSetup p(s);
  providers = &p;
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef QN_BENCH_GSCL
  providers = nullptr;
#endif
  setup = nullptr;
  return 0;
}
