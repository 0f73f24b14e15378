// The "ALL/all" diagnosis of every engine resource into a file, as the
// daemon's dump request writes it.
//
// AllAll/N: N engine resources (groups of four fixed members, each with
// the status variables the report reads, a membership and a dependency)
// written to a file. Counters: "bytes" the size of the dump, "lockMaxMs"
// the longest stretch the engine lock was held (goal: 100 ms or less at
// 10,000 resources; the text of each resource is built under the lock and
// written after it is released).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../wexa_queue/quiet_host.h"
#include "IFile.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaDiagnosis.h"
#include "qn/thread_annotations.h"
#include "wexae.h"

namespace {

void fill(WexaBridge& bridge, int count) QN_NO_THREAD_SAFETY_ANALYSIS {
  IxoLockObtain(bridge.engineLock(), Ixo_Lock::kModeDirect);
  Ixo_WEXAE* e = bridge.engine();
  IXOinsUpdateConfiguration(e, "Bench", IXO_CONFIG_UPDATE);
  static const char* const kVars[] = {"status/reported",   "status/observed",
                                      "status/desired",    "status/desired/default",
                                      "status/automation", "status/startable",
                                      "status/binding",    "status/compound",
                                      "status/move",       "order/automation/outstanding",
                                      "flag/cleanup",      "resource/quorum"};
  std::string group;
  for (int i = 0; i < count; ++i) {
    const bool isGroup = i % 5 == 0;
    const std::string name = (isGroup ? "grp" : "res") + std::to_string(i);
    if (isGroup) {
      IXOinsCreateGroup(e, "Zenor", name.c_str());
      group = name;
    } else {
      IXOinsCreateResource(e, name.c_str());
    }
    IxoResource* r = IXOfindResource(e, name.c_str());
    IXOResourceSetVar(r, "resource/nature", isGroup ? 8 : 1, isGroup ? "Resource Group" : "Fixed");
    int bit = 0;
    for (const char* v : kVars) IXOResourceSetVar(r, v, 1 << (bit++ % 9), "described");
    if (!isGroup) {
      const char* g[] = {group.c_str()};
      const Ixo_String_Array_Structure sel{1, g};
      IXOinsClearResourceSelection(e);
      IXOinsAddByName(e, &sel);
      IXOinsAddRelationship(e, "HasMember", name.c_str());
      if (i % 5 > 1) {
        const std::string prev = "res" + std::to_string(i - 1);
        const char* me[] = {name.c_str()};
        const Ixo_String_Array_Structure mine{1, me};
        IXOinsClearResourceSelection(e);
        IXOinsAddByName(e, &mine);
        IXOinsAddRelationship(e, "DependsOn", prev.c_str());
      }
    }
  }
  IXOinsCompleteConfiguration(e);
  IxoLockRelease(bridge.engineLock());
}

void BM_AllAll(benchmark::State& state) {
  QuietHost host;
  WexaBridge bridge(host);
  fill(bridge, static_cast<int>(state.range(0)));
  char path[] = "/tmp/qn-bench-diag-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  std::FILE* stream = fdopen(fd, "w");
  long bytes = 0;
  double lockMaxMs = 0;
  for (auto _ : state) {
    std::rewind(stream);
    IFile file;
    file.setFile(stream);
    WexaDiagnosis diag(bridge);
    std::free(diag.getDiagnostics("ALL/all", 15, &file));
    IFile::fclose(&file);
    bytes = std::ftell(stream);
    lockMaxMs = std::max(lockMaxMs, static_cast<double>(diag.longestLockHold().count()) / 1e6);
  }
  std::fclose(stream);
  std::remove(path);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["lockMaxMs"] = lockMaxMs;
}
BENCHMARK(BM_AllAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
