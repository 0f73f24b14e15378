// What the control class's settings and actions change in the core object:
// its port, the managed resources' own cleanup-list rows and the cluster's
// excluded nodes.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "morvane/core/ControlClassPort.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "moxa_base/CTraceManager.h"

namespace {

std::atomic<ControlClassPort*> gControlPort{nullptr};

constexpr std::uint32_t kTpExcludedNew = 1962;
constexpr std::uint32_t kTpExcludedDone = 1965;
constexpr std::uint32_t kTpMarkExcluded = 1966;

void trace(std::uint32_t point, std::uint32_t value) {
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, point, value);
}

}  // namespace

void setControlClassPort(ControlClassPort* port) { gControlPort.store(port); }

// Frees each element's sd, then the array block. The elements get no free of their own, so they
// must lie inside that block. Null is accepted.
void freeStateReplicationArray(qn_array_t* array) {
  if (array == nullptr) return;
  for (std::uint32_t i = 0; i < array->element_count; ++i) std::free(array->elements[i].sd);
  std::free(array);
}
ControlClassPort* controlClassPort() { return gControlPort.load(); }

// The walk must be closed by exitListManagedResources, so do not return from inside the loop.
void ZENOR::wipeSRData() {
  MapPos pos;
  initListManagedResources(pos);
  while (ResBase* res = listManagedResources(pos)) res->setSrData(nullptr);
  exitListManagedResources();
}

// The first enumerate call, with true, starts the walk and the later ones continue it. Pseudo
// nodes are left out even when excluded.
std::vector<std::uint32_t> ZENOR::getExclusionComplete() {
  std::vector<std::uint32_t> numbers;
  for (ResBase* o = enumerate(true, LISTNODE, false); o != nullptr; o = enumerate(false, LISTNODE, false)) {
    auto* node = static_cast<Node*>(o);
    if (!node->getPseudoNode() && node->checkExcluded(false)) numbers.push_back(node->getNodeNum());
  }
  return numbers;
}

// Handles without a matching node are skipped, so the list and the traced count can be smaller
// than the number of handles. The lock covers only the replacement of the list, not the lookups.
void ZENOR::markNodeExcluded() {
  const std::vector<qn_resource_handle> handles = getExcludedNodes();
  std::vector<Node*> found;
  for (const qn_resource_handle& h : handles) {
    auto* node = static_cast<Node*>(findRsrcByRH(LISTNODE, &h, false));
    if (node == nullptr) continue;
    node->setExcluded(true, false);
    found.push_back(node);
  }
  lock();
  its_ExcludedList = found;
  unlock();
  trace(kTpMarkExcluded, static_cast<std::uint32_t>(found.size()));
}

void ZENOR::updExcludedNodes(std::vector<Node*> nodes) {
  trace(kTpExcludedNew, static_cast<std::uint32_t>(nodes.size()));
  // Sorting brings equal pointers together, as unique needs: {B, A, B} becomes {A, B}. The order
  // is by address, not node number, and the count traced above still includes duplicates.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // The pointer argument selects the list overload, not this function again. No reference to the
  // new list is kept here.
  updExcludedNodes(new ResBasePtrList(nodes.begin(), nodes.end()));
  trace(kTpExcludedDone, 0);
}
