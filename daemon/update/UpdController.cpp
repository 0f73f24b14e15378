/*
 * Runs changes to the replicated registry one at a time, from an owner's begin to the group's
 * decision. bgnUpdate grants ownership or queues, endUpdate closes the staging, and sendUpdate
 * sends the changes to the group or commits them here when this is the only member. applyUpd
 * applies them and then commits or aborts as the vote says, and UpdComplete tells the owner and
 * starts what was waiting. The flags behind the lock record the stage; work items are collected
 * under the lock and scheduled once it is free. A registry failure marks updates invalid, and
 * commands are refused from then on.
 */
#include "morvane/update/UpdController.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/update/OldConfigFiles.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {
constexpr std::uint32_t kTpUpd = 1750;
std::atomic<UpdController::FaultHook> gFaultHook{nullptr};

void trace(const char* fmt, int a, int b) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpUpd, fmt, a, b);
}

std::string causeOf(const char* step, const std::exception& e) { return std::string(step) + ": " + e.what(); }

// Holds the lock for a scope. registryFailedLocked opens the same lock for a moment in the middle
// of such a scope, so state read before a call that can reach it may have changed afterwards.
class QN_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Ixo_Mutex& m) QN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Locked() QN_RELEASE() { m_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Ixo_Mutex& m_;
};
}  // namespace

UpdController::UpdController(moxa_rmf2v::RMVerUpd* registry, moxa_rmf::RMTree* tree, UpdHost* host)
    : lock_(getUpdateLock()), reg_(registry), tree_(tree), host_(host) {}

UpdController::~UpdController() = default;

void UpdController::setFaultHook(FaultHook hook) { gFaultHook.store(hook); }

// ---- pools ----

UpdObj* UpdController::newUpdObj(int kind, void* object) {
  UpdObj* u = updPool_.Allocate();
  Locked g(lock_);
  u->init(kind, object);
  // deleteUpdWork finds the right pool through this pointer when several controllers share the
  // process.
  u->setController(this);
  return u;
}

void UpdController::deleteUpdObj(UpdObj* update) {
  if (update != nullptr) updPool_.Free(update);
}

WorkBlock* UpdController::newUpdWork(UpdObj* update, int reason) {
  WorkBlock* w = updWorkPool_.Allocate();
  // The object is stored as an UpdWorkOwner pointer because deleteUpdWork casts it back to that
  // type; with a different base the cast would give a wrong address.
  w->init(static_cast<UpdWorkOwner*>(update), reason);
  w->setCurrentTime();
  return w;
}

void UpdController::deleteUpdWork(WorkBlock* work) {
  if (work == nullptr) return;
  // Several controllers may share a process (tests); the item goes back to
  // the pool of the update it ran for.
  auto* owner = work->getType() == UPDWORK_TYPE
                    ? dynamic_cast<UpdObj*>(static_cast<UpdWorkOwner*>(work->getObj()))
                    : nullptr;
  UpdController* ctl = owner != nullptr && owner->controller() != nullptr ? owner->controller() : this;
  ctl->updWorkPool_.Free(work);
}

// Called when a work item of a bound update is finished. The update goes back to the pool once no
// item is outstanding and no list, pointer or current stage still refers to it; after BGN_DONE,
// for example, its own open begin keeps it alive.
void UpdController::releaseBound(UpdObj* u) {
  bool give = false;
  {
    Locked g(lock_);
    u->unscheduled();
    // Held anywhere still: its end is to come.
    const bool held = u == its_pUpd || u == its_pUpd2 ||
                      std::find(its_BgnList.begin(), its_BgnList.end(), u) != its_BgnList.end() ||
                      (u->getStamp() == its_Ctr && (its_InBgn || its_InEnd));
    give = u->hasTarnParms() && u->getKind() == Tarn_UPD && u->getScheduled() == 0 && !held;
  }
  if (give) deleteUpdObj(u);
}

// ---- helpers under the lock ----

void UpdController::scheduleLocked(UpdObj* u, int reason, Deferred* d) {
  // Counted as the item is made; releaseBound counts it down again, and the update stays allocated
  // in between.
  u->scheduled();
  d->work.push_back(newUpdWork(u, reason));
}

// Must run with the lock free, since the host's scheduler is outside code.
void UpdController::flush(Deferred* d) {
  for (WorkBlock* w : d->work) host_->scheduleWork(w);
  d->work.clear();
}

// Makes updates invalid after a registry error. The stage flags are cleared first, so cancelLocked
// gets past its own guard to the queue and finds no current update for which it would call the
// failed registry again.
void UpdController::registryFailedLocked(const std::string& cause, Deferred* d) {
  its_UpdInvalid = true;
  its_InCmd = false;
  its_InProtocol = false;
  its_Pending = false;
  its_InBgn = false;
  its_InEnd = false;
  bool cancelled = false;
  cancelLocked(nullptr, &cancelled, d);
  if (!loggedFailure_) {
    // Set before the lock is opened, so a second failure arriving during the log call does not log
    // again.
    loggedFailure_ = true;
    // The first cause is the one that matters; the system log gets it once.
    lock_.unlock();
    host_->logRegistryFailure(cause);
    lock_.lock();
  }
}

bool UpdController::clearStagedLocked(Deferred* d) {
  try {
    reg_->clearUpdates();
    // Without the sent copy applyUpd can no longer take a delivered buffer for this node's own.
    sent_.clear();
    return true;
  } catch (const std::exception& e) {
    registryFailedLocked(causeOf("clearUpdates", e), d);
    return false;
  }
}

int UpdController::beginOwnerLocked(UpdObj* u, Deferred* /*d*/) {
  // The stamp tells the current owner from earlier ones. With the counter at 7 a new owner gets 8;
  // an owner let in from the queue was already given 8 by nextBgnLocked and keeps it.
  if (!(its_Hold && u->getStamp() == its_Ctr)) {
    ++its_Ctr;
    u->setStamp(its_Ctr);
  }
  // Pending lasts until the changes are sent or dropped, InBgn until endUpdate. InCmd keeps others
  // out after a command's end as well, until CMDComplete.
  its_Pending = true;
  its_InBgn = true;
  its_InCmd = true;
  its_BufType = u->getKind();
  its_Hold = false;
  trace("begin stamp %d kind %d", static_cast<int>(u->getStamp()), u->getKind());
  return its_UpdInvalid ? UPD_INVALID_RC : UPD_OWNED_RC;
}

// Lets the next queued update in when no stage is open. While changes are pending just an internal
// update may pass, because it can add to the same staged set, whereas a command has to wait for a
// clean one.
void UpdController::nextBgnLocked(Deferred* d) {
  for (;;) {
    if (its_InBgn || its_InEnd || its_InCmd || its_Hold) return;
    const bool pending = its_Pending;
    auto it = std::find_if(its_BgnList.begin(), its_BgnList.end(),
                           [pending](UpdObj* q) { return !pending || q->getKind() == Tarn_UPD; });
    if (it == its_BgnList.end()) return;
    UpdObj* u = *it;
    its_BgnList.erase(it);
    // The hold reserves the turn for a woken waiter, which needs the lock again before it can
    // begin; in between bgnUpdate queues everybody else.
    its_Hold = true;
    ++its_Ctr;
    u->setStamp(its_Ctr);
    if (!u->isBound()) {
      u->wake();
      return;
    }
    // A bound update is begun here and told through its BGN_DONE item.
    int rc = UPD_OWNED_RC;
    if (refusedLocked(u)) {
      rc = UPD_INVALID_RC;
      // A refused bound update gives its turn back, and the loop goes on to the next in the queue.
      // After a successful begin the open stage ends the loop.
      its_Hold = false;
    } else {
      rc = beginOwnerLocked(u, d);
    }
    u->setRC(rc);
    scheduleLocked(u, BGN_DONE, d);
  }
}

// Cancels one update, or with a null argument the command work as a whole. Each cancelled owner
// gets its code first and is then told: by an END_DONE item if it is bound, by a wake if it waits.
void UpdController::cancelLocked(UpdObj* u, bool* cancelled, Deferred* d) {
  // The queue is left alone while an update is being staged or ended. With a null argument it is
  // emptied if the last kind begun was a command.
  if (!its_InBgn && !its_InEnd) {
    const bool all = u == nullptr && its_BufType == COMMAND_UPD;
    for (auto it = its_BgnList.begin(); it != its_BgnList.end();) {
      UpdObj* q = *it;
      if (!all && q != u) {
        ++it;
        continue;
      }
      it = its_BgnList.erase(it);
      q->setRC(UPD_CANCEL_RC);
      if (q->isBound())
        scheduleLocked(q, END_DONE, d);
      else
        q->wake();
      *cancelled = true;
    }
  }
  const bool current = u != nullptr ? u->getStamp() == its_Ctr && u->getKind() == its_BufType &&
                                          (its_InBgn || its_InEnd || its_Pending)
                                    : its_BufType == COMMAND_UPD && (its_InBgn || its_InEnd || its_Pending);
  if (current) {
    if (!its_UpdInvalid) {
      try {
        reg_->clearUpdates();
      } catch (const std::exception&) {
        // A failure here just sets the flag. clearStagedLocked would go through
        // registryFailedLocked and come back into this method.
        its_UpdInvalid = true;
      }
    }
    its_Pending = false;
    its_InBgn = false;
    // This owner had ended its update and was waiting for the running protocol to finish; it must
    // be told, or it would keep waiting.
    if (its_InEnd && its_pUpd != nullptr) {
      UpdObj* e = its_pUpd;
      its_pUpd = nullptr;
      e->setRC(UPD_CANCEL_RC);
      if (e->isBound())
        scheduleLocked(e, END_DONE, d);
      else
        e->wake();
    }
    its_InEnd = false;
    *cancelled = true;
  }
  if (u == nullptr || *cancelled) its_InCmd = false;
}

// ---- begin, end, complete, cancel ----

bool UpdController::refusedLocked(const UpdObj* u) {
  if (!host_->isMaster()) return true;
  // An operator's change (a command, or a request bound to its object) is
  // refused at once without the quorum; the daemon's own waits at its end.
  if ((u->getKind() == COMMAND_UPD || u->isBound()) && !host_->inConfigQuorum()) return true;
  return u->getKind() == COMMAND_UPD && (its_UpdInvalid || !host_->updAllowed(false));
}

// A command is refused without the quorum; the daemon's own update waits
// (pending) until the quorum is back and the master sends it then.
bool UpdController::commandAllowedLocked() { return host_->updAllowed(false) && host_->inConfigQuorum(); }
bool UpdController::internalAllowedLocked() { return host_->updAllowed(true) && host_->inConfigQuorum(); }

// Gives UPD_OWNED_RC when the caller may stage changes. If it has to wait, a bound update returns
// UPD_QUEUED_RC at once and learns the outcome through its BGN_DONE item, while any other caller
// blocks here.
int UpdController::bgnUpdate(UpdObj* u) {
  if (u == nullptr) return UPD_INVALID_RC;
  Deferred d;
  int rc = UPD_OWNED_RC;
  {
    Locked g(lock_);
    const bool command = u->getKind() == COMMAND_UPD;
    if (refusedLocked(u)) {
      rc = UPD_INVALID_RC;
    } else {
      // A command also waits for changes that are merely pending, which an internal update may
      // join. A hold with another stamp is a turn reserved for somebody else.
      const bool mustQueue = (command && its_Pending) || its_InBgn || its_InEnd || its_InCmd ||
                             (its_Hold && u->getStamp() != its_Ctr);
      if (mustQueue) {
        its_BgnList.push_back(u);
        if (u->isBound()) return UPD_QUEUED_RC;
        u->wait(lock_, 0);
        // The node may have lost its role or its quorum during the wait, so the refusal is tested
        // again.
        if (u->getRC() == UPD_CANCEL_RC)
          rc = UPD_CANCEL_RC;
        else if (refusedLocked(u))
          rc = UPD_INVALID_RC;
      }
    }
    if (rc != UPD_OWNED_RC) {
      // The turn was reserved for this update but is not used. It has to be passed on here, since
      // nextBgnLocked does nothing as long as the hold is set.
      if (its_Hold && u->getStamp() == its_Ctr) {
        its_Hold = false;
        nextBgnLocked(&d);
      }
    } else {
      rc = beginOwnerLocked(u, &d);
    }
    u->setRC(rc);
  }
  flush(&d);
  return rc;
}

int UpdController::endUpdate(UpdObj* u) {
  if (u == nullptr) return 0;
  Deferred d;
  int kind = COMMAND_UPD;
  int early = -1;
  {
    Locked g(lock_);
    // The stamp and the kind must both match, so an owner whose update was cancelled or replaced
    // cannot end the one that followed.
    if (!its_InBgn || u->getStamp() != its_Ctr || u->getKind() != its_BufType) return UPD_INCORRECT_RC;
    if (host_->getUpdInvalid()) its_UpdInvalid = true;
    its_InBgn = false;
    its_InEnd = true;
    const bool command = u->getKind() == COMMAND_UPD;
    if (its_UpdInvalid || (command && !commandAllowedLocked())) {
      // The staged changes are dropped together with the stage; otherwise the next owner would
      // send them along with its own.
      clearStagedLocked(&d);
      its_InCmd = false;
      its_InEnd = false;
      its_Pending = false;
      nextBgnLocked(&d);
      early = UPD_INVALID_RC;
    } else if (!command) {
      its_InCmd = false;
      its_InEnd = false;
      its_pUpd = nullptr;
      // The internal change stays staged and pending. UpdComplete sends it when the running
      // protocol is over, or startUpdates when the master enters configuration.
      if (its_InProtocol || !internalAllowedLocked()) {
        nextBgnLocked(&d);
        early = UPD_PENDING_RC;
      } else {
        // The stage is closed again so that nobody begins between the release of this lock and the
        // send.
        its_InEnd = true;
      }
    } else if (its_InProtocol) {
      // A command ended during another protocol waits for it. UpdComplete finds it here and wakes
      // it, or sends it on its behalf if it is bound.
      its_pUpd = u;
      if (u->isBound()) return UPD_QUEUED_RC;
      while (its_InProtocol && u->getRC() != UPD_CANCEL_RC) u->wait(lock_, kEndWaitRoundMs);
      if (u->getRC() == UPD_CANCEL_RC) {
        its_InEnd = false;
        its_InCmd = false;
        return UPD_CANCEL_RC;
      }
    }
    if (early >= 0) u->setRC(early);
    kind = its_BufType;
  }
  if (early >= 0) {
    flush(&d);
    return early;
  }
  return sendUpdate(kind, u);
}

// Sends the staged changes; u is null when UpdComplete or startUpdates sends an internal update
// nobody waits for. The result is final, except that UPD_SENT_RC, UPD_QUEUED_RC and UPD_PENDING_RC
// leave the outcome to later.
int UpdController::sendUpdate(int kind, UpdObj* u) {
  Deferred d;
  int rc = UPD_SUCCESSFUL_RC;
  const bool command = kind == COMMAND_UPD;
  lock_.lock();
  if (its_pUpd == u) its_pUpd = nullptr;
  // Tested again because the lock was free since endUpdate, or since the update had to wait for
  // its turn.
  if (its_UpdInvalid || (command && !commandAllowedLocked())) {
    clearStagedLocked(&d);
    its_InCmd = false;
    its_InEnd = false;
    its_Pending = false;
    rc = UPD_INVALID_RC;
  } else if (!command && !internalAllowedLocked()) {
    // The changes stay staged and its_Pending stays set, so startUpdates can send them later.
    its_InEnd = false;
    rc = UPD_PENDING_RC;
  }
  if (rc != UPD_SUCCESSFUL_RC) {
    if (u != nullptr) u->setRC(rc);
    nextBgnLocked(&d);
    lock_.unlock();
    flush(&d);
    return rc;
  }
  lock_.unlock();

  const void* buf = nullptr;
  std::uint32_t len = 0;
  std::string failure;
  try {
    // The registry is read without the lock. The open end stage protects the staged set, since
    // bgnUpdate queues newcomers while it lasts.
    reg_->getUpdates(&buf, &len);
  } catch (const std::exception& e) {
    failure = causeOf("getUpdates", e);
  }

  lock_.lock();
  if (!failure.empty()) {
    registryFailedLocked(failure, &d);
    if (u != nullptr) u->setRC(UPD_INVALID_RC);
    nextBgnLocked(&d);
    lock_.unlock();
    flush(&d);
    return UPD_INVALID_RC;
  }
  its_InEnd = false;
  its_Pending = false;
  // Set before anything goes out, because applyUpd needs it to recognise the deltas as this node's
  // own.
  its_InProtocol = true;
  // Nobody waits for an internal synchronous update once it was sent: only
  // a waiting or bound owner is remembered as the protocol's update.
  its_pUpd2 = (command || (u != nullptr && u->isBound())) ? u : nullptr;
  its_ProtType = kind;

  // Nothing was staged, so the update succeeds without a round through the group.
  if (buf == nullptr || len == 0) {
    its_InProtocol = false;
    its_pUpd2 = nullptr;
    if (u != nullptr) u->setRC(UPD_SUCCESSFUL_RC);
    nextBgnLocked(&d);
    lock_.unlock();
    flush(&d);
    return UPD_SUCCESSFUL_RC;
  }

  // Joins are held so the group cannot grow during a local commit. If a join is already running
  // the hold fails and the deltas take the usual way through the group.
  if (host_->providerCount() <= 1 && host_->preventJoin()) {
    // The only member: commit here and announce the version.
    lock_.unlock();
    std::uint64_t version = 0;
    try {
      tree_->mountTree();
      try {
        reg_->applyUpdates(buf, len);
        reg_->commitUpdates();
        version = reg_->getCommittedVersion();
        tree_->unmountTree();
        rc = UPD_SUCCESSFUL_RC;
      } catch (const std::exception& e) {
        trace("local commit failed %d %d", 0, 0);
        // The first error is kept as the cause; a failing abort after it is ignored.
        failure = causeOf("local commit", e);
        try {
          reg_->abortUpdates();
        } catch (const std::exception&) {
        }
        tree_->unmountTree();
        rc = UPD_FAILED_RC;
      }
    } catch (const std::exception& e) {
      failure = causeOf("mountTree", e);
      rc = UPD_FAILED_RC;
    }
    // The new version is announced while joins are still held.
    if (rc == UPD_SUCCESSFUL_RC) host_->sendState(version);
    lock_.lock();
    if (u != nullptr) u->setRC(rc);
    // The host is called without the lock, and joins are let in again after success and failure
    // alike.
    lock_.unlock();
    host_->allowJoin();
    lock_.lock();
    // Here a failed apply or commit counts as a broken registry, as there is no other member whose
    // vote could have refused it.
    if (!failure.empty()) registryFailedLocked(failure, &d);
    clearStagedLocked(&d);
    if (rc != UPD_SUCCESSFUL_RC) {
      bool cancelled = false;
      cancelLocked(nullptr, &cancelled, &d);
    }
    its_InProtocol = false;
    its_pUpd2 = nullptr;
    nextBgnLocked(&d);
    lock_.unlock();
    flush(&d);
    return rc;
  }

  // Copied before the send, since the deltas may come back to applyUpd while the call is still
  // running.
  sent_.assign(static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + len);
  lock_.unlock();
  const bool proposed = host_->sendDeltas(buf, len);
  lock_.lock();
  if (!proposed) {
    // Nothing went out: the update failed here and everywhere.
    its_InProtocol = false;
    its_pUpd2 = nullptr;
    sent_.clear();
    if (u != nullptr) u->setRC(UPD_FAILED_RC);
    clearStagedLocked(&d);
    nextBgnLocked(&d);
    lock_.unlock();
    flush(&d);
    return UPD_FAILED_RC;
  }
  if (!command) {
    // An internal update does not wait for the group, so this tells the caller it was sent, not
    // that it was committed.
    rc = UPD_SENT_RC;
  } else if (u != nullptr && u->isBound()) {
    rc = UPD_QUEUED_RC;
  } else if (u != nullptr) {
    while (its_pUpd2 == u && !u->isPosted()) u->wait(lock_, 0);
    // UpdComplete clears its_pUpd2 and sets the code in one locked section, so a waiter that sees
    // the first also finds the second.
    rc = u->getRC();
  }
  nextBgnLocked(&d);
  lock_.unlock();
  flush(&d);
  return rc;
}

// Ends the running protocol: the owner gets its result, and then an update that ended in the
// meantime is sent. The vote decides between success and failure; anything but approval is a
// failure.
void UpdController::UpdComplete(int vote) {
  Deferred d;
  UpdObj* sendCmd = nullptr;
  bool sendInternal = false;
  {
    Locked g(lock_);
    UpdObj* u = its_pUpd2;
    its_pUpd2 = nullptr;
    if (u != nullptr) {
      u->setRC(vote == UPD_VOTE_APPROVE ? UPD_SUCCESSFUL_RC : UPD_FAILED_RC);
      if (u->isBound())
        scheduleLocked(u, END_DONE, &d);
      else
        u->wake();
    }
    its_InProtocol = false;
    sent_.clear();
    if (its_Pending) {
      if (its_BufType == COMMAND_UPD && its_InEnd && its_pUpd != nullptr) {
        if (its_pUpd->isBound())
          sendCmd = its_pUpd;
        else
          its_pUpd->wake();  // it sends itself
      } else if (its_BufType == Tarn_UPD && !its_InBgn && !its_InEnd) {
        // Claiming the end stage under the lock keeps startUpdates, or a new owner, from touching
        // the same pending changes before they are sent.
        its_InEnd = true;
        sendInternal = true;
      }
    }
    nextBgnLocked(&d);
  }
  flush(&d);
  if (sendCmd != nullptr) {
    const int rc = sendUpdate(COMMAND_UPD, sendCmd);
    // A queued result means the command was sent and a later UpdComplete will finish it. Any other
    // result is final, and the bound owner gets its END_DONE item here.
    if (rc != UPD_QUEUED_RC) {
      Locked g(lock_);
      sendCmd->setRC(rc);
      scheduleLocked(sendCmd, END_DONE, &d);
    }
    flush(&d);
  } else if (sendInternal) {
    sendUpdate(Tarn_UPD, nullptr);
  }
}

// Sends an internal update that was left pending. It does nothing if an owner is still staging, an
// end is in progress or a protocol is running; in the last case UpdComplete picks the update up.
void UpdController::startUpdates() {
  {
    Locked g(lock_);
    if (!its_Pending || its_BufType != Tarn_UPD || its_InBgn || its_InEnd || its_InProtocol) return;
    its_InEnd = true;
  }
  sendUpdate(Tarn_UPD, nullptr);
}

// A command keeps others out beyond its own end so that it can finish its work, and this call lets
// the next one in. After a cancel or a refused end the mark is already gone, and the call gives
// UPD_INVALID_RC.
int UpdController::CMDComplete(UpdObj* u) {
  Deferred d;
  {
    Locked g(lock_);
    if (u == nullptr || !its_InCmd || u->getStamp() != its_Ctr) return UPD_INVALID_RC;
    its_InCmd = false;
    nextBgnLocked(&d);
  }
  flush(&d);
  return UPD_SUCCESSFUL_RC;
}

int UpdController::cancelUpd(UpdObj* u) {
  Deferred d;
  bool cancelled = false;
  {
    Locked g(lock_);
    cancelLocked(u, &cancelled, &d);
    nextBgnLocked(&d);
  }
  flush(&d);
  // With a null argument the answer is UPD_CANCEL_RC even if there was nothing to cancel; a named
  // update that was not found gives UPD_INVALID_RC.
  return u != nullptr && !cancelled ? UPD_INVALID_RC : UPD_CANCEL_RC;
}

// ---- applying on every member ----

int UpdController::applyUpd(std::uint32_t msgId, const void* data, std::uint32_t length, int vote,
                            std::string* error, bool save) {
  // The vote selects the phase: null or continue applies the buffer and yields this node's vote,
  // approve commits what was applied, and reject aborts it. Without data the vote goes back
  // unchanged.
  if (data == nullptr) return vote;
  constexpr std::uint32_t kReplaceConfig = 6;  // REPLACECONFIG_MSGID
  Deferred d;
  bool own = false;
  bool invalid = false;
  {
    Locked g(lock_);
    // This node's own update is recognised by its content: a protocol is running and the buffer
    // equals the copy made when it was sent.
    own = its_InProtocol && !sent_.empty() && sent_.size() == length &&
          std::memcmp(sent_.data(), data, length) == 0;
    invalid = its_UpdInvalid;
  }
  std::string failure;
  int answer = vote;
  bool committed = false;
  bool complete = false;
  int completeVote = UPD_VOTE_REJECT;
  if (!invalid && (vote == UPD_VOTE_NULL || vote == UPD_VOTE_CONTINUE)) {
    std::vector<std::uint8_t> old;
    std::uint64_t oldVersion = 0;
    bool haveOld = false;
    try {
      if (save) {
        // The old version and configuration have to be read before the apply, because they are
        // saved once the new one is committed.
        oldVersion = reg_->getCommittedVersion();
        void* b = nullptr;
        std::uint32_t n = 0;
        reg_->bldChanges(&b, &n);
        if (b != nullptr) {
          old.assign(static_cast<std::uint8_t*>(b), static_cast<std::uint8_t*>(b) + n);
          haveOld = true;
          std::free(b);
        }
      }
      // After a successful apply the tree stays mounted until the commit or the abort unmounts it;
      // applied_ remembers that this is owed.
      tree_->mountTree();
      try {
        reg_->applyUpdates(data, length);
        answer = UPD_VOTE_APPROVE;
        Locked g(lock_);
        applied_ = true;
        if (save) {
          its_pOldConfig = std::move(old);
          its_HaveOldConfig = haveOld;
          its_OldCVN = oldVersion;
        }
      } catch (const moxa_rmf::RMRegistryError& e) {
        // A refused buffer is this node's vote, not a broken registry.
        tree_->unmountTree();
        if (error != nullptr) *error = e.what();
        // Only this kind of error is a plain refusal that leaves the registry usable. Other
        // exceptions reach the outer handler and make updates invalid.
        answer = UPD_VOTE_REJECT;
      }
    } catch (const std::exception& e) {
      failure = causeOf("applyUpdates", e);
      answer = UPD_VOTE_REJECT;
    }
  } else if (!invalid && vote == UPD_VOTE_APPROVE) {
    bool wasApplied = false;
    {
      Locked g(lock_);
      wasApplied = applied_;
      // Cleared as it is read, so a repeated approval does not commit or unmount a second time.
      applied_ = false;
    }
    if (wasApplied) {
      if (FaultHook hook = gFaultHook.load(); hook != nullptr && !own) hook("before-commit");
      try {
        reg_->commitUpdates();
        // Set before the unmount: if that fails, the registry becomes invalid but the owner is
        // still told that its change was committed.
        committed = true;
        tree_->unmountTree();
      } catch (const std::exception& e) {
        failure = causeOf("commitUpdates", e);
      }
    }
    answer = UPD_VOTE_APPROVE;
    // A replaced whole configuration is not an owner's update, so it neither completes one nor
    // saves the old copy.
    if (failure.empty() && msgId != kReplaceConfig) {
      if (own) {
        Locked g(lock_);
        // The staged set is what has just been committed; left in place, it would be sent again
        // with the next update.
        clearStagedLocked(&d);
        complete = true;
        completeVote = UPD_VOTE_APPROVE;
      } else if (save) {
        saveOldConfig();
      }
    }
  } else if (!invalid && vote == UPD_VOTE_REJECT) {
    bool wasApplied = false;
    {
      Locked g(lock_);
      wasApplied = applied_;
      applied_ = false;
    }
    try {
      reg_->abortUpdates();
      // The abort runs even if nothing was applied here, but the tree is mounted only after an
      // apply.
      if (wasApplied) tree_->unmountTree();
    } catch (const std::exception& e) {
      failure = causeOf("abortUpdates", e);
    }
    Locked g(lock_);
    if (own) {
      clearStagedLocked(&d);
      bool cancelled = false;
      cancelLocked(nullptr, &cancelled, &d);
      complete = true;
      completeVote = UPD_VOTE_REJECT;
    } else {
      // The update was refused, so the copy of the configuration that stays in force is not
      // needed.
      its_pOldConfig.clear();
      its_HaveOldConfig = false;
    }
  }
  {
    Locked g(lock_);
    if (!failure.empty()) {
      if (error != nullptr) *error = failure;
      registryFailedLocked(failure, &d);
    }
    if (its_UpdInvalid) {
      its_pOldConfig.clear();
      its_HaveOldConfig = false;
      bool cancelled = false;
      cancelLocked(nullptr, &cancelled, &d);
      if (vote == UPD_VOTE_APPROVE || vote == UPD_VOTE_REJECT) {
        // The protocol is over for the group even if this registry is broken, so it has to be
        // completed here too; otherwise its owner would wait on.
        if (own || its_InProtocol) {
          complete = true;
          completeVote = committed ? UPD_VOTE_APPROVE : UPD_VOTE_REJECT;
        }
      } else {
        answer = UPD_VOTE_REJECT;
      }
    }
  }
  flush(&d);
  // Runs with the lock free, since UpdComplete takes it itself and may go on to send the next
  // update.
  if (complete) UpdComplete(completeVote);
  return answer;
}

// Writes the configuration kept by applyUpd to a file named after its version. The file is written
// from a copy with the lock free, so slow storage does not hold up other updates.
void UpdController::saveOldConfig() {
  std::vector<std::uint8_t> config;
  std::uint64_t version = 0;
  {
    Locked g(lock_);
    if (!its_HaveOldConfig) return;
    config = its_pOldConfig;
    version = its_OldCVN;
  }
  const std::string base = host_->savedConfigBase();
  if (base.empty()) return;
  if (!writeOldConfig(base, version, config, kMaxOldConfigs)) {
    // The kept copy is not cleared on a failed write; the next apply that saves replaces it.
    trace("saving the old configuration failed %d %d", 0, 0);
    return;
  }
  Locked g(lock_);
  its_pOldConfig.clear();
  its_HaveOldConfig = false;
}

std::string UpdController::oldConfigName(std::uint64_t version) {
  return oldConfigFileName(host_->savedConfigBase(), version);
}

// ---- whole configuration and versions ----

bool UpdController::getConfig(std::vector<std::uint8_t>* out) {
  // bldChanges hands over a buffer that has to be released with free, also when it is empty. An
  // empty configuration gives false but leaves the registry valid, unlike an exception.
  void* b = nullptr;
  std::uint32_t n = 0;
  try {
    reg_->bldChanges(&b, &n);
  } catch (const std::exception& e) {
    Deferred d;
    {
      Locked g(lock_);
      registryFailedLocked(causeOf("bldChanges", e), &d);
    }
    flush(&d);
    return false;
  }
  if (b == nullptr || n == 0) {
    std::free(b);
    return false;
  }
  out->assign(static_cast<std::uint8_t*>(b), static_cast<std::uint8_t*>(b) + n);
  std::free(b);
  return true;
}

// Returns 1 with the version, or 0 with the output set to zero. A failed read also makes updates
// invalid, so a mere question can stop later commands.
int UpdController::getCVN(std::uint64_t* out, bool applied) {
  try {
    *out = applied ? reg_->getAppliedVersion() : reg_->getCommittedVersion();
    return 1;
  } catch (const std::exception& e) {
    *out = 0;
    Deferred d;
    {
      Locked g(lock_);
      registryFailedLocked(causeOf("getCommittedVersion", e), &d);
    }
    flush(&d);
    return 0;
  }
}

bool UpdController::getConfigDigest(std::uint64_t* out, bool applied) {
  try {
    *out = applied ? reg_->getAppliedDigest() : reg_->getCommittedDigest();
    return true;
  } catch (const std::exception& e) {
    *out = 0;
    Deferred d;
    {
      Locked g(lock_);
      registryFailedLocked(causeOf("getCommittedDigest", e), &d);
    }
    flush(&d);
    return false;
  }
}

// A result of 0 may also be a failed read; callers who need the difference use the form with an
// output.
std::uint64_t UpdController::getCVN(bool /*lock*/) {
  std::uint64_t v = 0;
  getCVN(&v, false);
  return v;
}

// ---- observers ----

bool UpdController::updatesInvalid() {
  Locked g(lock_);
  return its_UpdInvalid;
}
long UpdController::counter() {
  Locked g(lock_);
  return its_Ctr;
}
std::size_t UpdController::queued() {
  Locked g(lock_);
  return its_BgnList.size();
}
bool UpdController::idle() {
  Locked g(lock_);
  // Pending changes count as work even when no stage is open, so an update waiting for the quorum
  // keeps the controller from being idle.
  return !its_InBgn && !its_InEnd && !its_InProtocol && !its_Pending && !its_InCmd && its_BgnList.empty();
}
