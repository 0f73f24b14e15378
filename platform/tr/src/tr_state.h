// The trace manager's process-wide state. Lock order: ManagerState::mu
// before any TraceFile lock; recording threads take only a file's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "moxa_base/CTraceManager.h"
#include "qn/thread_annotations.h"
#include "tr_file.h"
#include "qn/mutex.h"
#include "tr_spec.h"

namespace moxa_base::tr_detail {

struct ManagerState {
  struct Map {
    SpecEntry pattern;
    TraceFile* file;
  };

  qn::Mutex mu;
  std::vector<CTraceComponent*> components QN_GUARDED_BY(mu);
  // Every entry applied since the last setTraceLevels, in order: new
  // components get them too.
  std::vector<SpecEntry> spec QN_GUARDED_BY(mu);
  // By resolved path. Files are never destroyed while the process runs,
  // since recording threads hold pointers to them without the lock.
  std::map<std::string, std::unique_ptr<TraceFile>> files QN_GUARDED_BY(mu);
  TraceFile* mainFile QN_GUARDED_BY(mu) = nullptr;
  uint64_t mainSize QN_GUARDED_BY(mu) = TR_DEFAULT_FILE_SIZE;
  std::vector<Map> maps QN_GUARDED_BY(mu);
  std::atomic<uint64_t> dropped{0};

  static ManagerState& get();

  void applyLevels(CTraceComponent& c, const std::vector<SpecEntry>& entries, bool fromDefaults)
      QN_REQUIRES(mu);
  void route(CTraceComponent& c) QN_REQUIRES(mu);
  void routeAll() QN_REQUIRES(mu);
  // The open file of an absolute path (made with `limit` when new), or null
  // with *rc set.
  TraceFile* fileFor(const char* path, uint64_t limit, int* rc) QN_REQUIRES(mu);
  // Test hook: forgets every component, file, map and level setting.
  void reset() QN_EXCLUDES(mu);
};

}  // namespace moxa_base::tr_detail
