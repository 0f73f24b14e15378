/*
 * Holds the process-wide trace state and carries out the manager's calls on it. Settings and maps
 * are parsed first, then applied under the state's lock: applyLevels writes the level slots of the
 * components and route their file slots, which recording threads read without that lock. The
 * setting and the maps are also kept, so that a component created later gets the same treatment.
 * Locks are taken in one order, the state's before a file's, and the fork handlers follow it too.
 */
#include <pthread.h>

#include <algorithm>

#include "moxa_base/CTraceManager.h"
#include "qn/root_path.h"
#include "tr.h"
#include "tr_state.h"
#include "tr_testing.h"

namespace moxa_base {

using tr_detail::ManagerState;
using tr_detail::SpecEntry;
using tr_detail::TraceFile;

namespace tr_detail {

namespace {

// fork(2) in a threaded process copies locks in whatever state they are: the
// child (a publisher program traces between fork and exec) would hang on a
// lock that some other thread of the parent held. So no trace lock is held
// across the fork.
void prepareFork() QN_NO_THREAD_SAFETY_ANALYSIS {
  // The state's lock comes first and stays held until after the fork, so the file table cannot
  // change between locking the files and unlocking them.
  ManagerState& s = ManagerState::get();
  s.mu.lock();
  for (auto& [path, file] : s.files) file->lockForFork();
}

void unlockAfterFork(bool inChild) QN_NO_THREAD_SAFETY_ANALYSIS {
  ManagerState& s = ManagerState::get();
  for (auto& [path, file] : s.files) file->unlockAfterFork(inChild);
  s.mu.unlock();
}

void afterForkInParent() { unlockAfterFork(false); }
void afterForkInChild() { unlockAfterFork(true); }

}  // namespace

ManagerState& ManagerState::get() {
  // Never destroyed: components and files must outlive every static
  // destructor that may still trace.
  static ManagerState* state = [] {
    // The static's initializer runs once even when threads race here, so the fork handlers are
    // registered only once.
    auto* s = new ManagerState;
    pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
    return s;
  }();
  return *state;
}

// The last matching entry wins, and the minimum is applied only to the final result. With default
// 2, minimum 1 and "*:Info=5,_MVD:Info=0", Info of _MVD goes 2, 5, 0 and is stored as 1. Only that
// result is stored, so recording threads see no level in between.
void ManagerState::applyLevels(CTraceComponent& c, const std::vector<SpecEntry>& entries, bool fromDefaults) {
  for (const CTraceComponent::Category& cat : c.categories_) {
    int level = fromDefaults ? cat.defaultLevel : c.levels_[cat.id].load(std::memory_order_relaxed);
    for (const SpecEntry& e : entries) {
      if (e.matches(c.name_, cat.name)) level = e.level;
    }
    c.levels_[cat.id].store(std::max(level, cat.minimumLevel), std::memory_order_relaxed);
  }
}

// Starts from the main file and lets the last matching map win. With neither, the slot becomes
// null and the category's records are dropped.
void ManagerState::route(CTraceComponent& c) {
  for (const CTraceComponent::Category& cat : c.categories_) {
    TraceFile* file = mainFile;
    for (const Map& m : maps) {
      if (m.pattern.matches(c.name_, cat.name)) file = m.file;
    }
    c.files_[cat.id].store(file, std::memory_order_release);
  }
}

void ManagerState::routeAll() {
  for (CTraceComponent* c : components) route(*c);
}

TraceFile* ManagerState::fileFor(const char* path, uint64_t limit, int* rc) {
  if (path == nullptr || path[0] != '/') {
    *rc = TR_E_ARGUMENT;
    return nullptr;
  }
  std::string resolved = qn::rootPath(path);
  // Leaves room for the suffix of the older half: a resolved path of 4093 bytes passes, one of
  // 4094 does not.
  if (resolved.size() + tr_detail::kOldSuffix.size() >= TR_MAX_PATH) {
    *rc = TR_E_TOO_LONG;
    return nullptr;
  }
  // Keyed by resolved path, so calls naming the same path share one TraceFile with one lock and
  // one size count. For a file already in the table the limit argument has no effect; open()
  // brings it back if a failed wrap left it closed.
  auto it = files.find(resolved);
  if (it != files.end()) {
    *rc = it->second->open() ? TR_OK : TR_E_FILE;
    return *rc == TR_OK ? it->second.get() : nullptr;
  }
  auto file = std::make_unique<TraceFile>(resolved, limit);
  // A file enters the table only once it is open, so a failed call leaves no entry behind.
  if (!file->open()) {
    *rc = TR_E_FILE;
    return nullptr;
  }
  *rc = TR_OK;
  // Taken before the move; the TraceFile itself stays at the same address, and component slots
  // rely on that.
  TraceFile* raw = file.get();
  files.emplace(std::move(resolved), std::move(file));
  return raw;
}

void ManagerState::reset() {
  qn::MutexLock lock(mu);
  // Components go before the files, because their slots hold plain pointers to them.
  for (CTraceComponent* c : components) delete c;
  components.clear();
  spec.clear();
  maps.clear();
  mainFile = nullptr;
  mainSize = TR_DEFAULT_FILE_SIZE;
  files.clear();
  dropped.store(0);
}

void resetForTests() { ManagerState::get().reset(); }

}  // namespace tr_detail

namespace {

// The size in range, and whether it had to be moved there.
uint32_t clampSize(uint32_t bytes, int* rc) {
  *rc = TR_OK;
  // A size of 1000 becomes 16384 with TR_ADJUSTED.
  if (bytes < TR_MIN_FILE_SIZE) {
    *rc = TR_ADJUSTED;
    return TR_MIN_FILE_SIZE;
  }
  if (bytes > TR_MAX_FILE_SIZE) {
    *rc = TR_ADJUSTED;
    return TR_MAX_FILE_SIZE;
  }
  return bytes;
}

}  // namespace

CTraceComponent* CTraceManager::newComponent(const char* name, const tr_category_description* rows,
                                             int count) {
  if (name == nullptr || !tr_detail::validName(name) || rows == nullptr || count < 1 ||
      count > static_cast<int>(TR_MAX_CATEGORY_ID) + 1) {
    return nullptr;
  }
  std::vector<CTraceComponent::Category> categories;
  for (int i = 0; i < count; ++i) {
    const tr_category_description& r = rows[i];
    if (r.category_id > TR_MAX_CATEGORY_ID || r.category_name == nullptr ||
        !tr_detail::validName(r.category_name)) {
      return nullptr;
    }
    // The whole table is checked before a component is made, so a bad row leaves nothing to undo.
    for (const auto& c : categories) {
      if (c.id == r.category_id || c.name == r.category_name) return nullptr;
    }
    // Capped while still unsigned: 0xFFFFFFFF becomes 255 rather than a negative int. A default of
    // 0 with minimum 3 starts at 3.
    int minimum = static_cast<int>(std::min(r.minimum_level_of_detail, TR_MAX_LEVEL));
    int level = static_cast<int>(std::min(r.default_level_of_detail, TR_MAX_LEVEL));
    categories.push_back({r.category_id, r.category_name, std::max(level, minimum), minimum});
  }

  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  // The name check and the insertion share one lock, so two threads cannot both create the same
  // name.
  for (CTraceComponent* c : s.components) {
    if (c->name_ == name) return nullptr;
  }
  auto* component = new CTraceComponent(name, std::move(categories));
  // Levels and files are set before the pointer is returned, so the first record already follows
  // the current setting and maps.
  s.applyLevels(*component, s.spec, true);
  s.route(*component);
  s.components.push_back(component);
  return component;
}

void CTraceManager::deleteComponent(CTraceComponent* component) {
  if (component == nullptr) return;
  ManagerState& s = ManagerState::get();
  {
    qn::MutexLock lock(s.mu);
    // The pointer is only compared here; one that is not in the list is left alone.
    auto it = std::find(s.components.begin(), s.components.end(), component);
    if (it == s.components.end()) return;
    s.components.erase(it);
  }
  delete component;
}

int CTraceManager::setFileName(const char* path) {
  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  int rc = TR_OK;
  TraceFile* file = s.fileFor(path, s.mainSize, &rc);
  if (file == nullptr) return rc;
  s.mainFile = file;
  // Existing components need new slots; mapped categories keep their files, since route applies
  // the maps over the main file.
  s.routeAll();
  return TR_OK;
}

int CTraceManager::setMainFileSize(uint32_t bytes) {
  int rc = TR_OK;
  uint32_t size = clampSize(bytes, &rc);
  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  // Remembered even when a main file is open, because setFileName passes it on for a file it opens
  // later.
  s.mainSize = size;
  if (s.mainFile != nullptr) s.mainFile->setLimit(size);
  return rc;
}

int CTraceManager::setFileSize(const char* path, uint32_t bytes) {
  int rc = TR_OK;
  uint32_t size = clampSize(bytes, &rc);
  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  // Kept apart from rc, so that a successful open does not hide TR_ADJUSTED.
  int openRc = TR_OK;
  TraceFile* file = s.fileFor(path, size, &openRc);
  if (file == nullptr) return openRc;
  file->setLimit(size);
  return rc;
}

int CTraceManager::setFileMap(const char* path, const char* map) {
  if (map == nullptr) return TR_E_SPEC;
  auto entries = tr_detail::parseSpec(map, false);
  if (!entries) return TR_E_SPEC;
  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  int rc = TR_OK;
  TraceFile* file = s.fileFor(path, TR_DEFAULT_FILE_SIZE, &rc);
  if (file == nullptr) return rc;
  // Appended at the end, which is what makes a later map override an earlier one in route.
  for (SpecEntry& e : *entries) s.maps.push_back({std::move(e), file});
  s.routeAll();
  return TR_OK;
}

int CTraceManager::setTraceLevels(const char* spec) {
  if (spec == nullptr) return TR_E_SPEC;
  auto entries = tr_detail::parseSpec(spec, true);
  if (!entries) return TR_E_SPEC;
  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  // Replaces the kept setting, so entries from earlier addTraceLevels calls are gone too.
  s.spec = std::move(*entries);
  for (CTraceComponent* c : s.components) s.applyLevels(*c, s.spec, true);
  return TR_OK;
}

int CTraceManager::addTraceLevels(const char* spec) {
  if (spec == nullptr) return TR_E_SPEC;
  auto entries = tr_detail::parseSpec(spec, true);
  if (!entries) return TR_E_SPEC;
  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  // Existing components get just the new entries over their current levels. The kept setting then
  // grows by the same entries, so a component created later replays the old ones first and the new
  // ones after.
  for (CTraceComponent* c : s.components) s.applyLevels(*c, *entries, false);
  s.spec.insert(s.spec.end(), entries->begin(), entries->end());
  return TR_OK;
}

std::string CTraceManager::getTraceLevels() {
  ManagerState& s = ManagerState::get();
  qn::MutexLock lock(s.mu);
  std::string out;
  for (const CTraceComponent* c : s.components) {
    for (const CTraceComponent::Category& cat : c->categories_) {
      if (!out.empty()) out += ',';
      out += c->name_ + ":" + cat.name + "=" +
             std::to_string(c->levels_[cat.id].load(std::memory_order_relaxed));
    }
  }
  return out;
}

uint64_t CTraceManager::droppedRecords() {
  return ManagerState::get().dropped.load(std::memory_order_relaxed);
}

}  // namespace moxa_base

extern "C" {

int tr_set_filename(const char* path) { return moxa_base::CTraceManager::setFileName(path); }

int tr_set_size(uint32_t size) { return moxa_base::CTraceManager::setMainFileSize(size); }

int tr_set_trace_levels(const char* spec) { return moxa_base::CTraceManager::setTraceLevels(spec); }

}  // extern "C"
