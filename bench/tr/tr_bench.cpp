// Cost of tracing: a record whose category is off must cost a level check
// only; a record that is on costs its formatting and one write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "moxa_base/CTraceManager.h"
#include "tr.h"

namespace {

const tr_category_description kRows[] = {{0, "Errors", 1, 1}, {1, "Info", 2, 0}};

// The function-local static is initialised once, even when the threads of a ThreadRange run arrive
// together, so they all share one component. The environment and the trace settings are in place
// before that component is created.
moxa_base::CTraceComponent* component() {
  static moxa_base::CTraceComponent* c = [] {
    static std::string root = [] {
      char tmpl[] = "/tmp/qn_tr_bench_XXXXXX";
      return std::string(mkdtemp(tmpl));
    }();
    setenv("QN_ROOT", root.c_str(), 1);
    tr_set_size(TR_MAX_FILE_SIZE);
    tr_set_filename("/var/qn/IW/log/tn/bench/trace");
    tr_set_trace_levels("*:Info=2");
    // Registered after root is constructed, so at exit the handler runs before root's destructor
    // and still reads a valid path.
    std::atexit([] { std::filesystem::remove_all(root); });
    return moxa_base::CTraceManager::newComponent("_BEN", kRows, 2);
  }();
  return c;
}

void BM_OffRecordString(benchmark::State& state) {
  auto* c = component();
  int i = 0;
  // Level 9 lies above the 2 set for Info, so the record is dropped; the level 1 used in
  // BM_OnRecordString passes.
  for (auto _ : state) c->recordString(1, 9, 139, "value %d of %s", ++i, "text");
}
BENCHMARK(BM_OffRecordString)->ThreadRange(1, 8);

void BM_OffRecordId(benchmark::State& state) {
  auto* c = component();
  for (auto _ : state) c->recordId(1, 9, 141);
}
BENCHMARK(BM_OffRecordId);

void BM_OnRecordString(benchmark::State& state) {
  auto* c = component();
  int i = 0;
  for (auto _ : state) c->recordString(1, 1, 139, "value %d of %s", ++i, "text");
}
BENCHMARK(BM_OnRecordString)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
