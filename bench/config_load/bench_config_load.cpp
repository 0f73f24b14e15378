// The start-up load of a stored configuration, in process, through the
// daemon's own class builders (RsrcBuilders over the class control points
// of the equivalencies, groups, managed resources and relationships):
//
//   Load/N:            N managed resources in N/5 groups (five each) with
//                      4N/5 relationships (a chain of four in each group,
//                      DependsOn and StartAfter in turn); the rows are
//                      stored in the registry first, as the classes'
//                      commits store them, and then the master's load
//                      (zenor_config::verifyConfig) builds every object and
//                      tree from them. Goal at N = 10,000: <= 2 s from the
//                      start of the load to all trees defined.
//   ManagedRebuild/N:  the managed resources' rebuild alone, through the
//                      builders (ManagedResourceRccp::createRsrc), of N
//                      stored memberships, their groups built before.
//                      Goal at N = 1,000: <= 1 s.
//
// Every run checks that all was built: each membership linked into its
// group, a tree for each group, every relationship, no resource left
// waiting for a first state and no pause of the managed rebuild.
//
// The owned resources (the applications the memberships manage) are known
// to the core object before the load, as the Tarn layer registers them;
// their validation and event registration answer at once (no monitoring
// subsystem here), so the figures are the daemon's own work.
//
// Each benchmark runs its world several times: the first run of a process
// pays for the allocator's growth and cold caches, so it is reported apart
// (first_s) from the later ones (later_s), and with the process's peak
// resident size (getrusage ru_maxrss) before and after. At exit the bench
// prints the whole process's wall time and peak resident size. For a
// size's first run in a fresh process run it alone
// (--benchmark_filter=Load/10000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "morvane/config/ConfigLoad.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcBuilders.h"
#include "morvane/rsrc/RsrcEquivalency.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcManagedResourceRebuild.h"
#include "morvane/rsrc/RsrcRelationship.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "rel_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point gProcessStart = Clock::now();

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peakRssMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

constexpr int kMembersPerGroup = 5;

// The real builders, each step timed.
class TimedBuilders : public zenor_config::ClassBuilders {
 public:
  explicit TimedBuilders(zenor_config::ClassBuilders& real) : real_(real) {}
  ClassAnswer readClass(const char* className) override { return real_.readClass(className); }
  void serveCommands() override { real_.serveCommands(); }
  void buildEquivalencies() override {
    timed(equivalencies, [&] { real_.buildEquivalencies(); });
  }
  void buildGroups() override {
    timed(groups, [&] { real_.buildGroups(); });
  }
  void buildParallelGroups() override { real_.buildParallelGroups(); }
  void buildManagedResources() override {
    timed(managed, [&] { real_.buildManagedResources(); });
  }
  void readControlSettings() override { real_.readControlSettings(); }
  void buildRelationships() override {
    timed(relationships, [&] { real_.buildRelationships(); });
  }

  double equivalencies = 0, groups = 0, managed = 0, relationships = 0;

 private:
  static void timed(double& into, const std::function<void()>& step) {
    const Clock::time_point t = Clock::now();
    step();
    into += secondsSince(t);
  }
  zenor_config::ClassBuilders& real_;
};

// One master's world (the relationship class's test fixture: a core object,
// a registry with the daemon's classes and a single-node update
// controller), with the class control points of the load.
class LoadWorld : public reltest::RelFixture {
 public:
  void TestBody() override {}
  void open() {
    SetUp();
    // The framework's control point owns them.
    new morvane_rsrc::EquivalencyRccp(rmcp_.get(), &where_);
    groups_rccp_ = new morvane_rsrc::ResourceGroupRccp(rmcp_.get(), &where_);
    managed_ = new morvane_rsrc::ManagedResourceRccp(rmcp_.get(), &where_);
    relationships_ = new morvane_rsrc::ManagedRelationshipRccp(rmcp_.get(), &where_);
    morvane_rsrc::ManagedResourceRebuildHooks h;
    h.schedule = [](std::function<void()> task) { task(); };
    h.validate = [](const qn_resource_handle*, std::int32_t* states, std::uint32_t n) {
      for (std::uint32_t i = 0; i < n; ++i) states[i] = 1;
    };
    h.registerEvents = [](Resource*) {};
    h.after = [this](int, const std::function<void()>& step) {
      ++pauses_;
      step();
    };
    morvane_rsrc::setManagedResourceRebuildHooks(h);
  }
  void close() {
    // What the load built goes with the fixture's own objects.
    for (ResBase* o = core_->getFirst(LISTRG, false); o != nullptr; o = core_->getNext(LISTRG, false))
      if (o != core_->getDefaultRG() && std::find(groups_.begin(), groups_.end(), o) == groups_.end())
        groups_.push_back(static_cast<RG*>(o));
    morvane_rsrc::setManagedResourceRebuildHooks({});
    TearDown();
  }

  // Stores `members` memberships in members/5 groups, with a chain of
  // relationships in each group when `relationships`; one update.
  void store(int members, bool relationships) {
    const int groups = members / kMembersPerGroup;
    std::vector<std::string> names;
    std::vector<std::vector<qn_resource_handle>> owned(groups);
    UpdObj* u = ctl_->newUpdObj(upd_seam::kCommandUpd);
    if (ctl_->bgnUpdate(u) != upd_seam::kOwned) std::abort();
    for (int g = 0; g < groups; ++g) {
      names.push_back("rg" + std::to_string(g));
      stage(morvane_rsrc::kObjResourceGroup, groups_rccp_, {str(2, names.back().c_str())});
      for (int m = 0; m < kMembersPerGroup; ++m) {
        const std::string name = names.back() + "_app" + std::to_string(m);
        owned[g].push_back(*resource(name.c_str())->getRsrcHndl());
        stage(morvane_rsrc::kObjManagedResource, managed_,
              {rh(2, &owned[g].back()), str(4, names.back().c_str())});
      }
    }
    if (relationships) {
      int n = 0;
      for (int g = 0; g < groups; ++g)
        for (int m = 0; m + 1 < kMembersPerGroup; ++m) {
          cfgtest::HandleArray target({owned[g][m + 1]});
          const std::string name = "rel" + std::to_string(n);
          stage(morvane_rsrc::kObjManagedRelationship, relationships_,
                {rh(morvane_rsrc::kRelSource, &owned[g][m]), handles(morvane_rsrc::kRelTarget, target),
                 u32(morvane_rsrc::kRelRelationship, (n++ % 2) == 0 ? DEPENDSON : STARTAFTER),
                 str(morvane_rsrc::kRelName, name.c_str())});
        }
    }
    ctl_->endUpdate(u);
    if (u->getRC() != upd_seam::kSuccessful) std::abort();
    ctl_->CMDComplete(u);
    ctl_->deleteUpdObj(u);
  }

  // The master's whole load through the daemon's builders.
  TimedBuilders loadAll() {
    morvane_rsrc::RsrcBuilders real(rmcp_.get(), core_);
    TimedBuilders timed(real);
    load(timed);
    return timed;
  }
  // The groups alone (before a rebuild of the memberships), then the
  // memberships, each through the daemon's builders.
  void buildGroups() { morvane_rsrc::RsrcBuilders(rmcp_.get(), core_).buildGroups(); }
  void rebuildMembers() { morvane_rsrc::RsrcBuilders(rmcp_.get(), core_).buildManagedResources(); }

  // Aborts unless every stored object was built.
  void expectBuilt(int members, bool relationships) {
    const int groups = members / kMembersPerGroup;
    int built = 0;
    for (ResBase* o = core_->getFirst(LISTMGDRSRC, false); o != nullptr;
         o = core_->getNext(LISTMGDRSRC, false))
      if (o->getKind(true) == RESOURCE && static_cast<Resource*>(o)->isMgdRes() &&
          static_cast<Resource*>(o)->getRG() != nullptr)
        ++built;
    const int rels = core_->getCount(LISTMGDREL);
    const int rgs = core_->getCount(LISTRG) - 1;  // the default group
    // A tree for each group (and the default group's).
    const int trees = core_->getCount(LISTROOT) - 1;
    const int wantRels = relationships ? groups * (kMembersPerGroup - 1) : 0;
    // Nothing waits for a first state.
    const int waiting = core_->getCount(LISTINVALID);
    if (built != members || rgs != groups || trees != groups || rels != wantRels || pauses_ != 0 ||
        waiting != 0) {
      std::fprintf(stderr,
                   "built %d of %d members, %d of %d groups, %d trees, %d of %d relationships, %d pauses, %d "
                   "waiting\n",
                   built, members, rgs, groups, trees, rels, wantRels, pauses_, waiting);
      std::abort();
    }
  }

 private:
  void stage(std::uint32_t type, morvane_rsrc::RsrcRccp* rccp, std::vector<rm_attribute_value> values) {
    qn_resource_handle h = rccp->makeResourceHandles(1, 0, 1);
    values.insert(values.begin(), rh(0, &h));
    values.push_back(u32(1, 1));
    ctl_->registry()->addResource(type, &h, values.data(), static_cast<std::uint32_t>(values.size()));
  }

  morvane_rsrc::ResourceGroupRccp* groups_rccp_ = nullptr;
  morvane_rsrc::ManagedResourceRccp* managed_ = nullptr;
  morvane_rsrc::ManagedRelationshipRccp* relationships_ = nullptr;
  int pauses_ = 0;
};

// Runs `once` (which answers the seconds it timed) each iteration and sets
// the first/later figures and the peak resident sizes.
void measure(benchmark::State& state, const char* what, const std::function<double()>& once) {
  double first = 0, later = 0;
  int runs = 0;
  const double rssBefore = peakRssMB();
  double rssFirst = 0;
  for (auto _ : state) {
    const double s = once();
    state.SetIterationTime(s);
    if (runs == 0) {
      first = s;
      rssFirst = peakRssMB();
    } else {
      later += s;
    }
    ++runs;
    std::fprintf(stderr, "%s/%lld run %d: %.3f s, peak RSS %.1f MB\n", what,
                 static_cast<long long>(state.range(0)), runs, s, peakRssMB());
  }
  state.counters["first_s"] = first;
  if (runs > 1) state.counters["later_s"] = later / (runs - 1);
  state.counters["rss_before_MB"] = rssBefore;
  state.counters["rss_first_MB"] = rssFirst;
  state.counters["rss_end_MB"] = peakRssMB();
}

void BM_Load(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double groups = 0, managed = 0, relationships = 0;
  measure(state, "Load", [&] {
    LoadWorld world;
    world.open();
    world.store(n, true);
    const Clock::time_point t = Clock::now();
    const TimedBuilders steps = world.loadAll();
    const double s = secondsSince(t);
    groups += steps.groups;
    managed += steps.managed;
    relationships += steps.relationships;
    world.expectBuilt(n, true);
    world.close();
    return s;
  });
  const double runs = static_cast<double>(state.iterations());
  state.counters["groups_s"] = groups / runs;
  state.counters["managed_s"] = managed / runs;
  state.counters["relationships_s"] = relationships / runs;
}
BENCHMARK(BM_Load)->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_ManagedRebuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  measure(state, "ManagedRebuild", [&] {
    LoadWorld world;
    world.open();
    world.store(n, false);
    world.buildGroups();
    const Clock::time_point t = Clock::now();
    world.rebuildMembers();
    const double s = secondsSince(t);
    world.expectBuilt(n, false);
    world.close();
    return s;
  });
}
BENCHMARK(BM_ManagedRebuild)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "whole process: %.3f s wall, peak RSS %.1f MB\n", secondsSince(gProcessStart),
               peakRssMB());
  return 0;
}
