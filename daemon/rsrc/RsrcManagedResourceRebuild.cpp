// The start-up rebuild of managed resources.
#include "morvane/rsrc/RsrcManagedResourceRebuild.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigLoad.h"
#include "morvane/config/ConfigVerifyRsrc.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/tarnapi/ManagedResourceLink.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMVerUpd.h"
#include "qn/clock.h"

namespace morvane_rsrc {
namespace {

// Candidate states.
enum : std::int32_t {
  kMrNotValidated = 0,
  kMrExists = 1,
  kMrDoesNotExist = -1,
  kMrDeleted = -2,
  kMrQueued = 3,
  kMrRegistering = 4,
  kMrRegistered = 5,
};

constexpr const char* kMrPhases[] = {"Validation Started", "Validation Done",      "Subscription Started",
                                     "Subscription Done",  "Verification Started", "Resources verified",
                                     "Groups verified"};

// Columns read for a membership, in this order.
constexpr const char* kMrColumns[] = {"ResourceHandle", "ManagedResource", "MemberOf",
                                      "Instances",      "Mandatory",       "Ordering",
                                      "RecoveryPolicy", "SelectFromPolicy"};
constexpr std::uint32_t kMrColumnCount = std::size(kMrColumns);

// The first poll waits this long; each later one twice as long, at most
// kMrMaxPauseMs.
constexpr int kMrFirstPauseMs = 200;
constexpr int kMrMaxPauseMs = 2000;

std::mutex gMrHooksMu;
ManagedResourceRebuildHooks& mrHooksSlot() {
  static auto* h = new ManagedResourceRebuildHooks();
  return *h;
}

// One stored membership.
struct MrMembership {
  qn_resource_handle row{};
  qn_resource_handle owned{};
  std::string memberOf;
  std::uint32_t instances = 0, mandatory = 1, ordering = 0, recovery = 0, policy = 1;
  int candidate = -1;  // index into the shared state, or -1
};

// What the rebuild shares with its work items: owned by all of them, so a
// late item writes into state that still lives.
struct MrSharedState {
  explicit MrSharedState(std::size_t n) : handles(n), states(new std::atomic<std::int32_t>[n]) {
    for (std::size_t i = 0; i < n; ++i) states[i].store(kMrNotValidated);
  }
  std::vector<qn_resource_handle> handles;
  std::unique_ptr<std::atomic<std::int32_t>[]> states;
  std::atomic<bool> validated{false};
  std::atomic<std::uint32_t> registrationsEnded{0};
  std::mutex mu;
  bool done = false;  // under mu: the rebuild has ended
};

// Carries one task of the rebuild on a worker.
class MrRebuildTask final : public ResBase {
 public:
  explicit MrRebuildTask(std::function<void()> task) : task_(std::move(task)) {}
  void doWork(WorkBlock* work) override {
    if (work == nullptr) return;
    std::function<void()> t = std::move(task_);
    task_ = nullptr;
    markDeleted();
    if (t) t();
  }

 private:
  std::function<void()> task_;
};

void mrDaemonSchedule(std::function<void()> task) {
  Worker* worker = gpSubscriberThread;
  if (worker != nullptr && gpUpdCtl != nullptr) {
    auto* carrier = new MrRebuildTask(std::move(task));
    if (WorkBlock* w = gpUpdCtl->newResWork(carrier, 1)) {
      worker->scheduleWork(w, false);
      return;
    }
    carrier->deleteSelf();
    return;
  }
  task();
}

ManagedResourceRebuildHooks mrCurrentHooks() {
  ManagedResourceRebuildHooks h;
  {
    std::lock_guard<std::mutex> lk(gMrHooksMu);
    h = mrHooksSlot();
  }
  if (!h.schedule) h.schedule = &mrDaemonSchedule;
  if (!h.validate)
    h.validate = [](const qn_resource_handle* handles, std::int32_t* states, std::uint32_t n) {
      try {
        tarnOps().validateRsrcRH(handles, states, n, true);
      } catch (const std::exception& e) {
        tarnTrace(1, "ManagedResource::createRsrc - validation failed: %s", e.what());
      }
    };
  if (!h.registerEvents)
    h.registerEvents = [](Resource* r) {
      if (!tarnOps().regRsrcEvnt(tarnLinkOf(r), ZenorInit::NOWAIT))
        tarnTrace(1, "ManagedResource::createRsrc - registration failed for %s", r->getNameConst());
    };
  if (!h.pause) h.pause = [](int ms) { qn::clock().sleepFor(std::chrono::milliseconds(ms)); };
  return h;
}

// Waits with back-off until `ready`, at most `limitMs`; whether it came.
template <typename Ready>
bool mrWaitFor(const ManagedResourceRebuildHooks& h, Ready ready) {
  int waited = 0;
  int pause = kMrFirstPauseMs;
  while (!ready()) {
    if (waited >= h.waitLimitMs) return false;
    const int step = std::min(pause, h.waitLimitMs - waited);
    h.pause(step);
    waited += step;
    pause = std::min(pause * 2, kMrMaxPauseMs);
  }
  return true;
}

std::uint32_t mrU32Of(const rm_attribute_value& v, std::uint32_t fallback) {
  return v.rm_data_type == QN_UINT32 ? v.rm_value.u32 : fallback;
}

// The membership check; a thrown refusal becomes the check's failure (the
// row is passed over, the rebuild goes on).
bool mrCheckMembership(ZENOR& z, const MrMembership& m, RG*& group, ResBase*& member) {
  try {
    cu_error_t* e =
        zenor_config::verifyRsrcObj(z, &m.owned, m.memberOf.c_str(), m.instances, m.mandatory, m.ordering,
                                    m.recovery, group, m.policy, member, false, ObjectCore::VERIFY_NOWAIT);
    if (e == nullptr) return true;
    cu_rel_error_1(e);
  } catch (const std::exception& x) {
    tarnTrace(1, "ManagedResource::createRsrc - %s not checked: %s", handleText(&m.owned).c_str(), x.what());
  }
  return false;
}

void mrSetPhase(int& phase, int next) {
  phase = next;
  tarnTrace(2, "ManagedResource::createRsrc - %s", ManagedResourceRccp::createRsrcPhase(phase));
}

}  // namespace

void setManagedResourceRebuildHooks(ManagedResourceRebuildHooks hooks) {
  std::lock_guard<std::mutex> lk(gMrHooksMu);
  mrHooksSlot() = std::move(hooks);
}

const char* ManagedResourceRccp::createRsrcPhase(int phase) {
  return phase >= 0 && phase < static_cast<int>(std::size(kMrPhases)) ? kMrPhases[phase] : "unknown phase";
}

bool ManagedResourceRccp::createRsrcDone() {
  qn::MutexLock lk(resCreateLock);
  return resourcesCreated;
}

void ManagedResourceRccp::createRsrc() { createRsrc(0, qn_resource_handle{}); }

void ManagedResourceRccp::createRsrc(std::uint32_t which, const qn_resource_handle& rh) {
  tarnTrace(2, "ManagedResource::createRsrc %u %s", which, handleText(&rh).c_str());
  ZENOR* z = gpZENOR.load();
  rebuildManaged(z != nullptr && z->isMaster() && zenor_config::loadHoldsUpdate() && z->updAllowed(true));
}

void ManagedResourceRccp::rebuildManaged(bool mayDelete) {
  {
    qn::MutexLock lk(resCreateLock);
    resourcesCreated = false;
  }
  ZENOR* z = gpZENOR.load();
  moxa_rmf::RMCachedTable* table = getTable();
  const ManagedResourceRebuildHooks hooks = mrCurrentHooks();
  int phase = 0;
  mrSetPhase(phase, 0);

  // First pass: the stored memberships, the candidates among them.
  std::vector<MrMembership> rows;
  if (z != nullptr && table != nullptr) {
    moxa_rmf::RMRowSet* set = nullptr;
    try {
      set = table->selectAll();
      const std::uint32_t n = set->getRowCount();
      for (std::uint32_t r = 0; r < n; ++r) {
        rm_attribute_value v[kMrColumnCount];
        std::memset(v, 0, sizeof(v));
        try {
          table->getColumnValues(set, r, kMrColumns, kMrColumnCount, v);
        } catch (const std::exception& e) {
          tarnTrace(1, "ManagedResource::createRsrc - migration issue with %u: %s", r, e.what());
          continue;
        }
        MrMembership m;
        if (v[0].rm_data_type == QN_RSRC_HANDLE_PTR && v[0].rm_value.rh != nullptr) m.row = *v[0].rm_value.rh;
        if (v[1].rm_data_type == QN_RSRC_HANDLE_PTR && v[1].rm_value.rh != nullptr)
          m.owned = *v[1].rm_value.rh;
        if (v[2].rm_data_type == QN_CHAR_PTR && v[2].rm_value.str != nullptr) m.memberOf = v[2].rm_value.str;
        m.instances = mrU32Of(v[3], 0);
        m.mandatory = mrU32Of(v[4], 1);
        m.ordering = mrU32Of(v[5], 0);
        m.recovery = mrU32Of(v[6], 0);
        m.policy = mrU32Of(v[7], 1);
        RMFreeAttributeValues(v, kMrColumnCount, 0);
        rows.push_back(std::move(m));
      }
    } catch (const std::exception& e) {
      tarnTrace(1, "ManagedResource::createRsrc - rows not read: %s", e.what());
    }
    table->freeRowSet(set);
  }

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    MrMembership& m = rows[i];
    ResBase* existing = z->findRsrcByRH(LISTMGDRSRC, &m.owned, false);
    if (existing != nullptr && existing->getKind(true) == RESOURCE &&
        static_cast<Resource*>(existing)->isMgdRes()) {
      // Built already (this node was master before): kept as it is.
      tarnTrace(2, "ManagedResource::createRsrc - %s is built already", handleText(&m.owned).c_str());
      m.candidate = -2;
      continue;
    }
    ClassInfo* cls = z->getClsInfo(static_cast<std::uint16_t>(cu_get_resource_class_id_1(&m.owned)));
    if (cls != nullptr && !cls->isMyClass()) {
      m.candidate = static_cast<int>(candidates.size());
      candidates.push_back(i);
    }
  }
  setNrOfResources(static_cast<std::uint32_t>(candidates.size()));
  auto state = std::make_shared<MrSharedState>(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) state->handles[c] = rows[candidates[c]].owned;

  // Validation, in one request on the subscriber worker.
  if (!candidates.empty()) {
    hooks.schedule([state, validate = hooks.validate] {
      const std::size_t n = state->handles.size();
      std::vector<std::int32_t> answers(n, kMrNotValidated);
      validate(state->handles.data(), answers.data(), static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < n; ++i) {
        std::int32_t expected = kMrNotValidated;
        state->states[i].compare_exchange_strong(expected, answers[i]);
      }
      state->validated.store(true);
    });
    if (!mrWaitFor(hooks, [&] { return state->validated.load(); }))
      tarnTrace(1, "ManagedResource::createRsrc - validation gave no answer in %d ms: going on without it",
                hooks.waitLimitMs);
  }
  mrSetPhase(phase, 1);

  // Definitive "does not exist": the own row goes, on the master inside
  // the load's update; elsewhere it stays and is not built.
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (state->states[c].load() != kMrDoesNotExist) continue;
    const MrMembership& m = rows[candidates[c]];
    if (!mayDelete) {
      tarnTrace(1, "ManagedResource::createRsrc - %s does not exist, row kept (not the master's update)",
                handleText(&m.owned).c_str());
      continue;
    }
    tarnTrace(1, "ManagedResource::createRsrc - delete %zu ", c);
    try {
      gpUpdCtl->registry()->delResource(kObjManagedResource, &m.row);
      state->states[c].store(kMrDeleted);
    } catch (const std::exception& e) {
      tarnTrace(1, "ManagedResource::createRsrc - delete failed %zu : %s", c, e.what());
    }
  }

  // Subscription: each candidate that exists, or gave no answer, is made
  // and registered.
  mrSetPhase(phase, 2);
  std::vector<RG*> groupOf(rows.size(), nullptr);
  std::vector<ResBase*> memberOf(rows.size(), nullptr);
  std::vector<bool> failedCheck(rows.size(), false);
  std::uint32_t queued = 0;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::int32_t s = state->states[c].load();
    if (s != kMrExists && s != kMrNotValidated) continue;
    const std::size_t i = candidates[c];
    const MrMembership& m = rows[i];
    if (s == kMrNotValidated)
      tarnTrace(1, "ManagedResource::createRsrc - no answer for %s: row kept and built",
                handleText(&m.owned).c_str());
    failedCheck[i] = !mrCheckMembership(*z, m, groupOf[i], memberOf[i]);
    ResBase* member = memberOf[i];
    if (member == nullptr || member->getKind(true) != RESOURCE) continue;
    auto* resource = static_cast<Resource*>(member);
    if (!resource->upRef(false, false)) continue;
    state->states[c].store(kMrQueued);
    ++queued;
    hooks.schedule([state, c, resource, reg = hooks.registerEvents] {
      state->states[c].store(kMrRegistering);
      reg(resource);
      {
        std::lock_guard<std::mutex> lk(state->mu);
        if (!state->done) state->states[c].store(kMrRegistered);
      }
      state->registrationsEnded.fetch_add(1);
      resource->noLongerPreliminaryCnt(false);
      resource->decRef(false);
    });
  }
  if (queued != 0 && !mrWaitFor(hooks, [&] { return state->registrationsEnded.load() >= queued; }))
    tarnTrace(1, "ManagedResource::createRsrc - %u of %u registrations ended in %d ms: going on",
              state->registrationsEnded.load(), queued, hooks.waitLimitMs);
  nrOfRegResources.store(state->registrationsEnded.load());
  mrSetPhase(phase, 3);

  // Verification: candidates, then the memberships of the daemon's own
  // classes.
  auto verify = [&](std::size_t i, bool definitivelyGone) {
    const MrMembership& m = rows[i];
    if (memberOf[i] == nullptr && groupOf[i] == nullptr) {
      failedCheck[i] = !mrCheckMembership(*z, m, groupOf[i], memberOf[i]);
    }
    RG* group = groupOf[i];
    ResBase* member = memberOf[i];
    const bool gone =
        group == nullptr || member == nullptr ||
        (member->getKind(true) == RESOURCE && static_cast<Resource*>(member)->isMgdRes()) ||
        (member->getKind(true) == RESGROUP && static_cast<RG*>(member)->getRGToRsrc(true) != nullptr);
    if (gone) {
      // The row is deleted only on a definitive answer; here none came.
      tarnTrace(1, "ManagedResourceRccp::createRsrc Resource is finally gone: %s, row %s",
                handleText(&m.owned).c_str(), definitivelyGone ? "deleted" : "kept");
      return;
    }
    Resource* companion = nullptr;
    try {
      if (cu_error_t* e =
              zenor_config::createRsrcObj(&m.row, m.instances, m.mandatory, m.ordering, m.recovery, group,
                                          m.policy, member, companion, failedCheck[i])) {
        tarnTrace(1, "ManagedResource::createRsrc - %s not built", handleText(&m.owned).c_str());
        cu_rel_error_1(e);
      } else if (bindRebuilt(m.row, member, companion, m.memberOf.c_str()) == nullptr) {
        // Without its control point the membership takes no command.
        tarnTrace(1, "ManagedResource::createRsrc - %s built without its control point",
                  handleText(&m.owned).c_str());
      }
    } catch (const std::exception& x) {
      tarnTrace(1, "ManagedResource::createRsrc - %s not built: %s", handleText(&m.owned).c_str(), x.what());
    }
  };
  mrSetPhase(phase, 4);
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::int32_t s = state->states[c].load();
    if (s == kMrDeleted || s == kMrDoesNotExist) {
      tarnTrace(3, "ManagedResource::createRsrc - no subscription for %zu (deleted)", c);
      continue;
    }
    verify(candidates[c], false);
  }
  mrSetPhase(phase, 5);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].candidate == -1) verify(i, false);
  mrSetPhase(phase, 6);

  {
    std::lock_guard<std::mutex> lk(state->mu);
    state->done = true;
  }
  qn::MutexLock lk(resCreateLock);
  resourcesCreated = true;
}

}  // namespace morvane_rsrc
