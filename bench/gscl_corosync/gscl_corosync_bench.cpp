// Agreed-order rounds on a private corosync with three members: this
// process and two more members (this program re-run with "--member"). A
// round is one multicast until its own delivery, which comes only once
// corosync has ordered it for the whole group: the floor any protocol of
// group services pays per phase.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/GSCorosyncBus.h"
#include "qn/mutex.h"
#include "qn_cluster/PrivateCorosync.h"

namespace {

constexpr char kGroup[] = "bench.round";
constexpr int kMembers = 3;

class Member : public moxa_gscl::GSBusListener {
 public:
  void busDeliver(const moxa_gscl::GSBusAddress& from, const void*, std::size_t) override {
    if (from != self) return;
    qn::MutexLock l(mu);
    ++delivered;
    cv.notify_all();
  }
  void busConfiguration(const std::vector<moxa_gscl::GSBusAddress>& m, const std::vector<moxa_gscl::GSBusAddress>&,
                        const std::vector<moxa_gscl::GSBusLeaver>&) override {
    qn::MutexLock l(mu);
    members = static_cast<int>(m.size());
    cv.notify_all();
  }
  moxa_gscl::GSBusAddress self;
  qn::Mutex mu;
  std::condition_variable cv;
  long delivered QN_GUARDED_BY(mu) = 0;
  int members QN_GUARDED_BY(mu) = 0;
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
    dispatcher = std::thread([this] { bus.dispatch(); });
    qn::MutexLock l(member.mu);
    l.wait(member.cv, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return member.members == kMembers; });
    ok = true;
  }
  ~Setup() {
    bus.quit();
    if (dispatcher.joinable()) dispatcher.join();
    corosync.leaveNamespace();
  }
};

Setup* setup = nullptr;

void BM_AgreedRound(benchmark::State& state) {
  if (!setup || !setup->ok) {
    state.SkipWithError(("no private corosync: " + (setup ? setup->error : std::string())).c_str());
    return;
  }
  std::vector<unsigned char> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    long before;
    {
      qn::MutexLock l(setup->member.mu);
      before = setup->member.delivered;
    }
    while (setup->bus.multicast(msg.data(), msg.size()) == moxa_gscl::GS_BUS_AGAIN) {
    }
    qn::MutexLock l(setup->member.mu);
    l.wait(setup->member.cv, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return setup->member.delivered > before; });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgreedRound)->Arg(64)->Arg(4096)->UseRealTime();

// The other members: join, then stay until the input ends.
int runMember() {
  moxa_gscl::GSCorosyncBus bus;
  Member member;
  if (bus.join(kGroup, &member) != moxa_gscl::GS_BUS_OK) return 1;
  std::thread t([&] { bus.dispatch(); });
  std::printf("joined\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  bus.quit();
  t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--member") return runMember();
  benchmark::Initialize(&argc, argv);
  Setup s;
  setup = &s;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
