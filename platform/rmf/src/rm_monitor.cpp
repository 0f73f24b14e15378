// RMMonitor: one scheduled operation per sampled attribute, re-armed after
// each sample.
#include "moxa_rmf/RMMonitor.h"

#include <exception>

#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "rm_trace.h"

namespace moxa_rmf2v {

RMMonitor::RMMonitor() : schedule_("RMMonitor") {}

RMMonitor::~RMMonitor() {
  std::vector<const void*> cps;
  {
    qn::MutexLock lk(mu_);
    for (const auto& [key, s] : samplings_) cps.push_back(key.first);
  }
  for (const void* cp : cps) stopAll(cp);
}

void RMMonitor::arm(Sampling* s, bool first) {
  if (first) {
    RMGetFutureTime(&s->due, static_cast<std::uint32_t>(s->interval), 0);
  } else {
    struct timespec now;
    RMGetFutureTime(&now, 0, 0);
    do {
      s->due.tv_sec += s->interval;
    } while (s->due.tv_sec < now.tv_sec || (s->due.tv_sec == now.tv_sec && s->due.tv_nsec < now.tv_nsec));
  }
  s->op = schedule_.addOperation("RMMonitor sample", &RMMonitor::sample, s, s->due);
}

void RMMonitor::sample(void* arg) {
  auto* s = static_cast<Sampling*>(arg);
  try {
    if (s->rcp != nullptr)
      s->rcp->reportDynAttributeValues(&s->id, 1, nullptr);
    else
      s->rccp->reportDynAttributeValues(&s->id, 1, nullptr);
  } catch (const std::exception& e) {
    RMF_TRACE_ERROR(moxa_rmf::detail::kTpMonitorFailed, "RMMonitor: sample of attribute %u: %s", s->id,
                    e.what());
  }
  RMMonitor* m = s->monitor;
  bool free = false;
  {
    qn::MutexLock lk(m->mu_);
    const void* cp = s->rcp != nullptr ? static_cast<const void*>(s->rcp) : s->rccp;
    auto it = m->samplings_.find({cp, s->id});
    if (it != m->samplings_.end() && it->second == s) {
      m->arm(s, false);
    } else {
      // Stopped or replaced meanwhile: by another thread, which waits for
      // this sample and frees it, or by this sample itself.
      free = s->retired;
    }
  }
  if (free) delete s;
}

void RMMonitor::start(RMRccp* rccp, RMRcp* rcp, std::int32_t interval, rm_attribute_id_t id) {
  if (interval <= 0) interval = 1;
  const void* cp = rcp != nullptr ? static_cast<const void*>(rcp) : rccp;
  auto* s = new Sampling{rccp, rcp, id, interval, nullptr, this, {}, false};
  Sampling* old = nullptr;
  {
    // Replaced in one step: two starts of one attribute cannot both insert.
    qn::MutexLock lk(mu_);
    Sampling*& slot = samplings_[{cp, id}];
    old = slot;
    slot = s;
    arm(s, true);
  }
  if (old != nullptr) retire(old);
}

void RMMonitor::stop(const void* cp, rm_attribute_id_t id) {
  Sampling* s = nullptr;
  {
    qn::MutexLock lk(mu_);
    auto it = samplings_.find({cp, id});
    if (it == samplings_.end()) return;
    s = it->second;
    samplings_.erase(it);
  }
  retire(s);
}

void RMMonitor::retire(Sampling* s) {
  // No longer listed: a running sample does not re-arm it, so the handle
  // read now is its last one.
  RMOperationHandle op;
  {
    qn::MutexLock lk(mu_);
    op = s->op;
  }
  if (schedule_.removeOperationWait(op) == RM_SCHED_RUNNING) {
    // Only the schedule's own thread gets this answer: the call comes from
    // inside this sampling's own sample, which frees it when it ends.
    qn::MutexLock lk(mu_);
    s->retired = true;
    return;
  }
  delete s;
}

void RMMonitor::startMonitoring(RMRccp* rccp, std::int32_t interval, rm_attribute_id_t id, int) {
  start(rccp, nullptr, interval, id);
}
void RMMonitor::startMonitoring(RMRcp* rcp, std::int32_t interval, rm_attribute_id_t id, int) {
  start(nullptr, rcp, interval, id);
}
void RMMonitor::stopMonitoring(RMRccp* rccp, rm_attribute_id_t id) { stop(rccp, id); }
void RMMonitor::stopMonitoring(RMRcp* rcp, rm_attribute_id_t id) { stop(rcp, id); }

void RMMonitor::stopAll(const void* cp) {
  std::vector<rm_attribute_id_t> ids;
  {
    qn::MutexLock lk(mu_);
    for (const auto& [key, s] : samplings_)
      if (key.first == cp) ids.push_back(key.second);
  }
  for (auto id : ids) stop(cp, id);
}

std::size_t RMMonitor::samplingCount() const {
  qn::MutexLock lk(mu_);
  return samplings_.size();
}

}  // namespace moxa_rmf2v
