#include "pimdal/PimdalSeams.h"

#include <cstdio>
#include <cstring>

#include <cu_handle.h>
#include <moxa_rmf/RMRmcp.h>

namespace pimdal {

PimdalLocalGroup::PimdalLocalGroup(const moxa_rmf2v::RMRmcp* rmcp) : rmcp_(rmcp), leader_(rmcp->getNodeId()) {
  const moxa_rmf2v::RMNodeIdentity id = moxa_rmf2v::RMGetNodeIdentity();
  std::uint32_t lowest = 0;
  for (const auto& n : id.nodes) {
    if (lowest == 0 || n.nodeNumber < lowest) {
      lowest = n.nodeNumber;
      leader_ = n.nodeId;
    }
  }
}

bool PimdalLocalGroup::isGroupMember(std::uint32_t nodeNumber) {
  return nodeNumber != 0 && rmcp_->getNodeIdOfNumber(nodeNumber) != 0;
}

std::string aggregateSelection(const qn_resource_handle& h) {
  char buf[160];
  std::snprintf(buf, sizeof buf, kAggregateSelectionFormat, h.header & 0xffffu, h.header >> 16, h.id1, h.id2,
                h.id3, h.id4);
  return buf;
}

namespace {
// The handle an aggregate's selection names, or false for any other text.
bool parseAggregateSelection(const char* selection, qn_resource_handle* out) {
  if (selection == nullptr) return false;
  unsigned lo = 0, hi = 0, a = 0, b = 0, c = 0, d = 0;
  int used = 0;
  if (std::sscanf(selection, "AggregateResource == \"0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\"%n", &lo, &hi, &a, &b,
                  &c, &d, &used) != 6 ||
      selection[used] != '\0' || lo > 0xffffu || hi > 0xffffu)
    return false;
  *out = qn_resource_handle{(hi << 16) | lo, a, b, c, d};
  return true;
}
}  // namespace

PimdalRegResult PimdalLocalEvents::registerEvent(const char* className, std::uint32_t, const char* selection,
                                                 const char* expression,
                                                 std::shared_ptr<PimdalEventCallback> callback) {
  PimdalRegResult r;
  qn_resource_handle aggregate{};
  if (className == nullptr || callback == nullptr || !parseAggregateSelection(selection, &aggregate) ||
      expression == nullptr || std::strcmp(expression, kOpStateChangedExpression) != 0) {
    r.errorNumber = kErrUnsupported;
    r.message = "registration not supported by the local event service";
    return r;
  }
  qn::MutexLock lk(mu_);
  r.registrationId = next_++;
  Registration& reg = regs_[r.registrationId];
  reg.className = className;
  reg.aggregate = aggregate;
  reg.callback = std::move(callback);
  return r;
}

PimdalRegResult PimdalLocalEvents::unregisterEvent(std::uint64_t id) {
  PimdalRegResult r;
  qn::MutexLock lk(mu_);
  auto it = regs_.find(id);
  if (it == regs_.end()) {
    r.errorNumber = kErrUnknownId;
    r.message = "no such registration";
    return r;
  }
  // A delivery under way still uses the callback: wait until it ended, so
  // that the caller may destroy what the callback refers to.
  while (regs_.at(id).busy != 0) lk.wait(idle_);
  regs_.erase(id);
  return r;
}

std::size_t PimdalLocalEvents::registrationCount() const {
  qn::MutexLock lk(mu_);
  return regs_.size();
}

void PimdalLocalEvents::publishOpState(const char* className, const qn_resource_handle& handle,
                                       const qn_resource_handle& aggregate, std::uint32_t previous,
                                       std::uint32_t now) {
  if (previous == now) return;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<PimdalEventCallback>>> targets;
  {
    qn::MutexLock lk(mu_);
    for (auto& [id, reg] : regs_) {
      if (reg.className != className || !cu_rsrcs_are_same(&reg.aggregate, &aggregate)) continue;
      ++reg.busy;
      targets.emplace_back(id, reg.callback);
    }
  }
  if (targets.empty()) return;
  PimdalEvent ev;
  ev.handle = handle;
  PimdalEventAttr a;
  a.name = "OpState";
  a.type = QN_UINT32;
  a.value.u32 = now;
  ev.attributes.push_back(a);
  for (auto& t : targets) {
    try {
      t.second->handleCallback(ev);
    } catch (...) {
      // A callback's failure stays its own; the other registrations still hear the event.
    }
  }
  qn::MutexLock lk(mu_);
  for (auto& t : targets) {
    auto it = regs_.find(t.first);
    if (it != regs_.end()) --it->second.busy;
  }
  idle_.notify_all();
}

}  // namespace pimdal
