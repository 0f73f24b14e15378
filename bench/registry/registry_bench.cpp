// The registry's costs that grow with the configuration: one committed
// single-row change (stage, build the buffer, apply, commit with its sync)
// and the whole-configuration buffer, at 1,000 and 10,000 rows.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {

using namespace moxa_rmf;
using moxa_rmf2v::RMVerUpd;

// Each benchmark first fills a Fixture with the rows it was asked for, outside the timed loop. The
// Fixture ties a tree in a temporary folder, a Host that hands out that tree and an updater over
// both, and a change goes through them by being staged in the updater and then run through
// commitStaged. One benchmark times that whole path for a single row, the other only the building
// of the full buffer.
uint32_t gDefPriority = 0;
// An attribute's id is its position here, counted from 0: the ids 2, 3 and 4 used below are Name,
// Priority and Description. Moving a row changes what those ids mean.
const RMPersAttrDefs kRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {2}},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x32, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {2}},
    {"Priority", QN_UINT32, nullptr, &gDefPriority, 1, 0x0b, {2}},
    {"Description", QN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, {2}},
};
const RMPersAttrDefs kClassRows[] = {{"Variety", QN_UINT32, nullptr, nullptr, 0, 0x20, {2}}};
// The counts 1 and 5 are the lengths of kClassRows and kRows and must change with them.
const RMClassDef kDef = {"Quor.BenchGroup", 0x15, nullptr, nullptr, nullptr, kClassRows, 1,       kRows, 5,
                         nullptr,           0,    nullptr, 0,       nullptr, 0,          nullptr, 0};
const RMVerUpdObject kObjects[] = {{0xff, 2, &kDef}};

class Host : public RMVerUpdHost {
 public:
  explicit Host(RMTree* t) : tree_(t) {}
  RMTree* verUpdTree(const char*) override { return tree_; }
  void newResourceCommitted(const RMVerUpdObject&, const qn_resource_handle&, const rm_attribute_value*,
                            uint32_t) override {}
  void chgResourceCommitted(const RMVerUpdObject&, const qn_resource_handle&, const rm_attribute_value*,
                            uint32_t) override {}
  void delResourceCommitted(const RMVerUpdObject&, const qn_resource_handle&) override {}
  void chgClassCommitted(const RMVerUpdObject&, const rm_attribute_value*, uint32_t) override {}

 private:
  // Borrowed from the Fixture, which destroys the Host before the tree.
  RMTree* tree_;
};

// Handles differ only in the last field, so the handle of row n can be rebuilt from n without
// keeping a list.
qn_resource_handle handleOf(uint32_t n) { return {0x00054000u, 0, 1, 0x2a, n}; }

// A store with `rows` resources in its own temporary folder.
class Fixture {
 public:
  explicit Fixture(uint32_t rows) {
    char tmpl[] = "/tmp/qn_registry_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    tree_ = std::make_unique<RMTree>(dir_ + "/bench.db");
    host_ = std::make_unique<Host>(tree_.get());
    tree_->mountTree();
    upd_ = std::make_unique<RMVerUpd>(kObjects, 1, host_.get(), "bench", nullptr);
    for (uint32_t n = 1; n <= rows; ++n) {
      const qn_resource_handle h = handleOf(n);
      std::string name = "group-" + std::to_string(n);
      std::string text = "a description of group " + std::to_string(n);
      rm_attribute_value v[3];
      v[0].rm_attribute_id = 2;
      v[0].rm_data_type = QN_CHAR_PTR;
      v[0].rm_value.str = name.data();
      v[1].rm_attribute_id = 3;
      v[1].rm_data_type = QN_UINT32;
      // Priorities run from 0 to 199 and repeat: row 199 gets 199, row 200 gets 0.
      v[1].rm_value.u32 = n % 200;
      v[2].rm_attribute_id = 4;
      v[2].rm_data_type = QN_CHAR_PTR;
      v[2].rm_value.str = text.data();
      upd_->addResource(2, &h, v, 3);
    }
    // All rows go in with one commit, so the setup does not pay for a commit per row.
    commitStaged();
  }
  // The updater goes before the host and tree it was built on, and the files last. FTW_DEPTH
  // visits a folder after its contents, since remove fails on a folder that is not empty.
  ~Fixture() {
    upd_.reset();
    host_.reset();
    tree_.reset();
    ::nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }
  void commitStaged() {
    const void* b = nullptr;
    uint32_t n = 0;
    upd_->getUpdates(&b, &n);
    upd_->applyUpdates(b, n);
    upd_->commitUpdates();
    upd_->clearUpdates();
  }
  RMVerUpd& upd() { return *upd_; }

 private:
  std::string dir_;
  std::unique_ptr<RMTree> tree_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<RMVerUpd> upd_;
};

void BM_SingleRowChange(benchmark::State& state) {
  const uint32_t rows = static_cast<uint32_t>(state.range(0));
  Fixture f(rows);
  uint32_t i = 0;
  for (auto _ : state) {
    // Walks the rows in turn and wraps: with 1000 rows, i = 999 gives row 1000 and i = 1000 gives
    // row 1 again.
    const qn_resource_handle h = handleOf(1 + (i % rows));
    rm_attribute_value v;
    v.rm_attribute_id = 3;
    v.rm_data_type = QN_UINT32;
    // The counter is the new priority, so a row gets another value on its next turn: row 1 gets 0,
    // then 1000 with 1000 rows.
    v.rm_value.u32 = i++;
    f.upd().chgResource(2, &h, &v, 1);
    f.commitStaged();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowChange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BldChanges(benchmark::State& state) {
  Fixture f(static_cast<uint32_t>(state.range(0)));
  uint64_t bytes = 0;
  for (auto _ : state) {
    void* b = nullptr;
    uint32_t n = 0;
    f.upd().bldChanges(&b, &n);
    bytes += n;
    // The buffer from bldChanges belongs to the caller, and freeing it is part of the measured
    // time.
    std::free(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BldChanges)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
