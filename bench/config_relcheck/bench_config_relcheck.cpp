// The check of a new relationship (verifyRelObj, with its circle and
// stop-order checks) against large existing configurations:
//   Chain:  r0 -> r1 -> ... -> r999 (DependsOn); a new a -> r0 walks the
//           whole chain and finds no circle.
//   FanOut: a new a -> {t0..t999}, each ti -> h, h the head of a chain of
//           1,000: without a record of what was expanded h's chain would be
//           walked once per target.
// Goal: <= 10 ms per check for each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cu_handle.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/config/ConfigVerifyRel.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/Group.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/tarnapi/TarnCore.h"

namespace {

constexpr std::uint16_t kAppClass = 30;
constexpr std::uint16_t kRelClassId = 6;
constexpr std::uint16_t kRGClassId = 4;

// Holds one core with a single application class and a single group. Resources and relationships
// are wired straight into the core's lists, so verifyRelObj runs only in check(). The constructor
// sets process-wide state (QN_ROOT, gpUpdCtl, gpZENOR, the Tarn core, the provider factory), so
// two worlds must not be alive at the same time.
class RelWorld {
 public:
  RelWorld() {
    char tmpl[] = "/tmp/bench_relcheck_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
    gpUpdCtl = &pools_;
    ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new Provider(); });
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
    // Each run has its own core object: the Tarn layer must see this one.
    tarnCore_ = new ZenorTarnCore(core_);
    setTarnCore(tarnCore_);
    core_->setZENORclass(LISTRG, kRGClassId);
    core_->setZENORclass(LISTMGDREL, kRelClassId);
    // The class info is filled in by hand and registered under both its number and its name. Both
    // entries point to the same object, which the destructor deletes once.
    app_ = new ClassInfo(kAppClass, kClsHasCtrlInterface, "Quor.Application");
    app_->setClsAttrAvail(true);
    app_->setAttrNameAvail(true);
    app_->setStateQueried(kQueriedAllStates);
    core_->mapInsert(kAppClass, app_);
    core_->mapInsert("Quor.Application", app_);
    core_->setHasClsInfo(true);
    qn_resource_handle gh = handle(kRGClassId);
    group_ = new RG("bench", &gh, 0, 0, TARN_OPSTATE_OFFLINE);
  }
  // Takes the world down from the relationships inwards. The first loop asks for the head of
  // LISTMGDREL again after each delete, so it ends only because a deleted relationship leaves that
  // list.
  ~RelWorld() {
    while (ResBase* rel = core_->getFirst(LISTMGDREL, false)) delete rel;
    // Each resource comes off the core's list before it is deleted, so that the list never holds a
    // pointer to freed memory.
    for (Resource* r : made_) {
      core_->removeThis(LISTMGDRSRC, r);
      delete r;
    }
    // The root and the companion resource are reachable only through the group, so both pointers
    // are fetched before the group is detached and deleted.
    Root* root = group_->getRoot();
    Resource* companion = group_->getRGToRsrc(false);
    group_->setRoot(nullptr);
    core_->removeThis(LISTRG, group_);
    core_->removeThis(LISTROOT, root);
    delete root;
    delete companion;
    delete group_;
    // Each global pointer is cleared before the object behind it is deleted. The class info goes
    // after the core, whose maps still refer to it.
    setTarnCore(nullptr);
    delete tarnCore_;
    gpZENOR.store(nullptr);
    delete core_;
    delete app_;
    ZENOR::setProviderFactory(nullptr);
    gpUpdCtl = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  // Groups, members and relationships draw on the same counter, so no two handles of a world share
  // a number. The increment comes first: the group gets 101 and the first member 102.
  qn_resource_handle handle(std::uint16_t classId) {
    qn_resource_handle h;
    cu_mk_resource_handle_1(classId, 1, 1, ++serial_, 9, &h);
    return h;
  }
  // Creates a resource and links it with the group in both directions: the resource points to the
  // group and its root, and the group lists it among its MBRS. The name takes the number that
  // handle() has just used, so the first member is "r102".
  Resource* member() {
    auto* r = new Resource(0);
    qn_resource_handle h = handle(kAppClass);
    r->setRsrcHndl(&h);
    r->setName(("r" + std::to_string(serial_)).c_str());
    r->setClassInfo(app_);
    core_->enqueue(LISTMGDRSRC, r);
    r->setRG(group_);
    r->setRoot(group_->getRoot());
    r->setMgdRes(true);
    group_->chgResinList(CHG_ADD, MBRS, r, false, true);
    made_.push_back(r);
    return r;
  }
  // Records the relationship on its source (SRC_OF) and for its targets (TGTS_OF), so that the
  // graph can be followed from existing objects. The fixture keeps no pointer to it; the
  // destructor finds it through LISTMGDREL.
  void relate(Resource* from, const std::vector<Resource*>& to) {
    qn_resource_handle h = handle(kRelClassId);
    auto* rel = new ManagedRelationship(&h, from->getRsrcHndl(), DEPENDSON, NOCONDITION, nullptr);
    rel->setSource(from);
    from->chgResinList(CHG_ADD, SRC_OF, rel, false, true);
    auto* members = new ResBasePtrList(to.begin(), to.end());
    rel->chgList(CHG_ADD, TGTS_OF, members, false);
    rel->setPtr(MBRS, members, false, false);
  }
  // Makes all members first and then links neighbours, so n members get n - 1 relationships: 1000
  // give 999. The benchmarks take front() of the result, so they need n to be at least 1.
  std::vector<Resource*> chain(int n) {
    std::vector<Resource*> c;
    for (int i = 0; i < n; ++i) c.push_back(member());
    for (int i = 0; i + 1 < n; ++i) relate(c[i], {c[i + 1]});
    return c;
  }
  // One check of a new DependsOn from `source` to `targets`; aborts on a
  // refusal (none is expected).
  void check(Resource* source, const std::vector<Resource*>& targets) {
    auto* array =
        static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + targets.size() * sizeof(qn_value_t)));
    // The array holds pointers into this vector, not handles of its own. They are taken only once
    // the vector is full, so no growth can move the handles, and the vector must outlive the call.
    std::vector<qn_resource_handle> hs;
    hs.reserve(targets.size());
    for (Resource* t : targets) hs.push_back(*t->getRsrcHndl());
    array->element_count = static_cast<std::uint32_t>(hs.size());
    for (std::size_t i = 0; i < hs.size(); ++i) array->elements[i].rh = &hs[i];
    ResBasePtrList found;
    Resource* src = nullptr;
    cu_error_t* e =
        zenor_config::verifyRelObj(*core_, source->getRsrcHndl(), array, DEPENDSON, NOCONDITION, nullptr,
                                   &found, src, nullptr, false, ObjectCore::VERIFY_NORMAL);
    // Frees only the array block; the handles belong to hs.
    std::free(array);
    if (e != nullptr) {
      std::fprintf(stderr, "refused: %u\n", static_cast<unsigned>(e->cu_error_id));
      std::abort();
    }
  }

 private:
  std::string dir_;
  // gpUpdCtl points at this member, so it must be reset before the world's storage goes away.
  UpdCtl pools_;
  ZENOR* core_ = nullptr;
  ZenorTarnCore* tarnCore_ = nullptr;
  ClassInfo* app_ = nullptr;
  RG* group_ = nullptr;
  std::vector<Resource*> made_;
  std::uint32_t serial_ = 100;
};

void BM_Chain(benchmark::State& state) {
  RelWorld world;
  std::vector<Resource*> c = world.chain(static_cast<int>(state.range(0)));
  Resource* a = world.member();
  // The new source has no relationships of its own, and check() creates none, so each iteration
  // meets the same graph. Building the handle array is part of the measured time.
  for (auto _ : state) world.check(a, {c.front()});
}
BENCHMARK(BM_Chain)->Arg(1000)->Unit(benchmark::kMillisecond);

// For n = 1000 the graph has 2,001 members and 1,999 relationships: 999 in the tail and one from
// each target to its head. Walking the tail once per target would take about a million steps.
void BM_FanOut(benchmark::State& state) {
  RelWorld world;
  const int n = static_cast<int>(state.range(0));
  std::vector<Resource*> tail = world.chain(n);
  std::vector<Resource*> targets;
  for (int i = 0; i < n; ++i) {
    targets.push_back(world.member());
    world.relate(targets.back(), {tail.front()});
  }
  Resource* a = world.member();
  for (auto _ : state) world.check(a, targets);
}
BENCHMARK(BM_FanOut)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
