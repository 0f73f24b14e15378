// Simulation support: the snapshot kept in memory, its file copy, and the
// restore. The live model is never replaced by anything that did not pass a
// full round trip.
#include <cstring>

#include "wexae.h"
#include "wexae_internal.h"
#include "wexae_model.h"

namespace {

// The largest snapshot file read back; a bigger one is not ours.
constexpr std::size_t kMaxSnapshotFile = std::size_t(1) << 30;

bool readAll(IFile* file, std::vector<std::uint8_t>& out) {
  if (file == nullptr) return false;
  std::uint8_t chunk[65536];
  for (;;) {
    const unsigned got = IFile::fread(chunk, 1, sizeof chunk, file);
    out.insert(out.end(), chunk, chunk + got);
    if (out.size() > kMaxSnapshotFile) return false;
    if (got < sizeof chunk) return IFile::feof(file) != 0;
  }
}

// The bytes to load: the file's when they are the snapshot itself, else the
// memory copy. `fromFile` tells which.
// A file is read once per run (InitLoad, Load and Restore pass the same
// one, which then stands at its end); its verdict is kept for the others.
const std::vector<std::uint8_t>* chooseBytes(Ixo_WEXAE* e, IFile* file, bool& fromFile) {
  fromFile = false;
  if (!e->snapshot) return nullptr;
  if (file != nullptr && file == e->checkedFile) {
    fromFile = e->fileMatched;
  } else if (file != nullptr) {
    std::vector<std::uint8_t> bytes;
    e->checkedFile = file;
    e->fileMatched = readAll(file, bytes) && bytes == *e->snapshot;
    fromFile = e->fileMatched;
  }
  // Identical bytes either way: the memory copy is what gets loaded.
  return &*e->snapshot;
}

void forgetFile(Ixo_WEXAE* e) {
  e->checkedFile = nullptr;
  e->fileMatched = false;
}

}  // namespace

int IXOsimulationPersistencyCompletion(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  e->snapshot.reset();
  e->loaded.reset();
  e->loadedOrders.clear();
  e->frozen = false;
  forgetFile(e);
  return IXO_RC_OK;
}

int IXOsimulationRecordSnapshot(Ixo_WEXAE* e, IFile* file) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  e->snapshot.reset();
  e->loaded.reset();
  e->loadedOrders.clear();
  e->frozen = false;
  forgetFile(e);
  bool verified = false;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = wexae::serialize(*e->model, wexae::ordersOf(*e));
    std::unique_ptr<wexae::Model> copy;
    wexae::LoadedOrders orders;
    verified = wexae::deserialize(bytes, e, copy, orders) &&
               wexae::serialize(*copy, wexae::ordersOf(orders)) == bytes;
  } catch (const std::bad_alloc&) {
    verified = false;
  }
  if (e->failNextSnapshot) {
    e->failNextSnapshot = false;
    verified = false;
  }
  if (!verified) {
    // Nothing to come back to: keep the live model exactly as it is until
    // the run ends.
    e->frozen = true;
    wexae::trace(*e->model, wexae::kTraceSimulation, 1,
                 "Simulation snapshot failed; the model is frozen until the run ends");
    return IXO_RC_NO_SNAPSHOT;
  }
  e->snapshot = std::move(bytes);
  const std::vector<std::uint8_t>& s = *e->snapshot;
  if (file == nullptr) return IXO_RC_NOTHING;
  const bool written = IFile::fwrite(s.data(), 1, static_cast<unsigned>(s.size()), file) == s.size() &&
                       IFile::fflush(file) == 0;
  return written ? IXO_RC_OK : IXO_RC_NOTHING;
}

int IXOsimulationInitLoad(Ixo_WEXAE* e, IFile* file, const char** clusterName, const char** format,
                          const char** created, const char** configurations, Ixo_Int* resourceCount) {
  if (clusterName != nullptr) *clusterName = nullptr;
  if (format != nullptr) *format = nullptr;
  if (created != nullptr) *created = nullptr;
  if (configurations != nullptr) *configurations = nullptr;
  if (resourceCount != nullptr) *resourceCount = 0;
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  bool fromFile = false;
  const std::vector<std::uint8_t>* bytes = chooseBytes(e, file, fromFile);
  Ixo_Int count = 0;
  if (bytes == nullptr || !wexae::describe(*bytes, e->initLoadTexts, count)) return IXO_RC_NO_SNAPSHOT;
  if (clusterName != nullptr) *clusterName = e->initLoadTexts[0].c_str();
  if (format != nullptr) *format = e->initLoadTexts[1].c_str();
  if (created != nullptr) *created = e->initLoadTexts[2].c_str();
  if (configurations != nullptr) *configurations = e->initLoadTexts[3].c_str();
  if (resourceCount != nullptr) *resourceCount = count;
  return fromFile ? IXO_RC_OK : IXO_RC_NOTHING;
}

int IXOsimulationLoad(Ixo_WEXAE* e, IFile* file) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  bool fromFile = false;
  const std::vector<std::uint8_t>* bytes = chooseBytes(e, file, fromFile);
  if (bytes == nullptr) return IXO_RC_NO_SNAPSHOT;
  std::unique_ptr<wexae::Model> model;
  wexae::LoadedOrders orders;
  if (!wexae::deserialize(*bytes, e, model, orders)) return IXO_RC_NO_SNAPSHOT;
  e->loaded = std::move(model);
  e->loadedOrders = std::move(orders);
  return fromFile ? IXO_RC_OK : IXO_RC_NOTHING;
}

int IXOsimulationRestore(Ixo_WEXAE* e, IFile* file) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  int rc = IXO_RC_OK;
  if (!e->loaded) {
    rc = IXOsimulationLoad(e, file);
    if (rc > IXO_RC_NOTHING) return rc;
  }
  e->model = std::move(e->loaded);
  for (AgentQueue* q : e->queues) q->orders.clear();
  for (auto& [agent, list] : e->loadedOrders) {
    AgentQueue* q = e->queueOf(agent);
    if (q == nullptr) continue;  // an agent this instance no longer defines
    for (auto& o : list) q->orders.push_back(std::move(o));
  }
  e->loadedOrders.clear();
  // Agents defined since the snapshot keep their resource.
  e->makeBuiltins();
  return rc;
}

unsigned long IXOgetConfigPointerValue(Ixo_WEXAE* e) {
  return e != nullptr ? static_cast<unsigned long>(e->model->generation) : 0;
}
