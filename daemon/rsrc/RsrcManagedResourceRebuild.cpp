// The start-up rebuild of managed resources.
#include "morvane/rsrc/RsrcManagedResourceRebuild.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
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
#include "morvane/shell/SysLog.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/tarnapi/ManagedResourceLink.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMVerUpd.h"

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

// System-log entry of a wait that reached its limit (the load's entry of
// a configuration left incomplete), with the rebuild's own text.
constexpr int kSysLogWaitEnded = 16;
constexpr char kMrRevision[] = "1.1";
constexpr char kMrValidationEnded[] =
    "Managed resources: validation of the stored memberships gave no answer in %d s; the rebuild goes on "
    "without it";
constexpr char kMrRegistrationsEnded[] =
    "Managed resources: %u of %u event registrations ended in %d s; the rebuild goes on without the others";

constexpr const char* kMrPhases[] = {"Validation Started", "Validation Done",      "Subscription Started",
                                     "Subscription Done",  "Verification Started", "Resources verified",
                                     "Groups verified"};

// Columns read for a membership, in this order.
constexpr const char* kMrColumns[] = {"ResourceHandle", "ManagedResource", "MemberOf",
                                      "Instances",      "Mandatory",       "Ordering",
                                      "RecoveryPolicy", "SelectFromPolicy"};
constexpr std::uint32_t kMrColumnCount = std::size(kMrColumns);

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
  if (!h.after)
    h.after = [](int seconds, std::function<void()> step) {
      zenor_config::timerWorkerScheduler().next(std::move(step), seconds);
    };
  return h;
}

std::uint32_t mrU32Of(const rm_attribute_value& v, std::uint32_t fallback) {
  return v.rm_data_type == QN_UINT32 ? v.rm_value.u32 : fallback;
}

// What the membership check found.
enum class MrCheck { kPassed, kFailed, kMemberGone };

// The membership check; a thrown refusal becomes the check's failure (the
// row is passed over, the rebuild goes on).
MrCheck mrCheckMembership(ZENOR& z, const MrMembership& m, RG*& group, ResBase*& member) {
  try {
    cu_error_t* e =
        zenor_config::verifyRsrcObj(z, &m.owned, m.memberOf.c_str(), m.instances, m.mandatory, m.ordering,
                                    m.recovery, group, m.policy, member, false, ObjectCore::VERIFY_NOWAIT);
    if (e == nullptr) return MrCheck::kPassed;
    const bool gone = zenor_config::isMemberGone(e);
    cu_rel_error_1(e);
    return gone ? MrCheck::kMemberGone : MrCheck::kFailed;
  } catch (const std::exception& x) {
    tarnTrace(1, "ManagedResource::createRsrc - %s not checked: %s", handleText(&m.owned).c_str(), x.what());
  }
  return MrCheck::kFailed;
}

// The Resource that stands for a member resource that no longer exists,
// as the membership check makes one for a member it has not met yet.
Resource* mrGoneMember(ZENOR& z, const MrMembership& m) {
  auto* r = new Resource(ZENOR::isAFixedRsrc(&m.owned) ? RSRC_FIXED : RSRC_FLOATING);
  r->setRsrcHndl(&m.owned);
  r->setRGName(m.memberOf.c_str());
  r->setClassInfo(z.getClsInfo(static_cast<std::uint16_t>(cu_get_resource_class_id_1(&m.owned))));
  r->setMandatory(m.mandatory);
  r->setRsrcPolicy(static_cast<ResSelPolicy>(m.policy));
  z.enqueue(LISTMGDRSRC, r);
  return r;
}

void mrSetPhase(int& phase, int next) {
  phase = next;
  tarnTrace(2, "ManagedResource::createRsrc - %s", ManagedResourceRccp::createRsrcPhase(phase));
}

// One rebuild: the phase machine and the state its steps share. Each step
// runs the phases on from where the last one stopped, until the rebuild
// has ended or must wait; a wait schedules the next step (hooks.after) and
// returns, so the thread is never held.
class MrRebuild : public std::enable_shared_from_this<MrRebuild> {
 public:
  MrRebuild(ManagedResourceRccp& rccp, std::shared_ptr<ManagedResourceRebuildLife::State> life,
            bool mayDelete, std::function<void()> done)
      : rccp_(rccp),
        life_(std::move(life)),
        hooks_(mrCurrentHooks()),
        mayDelete_(mayDelete),
        done_(std::move(done)) {}

  // The first step, on the caller's thread.
  void start() {
    std::lock_guard<std::recursive_mutex> lk(life_->mu);
    number_ = ++life_->latest;
    z_ = gpZENOR.load();
    mrSetPhase(phase_, 0);
    try {
      readRows();
      chooseCandidates();
      askValidation();
    } catch (const std::exception& e) {
      tarnTrace(1, "ManagedResource::createRsrc - rebuild failed: %s", e.what());
      end();
      return;
    }
    advance();
  }

 private:
  // The phases from the current one on; under the life lock.
  void advance() {
    try {
      if (phase_ == 0) {
        if (!candidates_.empty() && !state_->validated.load()) {
          if (floatingWaited_ != 0) {
            // A floating member asked again and not answered within its
            // second: the manager is slow, not between leaders; no more.
            floatingWaited_ = hooks_.floatingWaitSeconds;
          } else {
            if (waitAgain()) return;
            tarnTrace(1, kMrValidationEnded, hooks_.waitLimitSeconds);
            log_message(kSysLogWaitEnded, __FILE__, __LINE__, kMrRevision, 1, nullptr, 0, nullptr,
                        kMrValidationEnded, hooks_.waitLimitSeconds);
          }
        }
        if (state_->validated.load() && askFloatingAgain()) return;
        mrSetPhase(phase_, 1);
        deleteGone();
        mrSetPhase(phase_, 2);
        subscribe();
      }
      if (phase_ == 2) {
        if (queued_ != 0 && state_->registrationsEnded.load() < queued_) {
          if (waitAgain()) return;
          const std::uint32_t ended = state_->registrationsEnded.load();
          tarnTrace(1, kMrRegistrationsEnded, ended, queued_, hooks_.waitLimitSeconds);
          log_message(kSysLogWaitEnded, __FILE__, __LINE__, kMrRevision, 1, nullptr, 0, nullptr,
                      kMrRegistrationsEnded, ended, queued_, hooks_.waitLimitSeconds);
        }
        rccp_.setNrOfRegResources(state_->registrationsEnded.load());
        mrSetPhase(phase_, 3);
        verifyAll();
      }
    } catch (const std::exception& e) {
      tarnTrace(1, "ManagedResource::createRsrc - rebuild failed in %s: %s",
                ManagedResourceRccp::createRsrcPhase(phase_), e.what());
    }
    end();
  }

  // Schedules the next step after the next pause of the back-off; false
  // once the limit is reached (the wait is over, the pauses start again).
  bool waitAgain() {
    if (waited_ >= hooks_.waitLimitSeconds) {
      waited_ = 0;
      pause_ = kRebuildFirstPauseSeconds;
      return false;
    }
    const int step = std::min(pause_, hooks_.waitLimitSeconds - waited_);
    waited_ += step;
    pause_ = std::min(pause_ * 2, kRebuildMaxPauseSeconds);
    tarnTrace(3, "ManagedResource::createRsrc - %s: waiting %d s",
              ManagedResourceRccp::createRsrcPhase(phase_), step);
    hooks_.after(step, [self = shared_from_this()] { self->resume(); });
    return true;
  }
  void resume() {
    std::lock_guard<std::recursive_mutex> lk(life_->mu);
    if (!life_->alive) {
      tarnTrace(1, "ManagedResource::createRsrc - the class went during the rebuild: it ends here");
      return;
    }
    if (life_->latest != number_) {
      // A later rebuild does the work; this one only lets its caller go on.
      tarnTrace(1, "ManagedResource::createRsrc - rebuild %llu superseded by %llu: it ends here",
                static_cast<unsigned long long>(number_), static_cast<unsigned long long>(life_->latest));
      end(false);
      return;
    }
    advance();
  }

  // First pass: the stored memberships.
  void readRows() {
    moxa_rmf::RMCachedTable* table = rccp_.getTable();
    if (z_ == nullptr || table == nullptr) return;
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
        rows_.push_back(std::move(m));
      }
    } catch (const std::exception& e) {
      tarnTrace(1, "ManagedResource::createRsrc - rows not read: %s", e.what());
    }
    table->freeRowSet(set);
  }

  // The candidates: memberships of other resource managers' resources that
  // have no object yet.
  void chooseCandidates() {
    for (std::size_t i = 0; z_ != nullptr && i < rows_.size(); ++i) {
      MrMembership& m = rows_[i];
      ResBase* existing = z_->findRsrcByRH(LISTMGDRSRC, &m.owned, false);
      if (existing != nullptr && existing->getKind(true) == RESOURCE &&
          static_cast<Resource*>(existing)->isMgdRes()) {
        // Built already (this node was master before): kept as it is.
        tarnTrace(2, "ManagedResource::createRsrc - %s is built already", handleText(&m.owned).c_str());
        m.candidate = -2;
        continue;
      }
      ClassInfo* cls = z_->getClsInfo(static_cast<std::uint16_t>(cu_get_resource_class_id_1(&m.owned)));
      if (cls != nullptr && !cls->isMyClass()) {
        m.candidate = static_cast<int>(candidates_.size());
        candidates_.push_back(i);
      }
    }
    rccp_.setNrOfResources(static_cast<std::uint32_t>(candidates_.size()));
    state_ = std::make_shared<MrSharedState>(candidates_.size());
    for (std::size_t c = 0; c < candidates_.size(); ++c) state_->handles[c] = rows_[candidates_[c]].owned;
    groupOf_.assign(rows_.size(), nullptr);
    memberOf_.assign(rows_.size(), nullptr);
    failedCheck_.assign(rows_.size(), false);
  }

  // Validation, in one request on the subscriber worker.
  void askValidation() {
    if (candidates_.empty()) return;
    hooks_.schedule([state = state_, validate = hooks_.validate] {
      const std::size_t n = state->handles.size();
      std::vector<std::int32_t> answers(n, kMrNotValidated);
      validate(state->handles.data(), answers.data(), static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < n; ++i) {
        std::int32_t expected = kMrNotValidated;
        state->states[i].compare_exchange_strong(expected, answers[i]);
      }
      state->validated.store(true);
    });
  }

  // A floating resource is published by the node where its manager's
  // group has its leader; while that leader moves (its node went) no node
  // publishes it, and a validation then finds nothing. Each floating
  // candidate not answered as existing is asked again, one second apart,
  // for up to floatingWaitSeconds; only then does its answer count (a
  // member built in error, or its row deleted, would stay so for good).
  bool askFloatingAgain() {
    std::vector<std::size_t> again;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      if (state_->states[c].load() != kMrExists && !ZENOR::isAFixedRsrc(&state_->handles[c]))
        again.push_back(c);
    }
    if (again.empty() || floatingWaited_ >= hooks_.floatingWaitSeconds) return false;
    ++floatingWaited_;
    tarnTrace(1, "ManagedResource::createRsrc - %zu floating members not found: asked again (%d of %d s)",
              again.size(), floatingWaited_, hooks_.floatingWaitSeconds);
    for (std::size_t c : again) state_->states[c].store(kMrNotValidated);
    state_->validated.store(false);
    hooks_.schedule([state = state_, validate = hooks_.validate, again = std::move(again)] {
      std::vector<qn_resource_handle> handles;
      handles.reserve(again.size());
      for (std::size_t c : again) handles.push_back(state->handles[c]);
      std::vector<std::int32_t> answers(handles.size(), kMrNotValidated);
      validate(handles.data(), answers.data(), static_cast<std::uint32_t>(handles.size()));
      for (std::size_t i = 0; i < again.size(); ++i) {
        std::int32_t expected = kMrNotValidated;
        state->states[again[i]].compare_exchange_strong(expected, answers[i]);
      }
      state->validated.store(true);
    });
    hooks_.after(1, [self = shared_from_this()] { self->resume(); });
    return true;
  }

  // Definitive "does not exist": the own row goes, on the master inside
  // the load's update; elsewhere it stays and is built in error.
  void deleteGone() {
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      if (state_->states[c].load() != kMrDoesNotExist) continue;
      const MrMembership& m = rows_[candidates_[c]];
      if (!mayDelete_) {
        tarnTrace(1, "ManagedResource::createRsrc - %s does not exist, row kept (not the master's update)",
                  handleText(&m.owned).c_str());
        continue;
      }
      tarnTrace(1, "ManagedResource::createRsrc - delete %zu ", c);
      try {
        gpUpdCtl->registry()->delResource(kObjManagedResource, &m.row);
        state_->states[c].store(kMrDeleted);
      } catch (const std::exception& e) {
        tarnTrace(1, "ManagedResource::createRsrc - delete failed %zu : %s", c, e.what());
      }
    }
  }

  // Subscription: each candidate that exists, or gave no answer, is made
  // and registered.
  void subscribe() {
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      const std::int32_t s = state_->states[c].load();
      if (s != kMrExists && s != kMrNotValidated) continue;
      const std::size_t i = candidates_[c];
      const MrMembership& m = rows_[i];
      if (s == kMrNotValidated)
        tarnTrace(1, "ManagedResource::createRsrc - no answer for %s: row kept and built",
                  handleText(&m.owned).c_str());
      const MrCheck check = mrCheckMembership(*z_, m, groupOf_[i], memberOf_[i]);
      failedCheck_[i] = check != MrCheck::kPassed;
      if (check == MrCheck::kMemberGone) continue;  // built in error, not registered
      ResBase* member = memberOf_[i];
      if (member == nullptr || member->getKind(true) != RESOURCE) continue;
      auto* resource = static_cast<Resource*>(member);
      if (!resource->upRef(false, false)) continue;
      state_->states[c].store(kMrQueued);
      ++queued_;
      hooks_.schedule([state = state_, c, resource, reg = hooks_.registerEvents] {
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
  }

  // Verification: candidates, then the memberships of the daemon's own
  // classes.
  void verifyAll() {
    mrSetPhase(phase_, 4);
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      const std::int32_t s = state_->states[c].load();
      if (s == kMrDeleted) {
        tarnTrace(3, "ManagedResource::createRsrc - no subscription for %zu (deleted)", c);
        continue;
      }
      verify(candidates_[c], s == kMrDoesNotExist);
    }
    mrSetPhase(phase_, 5);
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].candidate == -1) verify(i, false);
    mrSetPhase(phase_, 6);
  }

  // Builds one membership; `answeredGone`: its member was answered as not
  // existing (and its row kept).
  void verify(std::size_t i, bool answeredGone) {
    const MrMembership& m = rows_[i];
    bool memberGone = answeredGone;
    if (memberOf_[i] == nullptr && groupOf_[i] == nullptr) {
      const MrCheck check = mrCheckMembership(*z_, m, groupOf_[i], memberOf_[i]);
      failedCheck_[i] = check != MrCheck::kPassed;
      memberGone = memberGone || check == MrCheck::kMemberGone;
    } else if (failedCheck_[i] && memberOf_[i] == nullptr) {
      // The subscription's check found the member gone.
      memberGone = true;
    }
    RG* group = groupOf_[i];
    if (memberGone && group != nullptr && memberOf_[i] == nullptr) memberOf_[i] = mrGoneMember(*z_, m);
    ResBase* member = memberOf_[i];
    // Every group has a companion from its making (the daemon's own
    // placeholder); only one that is a managed resource already stands for
    // a membership that is built.
    Resource* companionNow = member != nullptr && member->getKind(true) == RESGROUP
                                 ? static_cast<RG*>(member)->getRGToRsrc(true)
                                 : nullptr;
    const bool cannotBuild =
        group == nullptr || member == nullptr ||
        (member->getKind(true) == RESOURCE && static_cast<Resource*>(member)->isMgdRes()) ||
        (companionNow != nullptr && companionNow->isMgdRes());
    if (cannotBuild) {
      // The row is deleted only on a definitive answer; here none came.
      tarnTrace(1, "ManagedResourceRccp::createRsrc Resource is finally gone: %s, row kept",
                handleText(&m.owned).c_str());
      return;
    }
    if (memberGone)
      tarnTrace(1, "ManagedResource::createRsrc - member %s does not exist: built in error",
                handleText(&m.owned).c_str());
    Resource* companion = nullptr;
    try {
      if (cu_error_t* e =
              zenor_config::createRsrcObj(&m.row, m.instances, m.mandatory, m.ordering, m.recovery, group,
                                          m.policy, member, companion, failedCheck_[i] || memberGone)) {
        tarnTrace(1, "ManagedResource::createRsrc - %s not built", handleText(&m.owned).c_str());
        cu_rel_error_1(e);
        return;
      }
      if (memberGone) member->setConfigValidity(RESOURCE, zenor_config::kMemberGoneRow, true);
      if (rccp_.bindRebuilt(m.row, member, companion, m.memberOf.c_str()) == nullptr) {
        // Without its control point the membership takes no command.
        tarnTrace(1, "ManagedResource::createRsrc - %s built without its control point",
                  handleText(&m.owned).c_str());
      }
    } catch (const std::exception& x) {
      tarnTrace(1, "ManagedResource::createRsrc - %s not built: %s", handleText(&m.owned).c_str(), x.what());
    }
  }

  // The rebuild has ended: late work items write into state that still
  // lives but is no longer read; `done` is called. `built`: it ran to its
  // end (not superseded).
  void end(bool built = true) {
    if (state_ != nullptr) {
      std::lock_guard<std::mutex> lk(state_->mu);
      state_->done = true;
    }
    if (built) rccp_.markCreated();
    if (std::function<void()> done = std::move(done_)) {
      done_ = nullptr;
      done();
    }
  }

  ManagedResourceRccp& rccp_;
  const std::shared_ptr<ManagedResourceRebuildLife::State> life_;
  const ManagedResourceRebuildHooks hooks_;
  const bool mayDelete_;
  std::function<void()> done_;
  std::uint64_t number_ = 0;
  ZENOR* z_ = nullptr;
  int phase_ = 0;
  int waited_ = 0;
  int pause_ = kRebuildFirstPauseSeconds;
  int floatingWaited_ = 0;  // seconds
  std::vector<MrMembership> rows_;
  std::vector<std::size_t> candidates_;
  std::shared_ptr<MrSharedState> state_;
  std::vector<RG*> groupOf_;
  std::vector<ResBase*> memberOf_;
  std::vector<bool> failedCheck_;
  std::uint32_t queued_ = 0;
};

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

void ManagedResourceRccp::markCreated() {
  qn::MutexLock lk(resCreateLock);
  resourcesCreated = true;
}

void ManagedResourceRccp::createRsrc() { createRsrc(0, qn_resource_handle{}); }

void ManagedResourceRccp::createRsrcThen(std::function<void()> done) {
  const qn_resource_handle none{};
  tarnTrace(2, "ManagedResource::createRsrc %u %s", 0u, handleText(&none).c_str());
  rebuildManaged(mayDeleteRows(), std::move(done));
}

void ManagedResourceRccp::createRsrc(std::uint32_t which, const qn_resource_handle& rh) {
  tarnTrace(2, "ManagedResource::createRsrc %u %s", which, handleText(&rh).c_str());
  rebuildManaged(mayDeleteRows());
}

bool ManagedResourceRccp::mayDeleteRows() {
  ZENOR* z = gpZENOR.load();
  return z != nullptr && z->isMaster() && zenor_config::loadHoldsUpdate() && z->updAllowed(true);
}

void ManagedResourceRccp::rebuildManaged(bool mayDelete, std::function<void()> done) {
  {
    qn::MutexLock lk(resCreateLock);
    resourcesCreated = false;
  }
  auto rebuild = std::make_shared<MrRebuild>(*this, rebuildLife_.state(), mayDelete, std::move(done));
  rebuild->start();
}

}  // namespace morvane_rsrc
