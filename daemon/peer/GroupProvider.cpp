/*
 * Runs the protocols of one group member: it queues proposals, hands them to group services one at
 * a time and turns the notifications that come back into callbacks. A proposal stays in queue_
 * while it is submitted; setPhaseInfo takes it out, records the new group state and passes it to
 * doCB, which picks the callback. inProgress_ counts running protocols and holds back further
 * proposals until it is zero. mutex_ guards the state, cbMutex_ serialises callbacks and is taken
 * before mutex_, and a timer thread under timerMutex_ starts waiting proposals again.
 */
#include "morvane/peer/GroupProvider.h"

#include <algorithm>

#include "morvane/peer/PeerFatal.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/SysLog.h"
#include "moxa_base/CTraceManager.h"

using namespace moxa_gscl_V1;

namespace {
constexpr char kRevision[] = "1.1";
constexpr int kTmplGroupDissolved = 14;
constexpr int kTmplExpelled = 15;
constexpr std::uint32_t kTpPropose = 1710;
constexpr std::uint32_t kTpGsRc = 1711;
constexpr std::uint32_t kTpNotification = 1712;
constexpr std::uint32_t kTpAnnouncement = 1713;
constexpr std::uint32_t kTpMerge = 1714;
constexpr std::uint32_t kTpCallback = 1715;

void trace(std::uint32_t point, const char* fmt, int a, int b) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, point, fmt, a, b);
}

// Several request types share one protocol: a failure leave and a voluntary leave are both
// LEAVE_PROTOCOL. The -1 for an unknown type makes setPhaseInfo treat the notification as bad.
int protocolOf(int requestType) {
  switch (requestType) {
    case HA_GS_RESPONSIVENESS:
      return ERROR_PROTOCOL;
    case HA_GS_JOIN:
      return JOIN_PROTOCOL;
    case HA_GS_FAILURE_LEAVE:
    case HA_GS_LEAVE:
      return LEAVE_PROTOCOL;
    case HA_GS_EXPEL:
      return EXPEL_PROTOCOL;
    case HA_GS_STATE_VALUE_CHANGE:
      return STATE_PROTOCOL;
    case HA_GS_PROVIDER_MESSAGE:
      return MESSAGE_PROTOCOL;
    default:
      return -1;
  }
}
}  // namespace

// The one place that decides how a group services code is handled, for connecting as well as for
// proposing. A code not listed here is fatal, so a new harmless code must be added explicitly.
GsRcAction judgeGsRc(int code) {
  switch (code) {
    case HA_GS_OK:
      return GsRcAction::Accept;
    case HA_GS_NOT_OK:
      return GsRcAction::ConnLost;
    case HA_GS_BAD_PARAMETER:
    case HA_GS_UNKNOWN_PROVIDER:
    case HA_GS_PROVIDER_APPEARS_TWICE:
      return GsRcAction::Refuse;
    case HA_GS_DUPLICATE_INSTANCE_NUMBER:
    case HA_GS_COLLIDE:
      return GsRcAction::Retry;
    case HA_GS_SOCK_CREATE_FAILED:
    case HA_GS_SOCK_INIT_FAILED:
    case HA_GS_CONNECT_FAILED:
      return GsRcAction::Rejoin;
    default:
      return GsRcAction::Fatal;
  }
}

GroupProvider::GroupProvider(GSController* controller, const Attr& attr)
    : GSProvider(controller, attr.groupName.c_str(), attr.clientVersion, attr.localName.c_str()),
      attr_(attr) {
  GSGroupAttributes ga;
  ga.groupName = attr.groupName;
  ga.clientVersion = attr.clientVersion;
  ga.batchControl = HA_GS_BATCH_BOTH;
  ga.numPhases = HA_GS_N_PHASE;
  ga.defaultVote = HA_GS_VOTE_REJECT;
  ga.mergeControl = 0;
  ga.timeLimit = attr.timeLimit;
  setGroupAttributes(ga);
  setProviderId(attr.providerId);
  // Started in the constructor body, when the members are already built. The thread sleeps until
  // scheduleRetry arms the timer.
  timerThread_ = std::thread([this] { retryLoop(); });
}

// The thread must be joined before its members go away: destroying a joinable std::thread ends the
// process.
GroupProvider::~GroupProvider() { stopRetry(); }

// ---- the retry timer ----

void GroupProvider::scheduleRetry(qn::Duration after) {
  qn::MutexLock lk(timerMutex_);
  const qn::MonoTime due = qn::clock().now() + after;
  // One timer serves all requests and the earliest time wins. If it is armed for 10 seconds from
  // now, a request for 4 moves it forward, and a later one for 12 changes nothing.
  if (!timerArmed_ || due < timerDue_) timerDue_ = due;
  timerArmed_ = true;
  timerCv_.notify_all();
}

void GroupProvider::retryLoop() {
  for (;;) {
    {
      qn::MutexLock lk(timerMutex_);
      // Each wake-up tests everything again from the top, because it may come from a stop, an
      // earlier due time or no cause at all. Stop is tested first, so a due retry is not run once
      // stopping has begun.
      for (;;) {
        if (timerStop_) return;
        if (!timerArmed_) {
          lk.wait(timerCv_);
          continue;
        }
        if (qn::clock().now() >= timerDue_) break;
        lk.waitUntil(timerCv_, timerDue_);
      }
      // Disarmed before the work starts, so that a retry requested during doNextProtocol arms the
      // timer anew and is not lost.
      timerArmed_ = false;
    }
    // Runs without timerMutex_, since a failing proposal can call scheduleRetry, which takes that
    // mutex.
    doNextProtocol();
  }
}

void GroupProvider::stopRetry() {
  {
    qn::MutexLock lk(timerMutex_);
    timerStop_ = true;
    timerCv_.notify_all();
  }
  // Joined outside the lock, because the thread needs timerMutex_ to see the stop flag. A second
  // call finds nothing to join.
  if (timerThread_.joinable()) timerThread_.join();
}

// ---- proposing ----

std::unique_ptr<Proposal> GroupProvider::removeFromQueue(Proposal* p) {
  // The caller must hold mutex_. The pointer is compared and not followed, so a proposal that has
  // already left the queue is simply not found and null comes back.
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (it->get() == p) {
      std::unique_ptr<Proposal> out = std::move(*it);
      queue_.erase(it);
      return out;
    }
  return nullptr;
}

// Returns 1 when the proposal was submitted or queued and 0 when it was refused. Ownership passes
// in either way. A 1 does not mean the protocol has succeeded; that is reported later through a
// callback.
int GroupProvider::propose(std::unique_ptr<Proposal> proposal) {
  if (proposal == nullptr) return 0;
  Proposal* p = proposal.get();
  // Copied now because after a successful submit the proposal may already belong to a dispatch
  // thread, and p must not be read again.
  const Protocol_t kind = p->getProtocol();
  trace(kTpPropose, "propose protocol %d vote %d", kind, p->getVote());
  const bool voteOrExpel = kind == VOTE_PROTOCOL || kind == EXPEL_PROTOCOL;
  mutex_.lock();
  if (disconnected_) {
    mutex_.unlock();
    return 0;
  }
  if (kind == VOTE_PROTOCOL && beingExpelled_) {
    // The providers an expel removes do not vote on it.
    mutex_.unlock();
    // Reported as done although the vote is dropped, so that the caller does not take it for a
    // failure.
    return 1;
  }
  // While a protocol runs, ordinary proposals wait at the back. Votes and expels belong to the
  // running situation, so they go to the front and are submitted at once.
  if (inProgress_ > 0) {
    if (!voteOrExpel) {
      queue_.push_back(std::move(proposal));
      mutex_.unlock();
      return 1;
    }
    queue_.push_front(std::move(proposal));
  } else {
    // A vote needs a running protocol to apply to.
    if (kind == VOTE_PROTOCOL) {
      mutex_.unlock();
      return 0;
    }
    // Read before this proposal is added, otherwise the queue would never look empty. With a
    // message waiting for its retry, a new state proposal is placed second and returns 1 without
    // being submitted, while an expel goes in front and is submitted now.
    const bool othersWait = !queue_.empty();
    if (kind == EXPEL_PROTOCOL)
      queue_.push_front(std::move(proposal));
    else
      queue_.push_back(std::move(proposal));
    if (kind == JOIN_PROTOCOL) joining_ = true;
    // Proposals that wait (for a retry) go first.
    if (othersWait && kind != EXPEL_PROTOCOL) {
      mutex_.unlock();
      return 1;
    }
  }
  // Every protocol this node starts counts, its own expels too (so its
  // votes on them are taken).
  if (kind != VOTE_PROTOCOL) ++inProgress_;
  // Marks the proposal as being handed over. setPhaseInfo waits until this is null again, so a
  // notification that arrives early cannot take the proposal while gs_propose still uses it.
  submitting_ = p;
  // Released for the call, as gs_propose takes the mutex itself and talks to group services.
  mutex_.unlock();
  const bool accepted = gs_propose(p);
  mutex_.lock();
  submitting_ = nullptr;
  submitted_.notify_all();
  if (accepted) {
    mutex_.unlock();
    return 1;
  }
  std::unique_ptr<Proposal> refused;
  // Undoes the count taken above. The lower bound of zero covers a count that was already brought
  // down elsewhere.
  if (kind != VOTE_PROTOCOL) inProgress_ = std::max(0, inProgress_ - 1);
  voteOwed_ = false;
  // Held in a variable that outlives the unlock, so the refused proposal is destroyed after the
  // mutex is released.
  refused = removeFromQueue(p);
  mutex_.unlock();
  return 0;
}

void GroupProvider::doNextProtocol() {
  // Held across submit and error callback, so the thread of the retry timer and the dispatch
  // threads do not run callbacks at the same time.
  std::lock_guard<std::recursive_mutex> cb(cbMutex_);
  for (;;) {
    mutex_.lock();
    // The loop ends when something is running, nothing waits or the provider has disconnected. It
    // also ends after the first accepted proposal, so one call starts at most one protocol.
    if (inProgress_ > 0 || queue_.empty() || disconnected_) {
      mutex_.unlock();
      return;
    }
    // Left in the queue during the submit, because setPhaseInfo expects to find this node's
    // proposal at the front.
    Proposal* p = queue_.front().get();
    if (p->getProtocol() == VOTE_PROTOCOL) {
      // A vote outlived its protocol: nothing to vote on.
      queue_.pop_front();
      mutex_.unlock();
      continue;
    }
    ++inProgress_;
    if (p->getProtocol() == JOIN_PROTOCOL) joining_ = true;
    submitting_ = p;
    mutex_.unlock();
    const bool accepted = gs_propose(p);
    mutex_.lock();
    submitting_ = nullptr;
    submitted_.notify_all();
    if (accepted) {
      mutex_.unlock();
      return;
    }
    inProgress_ = std::max(0, inProgress_ - 1);
    std::unique_ptr<Proposal> refused = removeFromQueue(p);
    // Tells doCB to call ErrorCB in place of the protocol's normal callback.
    errorToDo_ = true;
    mutex_.unlock();
    // Read before the move in the next line empties the pointer.
    const int protocol = refused != nullptr ? refused->getProtocol() : NO_PROTOCOL;
    // After the callback the loop goes on with the next waiting proposal, so one refusal does not
    // block the queue.
    doCB(std::move(refused), protocol);
  }
}

// Checks a proposal against the provider's state and makes the matching group services call. Two
// results are kept apart: prc is a refusal decided here, before any call, and rc is the answer of
// group services. True means the proposal is accepted or stays queued for a retry; on false the
// caller removes it. The caller must not hold mutex_.
bool GroupProvider::gs_propose(Proposal* p) {
  int rc = HA_GS_OK;
  int prc = OK_RC;
  std::vector<std::uint8_t> segment;
  {
    qn::MutexLock lk(mutex_);
    p->clearRcs();
    if (disconnected_ || ioError_) prc = NOT_CONNECTED_RC;
  }
  if (prc == OK_RC) {
    // The state is copied under the lock and used after it, so that no lock is held during the
    // calls below.
    bool joined = false, voteOwed = false;
    int running = 0;
    GSExpelRequest expel;
    {
      qn::MutexLock lk(mutex_);
      joined = joined_;
      voteOwed = voteOwed_;
      running = inProgress_;
      expel = expelReq_;
    }
    const std::vector<std::uint8_t>& state = p->getState();
    Message* m = p->getMsg();
    switch (p->getProtocol()) {
      case JOIN_PROTOCOL:
        if (joined)
          prc = NOT_CONNECTED_RC;
        else
          rc = joinGroup();
        break;
      case LEAVE_PROTOCOL:
        if (!joined)
          prc = NOT_CONNECTED_RC;
        else if (voteOwed)
          prc = VOTE_OWED_RC;
        else
          rc = leaveGroup(p->getLeaveCode(), p->getPhases(), attr_.timeLimit);
        break;
      case EXPEL_PROTOCOL:
        // The members to expel come from expelReq_ and not from the proposal, so the request must
        // be stored before an EXPEL_PROTOCOL proposal is made.
        rc = expelMembers(expel);
        break;
      case MESSAGE_PROTOCOL:
        if (!joined) {
          prc = NOT_CONNECTED_RC;
        } else if (voteOwed) {
          prc = VOTE_OWED_RC;
        } else if (m == nullptr || m->getHdr() == nullptr || !m->getType()) {
          prc = INVALID_MSG_RC;
        } else {
          // The data to send is put in segment, and a nonzero result means more segments follow.
          const int more = m->sendData(&segment);
          // A message of several segments needs a phase for each.
          const int phases = more != 0 ? static_cast<int>(HA_GS_N_PHASE) : static_cast<int>(p->getPhases());
          rc = send_message(segment.data(), segment.size(), phases, attr_.timeLimit);
        }
        break;
      case STATE_PROTOCOL:
        if (!joined)
          prc = NOT_CONNECTED_RC;
        else if (voteOwed)
          prc = VOTE_OWED_RC;
        else if (state.empty())
          prc = INVALID_STATE_RC;
        else
          rc = changeStateValue(state.data(), state.size(), p->getPhases(), attr_.timeLimit);
        break;
      case VOTE_PROTOCOL: {
        const int v = p->getVote();
        // The count may have dropped to zero since the vote was queued, so it is tested again
        // here.
        if (running == 0) {
          prc = VOTE_INVALID_RC;
        } else if (v != VOTE_APPROVE && v != VOTE_CONTINUE && v != VOTE_REJECT) {
          prc = INVALID_VOTE_RC;
        } else if (m != nullptr && m->getType() && m->getHdr() == nullptr) {
          prc = INVALID_MSG_RC;
        } else {
          // Only this node's own message goes on with its votes; a
          // received one stays here.
          if (m != nullptr && m->getType()) m->sendData(&segment);
          // Empty state or message data is passed as a null pointer.
          rc = vote(v, HA_GS_VOTE_REJECT, state.empty() ? nullptr : state.data(), state.size(),
                    segment.empty() ? nullptr : segment.data(), segment.size());
          // The debt is cleared only once the vote was taken. This cannot wipe out a debt set by
          // the next phase, because setPhaseInfo waits until the submitting call has returned.
          if (rc == HA_GS_OK) {
            qn::MutexLock lk(mutex_);
            voteOwed_ = false;
          }
        }
        break;
      }
      default:
        prc = INVALID_PROTOCOL_RC;
        break;
    }
  }
  // Refused locally: the code is left on the proposal, where the error callback can read it.
  if (prc != OK_RC) {
    p->setProviderRc(prc);
    trace(kTpGsRc, "proposal refused here: provider rc %d protocol %d", prc, p->getProtocol());
    return false;
  }
  // Once group services took it, the protocol may already run on a
  // dispatch thread, which owns the proposal from then on: not touched here.
  if (rc == HA_GS_OK) return true;
  p->setGsRc(rc);
  const bool accepted = process_gsrc(p, rc);
  // A join that fails for good marks the connection as unusable, and the test at the top of this
  // method then refuses later proposals with NOT_CONNECTED_RC.
  if (!accepted && p->getProtocol() == JOIN_PROTOCOL) {
    qn::MutexLock lk(mutex_);
    ioError_ = true;
  }
  return accepted;
}

// Carries out what judgeGsRc decided. True means the proposal keeps its place, either accepted or
// waiting for the retry timer; false means the caller must take it off the queue and lower the
// count.
bool GroupProvider::process_gsrc(Proposal* p, int code) {
  trace(kTpGsRc, "group services rc %d protocol %d", code, p != nullptr ? p->getProtocol() : -1);
  switch (judgeGsRc(code)) {
    case GsRcAction::Accept:
      return true;
    case GsRcAction::Refuse:
      return false;
    case GsRcAction::Retry: {
      // The message may have been partly read into a segment, so it is reset before it is sent
      // again.
      if (p != nullptr && p->getMsg() != nullptr) p->getMsg()->reset();
      // A vote was never counted as a protocol of this node's.
      if (p == nullptr || p->getProtocol() != VOTE_PROTOCOL) {
        // Without this step doNextProtocol would see a running protocol and leave the proposal
        // waiting when the timer fires.
        qn::MutexLock lk(mutex_);
        inProgress_ = std::max(0, inProgress_ - 1);
      }
      scheduleRetry(kCollisionRetry);
      return true;
    }
    case GsRcAction::ConnLost: {
      {
        qn::MutexLock lk(mutex_);
        ioError_ = true;
      }
      // A provider that cannot reach group services can neither propose
      // nor vote: the daemon ends and is restarted.
      peerFatal(4, __LINE__, __FILE__, "group services connection failed");
      return false;
    }
    case GsRcAction::Rejoin:
      // Group services cannot be reached (corosync not running yet, or
      // again): the daemon ends to rejoin, and moxad starts it again after
      // its back-off until they are back.
      peerExitToRejoin(__LINE__, __FILE__, "group services connection failed");
      return false;
    case GsRcAction::Fatal:
      peerFatal(5, __LINE__, __FILE__, moxa_gscl::gscl_rc_name(code));
      return false;
  }
  return false;
}

// ---- notifications ----

void GroupProvider::setPhaseInfo(const GSNotification& n) {
  // These results are collected under the mutex and acted on after it is released, since the fatal
  // exits and the callback must not run with mutex_ held.
  std::unique_ptr<Proposal> handed;
  int protocol = NO_PROTOCOL;
  bool missingFront = false;
  bool badNotification = false;
  {
    qn::MutexLock lk(mutex_);
    // A proposal still being handed to group services stays with its
    // proposer until that call returns.
    lk.wait(submitted_, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return submitting_ == nullptr; });
    if (disconnected_) {
      queue_.clear();
      // After a disconnect, waiting proposals are discarded and no callback is made.
      return;
    }
    const bool own = n.proposer == attr_.providerId;
    protocol = protocolOf(n.requestType);
    bool bad = protocol < 0;
    switch (n.type) {
      case HA_GS_APPROVED_NOTIFICATION:
        vote_ = VOTE_APPROVE;
        voteOwed_ = false;
        implicitReject_ = false;
        break;
      case HA_GS_REJECTED_NOTIFICATION:
        vote_ = VOTE_REJECT;
        voteOwed_ = false;
        // A rejection without the explicit flag was not voted for by a member. doCB uses this to
        // recognise a message protocol ended by a member's failure.
        implicitReject_ = (n.summary & HA_GS_EXPLICIT_REJECT) == 0;
        break;
      case HA_GS_N_PHASE_NOTIFICATION:
        // Each voting phase creates a debt that blocks leave, message and state proposals until it
        // is paid. The node that is leaving does not vote on its own leave.
        voteOwed_ = !(protocol == LEAVE_PROTOCOL && own);
        // Phase 1 has no earlier vote, so it gives VOTE_NULL, which the code below uses to
        // recognise the start of a protocol. Phase 2 and later give VOTE_CONTINUE.
        vote_ = n.phase > 1 ? VOTE_CONTINUE : VOTE_NULL;
        implicitReject_ = false;
        break;
      default:
        bad = true;
        break;
    }
    if (!bad) {
      protocol_ = protocol;
      // The proposed state belongs to this notification alone and is emptied when none came. The
      // current state below is kept when the notification carries none.
      pState_ = n.hasProposedState ? n.proposedState : std::vector<std::uint8_t>{};
      msgs_ = n.messages;
      if (n.hasCurrentState) cState_ = n.currentState;
      changing_.clear();
      for (const GSMember& m : n.changing) {
        MEMBER_INFO mi;
        mi.id = m.providerId;
        mi.leaveCode = m.leaveCode;
        mi.reason = m.reason;
        // Attaches the node object registered under this id, so callbacks can use it without a
        // lookup of their own.
        for (const CBRegister& r : regs_)
          if (r.id == m.providerId) mi.object = r.object;
        changing_.push_back(mi);
      }
      members_ = n.members;
      // Group services still list the members a leave or expel removes in
      // its approval, so that they hear it; they are members no more.
      if (n.type == HA_GS_APPROVED_NOTIFICATION && (protocol == LEAVE_PROTOCOL || protocol == EXPEL_PROTOCOL))
        for (const GSMember& m : n.changing)
          members_.erase(std::remove(members_.begin(), members_.end(), m.providerId), members_.end());
      // A rejected join lists its joiner too, who never became a member: it
      // must not count (quorum, an update alone or through the group) until
      // the next protocol shows the members again.
      if (n.type == HA_GS_REJECTED_NOTIFICATION && protocol == JOIN_PROTOCOL)
        for (const GSMember& m : n.changing)
          if (m.reason == HA_GS_CHANGE_JOINED)
            members_.erase(std::remove(members_.begin(), members_.end(), m.providerId), members_.end());
      // True during the voting phases of an expel that lists this node. The final notification
      // clears it again.
      beingExpelled_ = protocol == EXPEL_PROTOCOL && n.type == HA_GS_N_PHASE_NOTIFICATION &&
                       std::any_of(n.changing.begin(), n.changing.end(),
                                   [&](const GSMember& m) { return m.providerId == attr_.providerId; });
      if (beingExpelled_) voteOwed_ = false;
      // The leader is the first in the list, taken after the removals above. With members 3, 1, 2
      // and an approved leave of 3, the leader becomes 1. Zero stands for an empty group.
      grpLdr_ = members_.empty() ? 0 : members_.front();
      joined_ = std::find(members_.begin(), members_.end(), attr_.providerId) != members_.end();
      // A rejected join of this node leaves it outside, though the
      // rejection still lists it.
      if (own && protocol == JOIN_PROTOCOL && n.type == HA_GS_REJECTED_NOTIFICATION) joined_ = false;
      if (joined_) joining_ = false;
      phase_ = n.phase;
      onePhase_ = n.phases == HA_GS_1_PHASE;
      // Ids from kGSServicesProviderId upwards belong to group services itself and not to a node,
      // so they are reported as sender 0.
      sender_ = n.proposer >= kGSServicesProviderId ? 0 : n.proposer;

      const bool final = n.type != HA_GS_N_PHASE_NOTIFICATION;
      // The rejection of this node's message protocol by a member's failure.
      const bool interrupted = own && n.requestType == HA_GS_FAILURE_LEAVE;
      // Another member's protocol is counted when it is first seen. Over two phases the count goes
      // from 0 to 1 in phase 1 and back at the final notification; a one-phase protocol is raised
      // and lowered in this same call. In later phases the front of the queue may be the vote this
      // node gave, which is then handed to the callback.
      if (!own) {
        if (onePhase_ || (n.phase == 1 && vote_ == VOTE_NULL)) {
          ++inProgress_;
        } else if (!queue_.empty() && queue_.front()->getProtocol() == VOTE_PROTOCOL) {
          handed = std::move(queue_.front());
          queue_.pop_front();
          handed->setOwn(false);
        }
      } else if (protocol == LEAVE_PROTOCOL && !interrupted) {
        // The proposal for this node's own leave is dropped here and not handed on, so LeaveCB
        // gets null for it.
        if (!queue_.empty() && (queue_.front()->getProtocol() == LEAVE_PROTOCOL ||
                                queue_.front()->getProtocol() == VOTE_PROTOCOL))
          queue_.pop_front();
      } else if (queue_.empty()) {
        // This node's own protocol must have its proposal or its latest vote at the front. An
        // empty queue means the bookkeeping no longer matches group services, which ends in a
        // fatal exit below.
        missingFront = true;
      } else {
        // At the first notification this is the proposal itself; after this node has voted it is
        // the vote that propose put in front.
        handed = std::move(queue_.front());
        queue_.pop_front();
        handed->setOwn(true);
      }
      if (handed != nullptr) handed->clearRcs();
      // The final notification ends the protocol, whoever started it.
      if (final) inProgress_ = std::max(0, inProgress_ - 1);
    } else {
      badNotification = true;
    }
  }
  if (badNotification) {
    peerFatal(5, __LINE__, __FILE__, "unexpected group services notification");
    return;
  }
  trace(kTpNotification, "notification type %d protocol %d", n.type, protocol);
  if (missingFront) {
    peerFatal(4, __LINE__, __FILE__, "no proposal for this node's own protocol");
    return;
  }
  doCB(std::move(handed), protocol);
}

void GroupProvider::nPhaseCb(const GSNotification& n) {
  {
    // Notifications can come on several dispatch threads, and this lets one at a time update the
    // state and run its callback. The mutex is recursive because doCB locks it again.
    std::lock_guard<std::recursive_mutex> cb(cbMutex_);
    setPhaseInfo(n);
  }
  // Called after every notification; it does nothing while the protocol is still running, so the
  // next proposal starts once the final one has been handled.
  doNextProtocol();
}
void GroupProvider::approvedCb(const GSNotification& n) { nPhaseCb(n); }
void GroupProvider::rejectedCb(const GSNotification& n) { nPhaseCb(n); }

// Chooses the callback for a protocol and gives it ownership of the proposal, which may be null,
// for instance for another member's protocol.
void GroupProvider::doCB(std::unique_ptr<Proposal> p, int protocol) {
  std::lock_guard<std::recursive_mutex> cb(cbMutex_);
  bool error = false, implicit = false;
  int vote = VOTE_NULL;
  {
    qn::MutexLock lk(mutex_);
    error = errorToDo_;
    // The mark applies to one callback and is cleared as it is read, so the next protocol does not
    // end up in ErrorCB too.
    errorToDo_ = false;
    implicit = implicitReject_;
    vote = vote_;
  }
  trace(kTpCallback, "callback protocol %d error %d", protocol, error ? 1 : 0);
  if (error || protocol == ERROR_PROTOCOL) {
    ErrorCB(std::move(p), error, protocol);
  } else {
    switch (protocol) {
      case JOIN_PROTOCOL:
        JoinCB(std::move(p), protocol);
        break;
      case LEAVE_PROTOCOL:
        // A failure leave that ended this node's message protocol.
        if (implicit && vote == VOTE_REJECT && p != nullptr && p->getMsg() != nullptr)
          MessageCB(std::move(p), MESSAGE_PROTOCOL);
        else
          LeaveCB(std::move(p), protocol);
        break;
      case MESSAGE_PROTOCOL:
        MessageCB(std::move(p), protocol);
        break;
      case STATE_PROTOCOL:
        StateCB(std::move(p), protocol);
        break;
      case EXPEL_PROTOCOL: {
        // An expel is voted on like a leave.
        LeaveCB(std::move(p), protocol);
        // Cleared after the callback so that a later expel does not start from the old list of
        // providers. LeaveCB runs first, without mutex_.
        qn::MutexLock lk(mutex_);
        expelReq_ = GSExpelRequest{};
        break;
      }
      default:
        break;
    }
  }
  qn::MutexLock lk(mutex_);
  // protocol_ is valid during the callback alone; outside it getProtocol reports NO_PROTOCOL.
  protocol_ = NO_PROTOCOL;
  // The callback may itself have left the group, so proposals still waiting are dropped here.
  if (disconnected_) queue_.clear();
}

void GroupProvider::delayedErrorCb(const GSNotification& n) {
  {
    // Keeps notifications and doNextProtocol from taking the proposal out of the queue while front
    // is used between the locked sections.
    std::lock_guard<std::recursive_mutex> cb(cbMutex_);
    Proposal* front = nullptr;
    {
      qn::MutexLock lk(mutex_);
      // Votes are skipped, because the error belongs to the proposal that started a protocol, and
      // a vote may have been put ahead of it.
      for (auto& q : queue_)
        if (q->getProtocol() != VOTE_PROTOCOL) {
          front = q.get();
          break;
        }
      if (front != nullptr) {
        const int protocol = protocolOf(n.requestType);
        // An unknown request type gives -1, and the proposal then keeps its own protocol.
        if (protocol > 0) front->setProtocol(static_cast<Protocol_t>(protocol));
        front->setGsRc(n.errorCode);
      }
    }
    if (front != nullptr && !process_gsrc(front, n.errorCode)) {
      std::unique_ptr<Proposal> failed;
      int protocol = NO_PROTOCOL;
      {
        qn::MutexLock lk(mutex_);
        // process_gsrc lowers the count itself when it schedules a retry, but not when it returns
        // false, so it is done here for that case.
        inProgress_ = std::max(0, inProgress_ - 1);
        failed = removeFromQueue(front);
        errorToDo_ = true;
        protocol = failed != nullptr ? failed->getProtocol() : NO_PROTOCOL;
      }
      doCB(std::move(failed), protocol);
    }
  }
  // The next proposal goes from the timer's thread, not from inside this
  // notification.
  scheduleRetry(qn::Duration::zero());
}

void GroupProvider::announcementCb(const GSNotification& n) {
  trace(kTpAnnouncement, "announcement summary %d providers %d", static_cast<int>(n.summary),
        static_cast<int>(n.changing.size()));
  const std::uint32_t me = attr_.providerId;
  auto listed = [&](std::uint32_t id) {
    return std::any_of(n.changing.begin(), n.changing.end(),
                       [&](const GSMember& m) { return m.providerId == id; });
  };
  // The summary can have several bits set, so the order of these tests decides which one counts:
  // the first match ends the method.
  if (n.summary & HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY) {
    peerExitToRejoin(__LINE__, __FILE__, "group services died");
    return;
  }
  if (n.summary & HA_GS_GROUP_DISSOLVED) {
    log_sysmsg(kTmplGroupDissolved, __FILE__, __LINE__, kRevision, 1, nullptr, 0, nullptr);
    peerExitNoRestart(__LINE__, __FILE__, "group dissolved");
    return;
  }
  if (n.summary & HA_GS_RESPONSIVENESS_RESPONSE) {
    if (listed(me)) peerFatal(4, __LINE__, __FILE__, "own provider judged unresponsive");
    return;
  }
  if (n.summary & (HA_GS_TIME_LIMIT_EXCEEDED | HA_GS_RESPONSIVENESS_NO_RESPONSE)) {
    // A node that is itself listed does not wait to be voted out but ends at once.
    if (listed(me)) {
      log_sysmsg(kTmplExpelled, __FILE__, __LINE__, kRevision, 1, nullptr, 0, nullptr);
      peerFatal(4, __LINE__, __FILE__, "own provider to be expelled");
      return;
    }
    GSExpelRequest req;
    req.timeLimit = 180;
    req.deactivatePhase = 1;
    req.deactivateFlag = "EXPEL";
    bool leaderListed = false;
    std::uint32_t leader = 0;
    {
      qn::MutexLock lk(mutex_);
      leader = grpLdr_;
      for (const GSMember& m : n.changing) {
        // Listed ids that have already left the group are ignored, so the request names current
        // members alone.
        if (std::find(members_.begin(), members_.end(), m.providerId) == members_.end()) continue;
        req.providers.push_back(m.providerId);
        if (m.providerId == leader) leaderListed = true;
      }
      // Stored before propose, since gs_propose reads the providers from expelReq_.
      expelReq_ = req;
    }
    // Only the master expels; another node does so only when the master
    // itself is the one that failed to answer.
    if (leader != me && !leaderListed) return;
    if (req.providers.empty()) return;
    auto p = std::make_unique<Proposal>(EXPEL_PROTOCOL);
    // A return of 1 also covers an expel that waits for a retry, so only a real refusal is fatal.
    if (propose(std::move(p)) == 0)
      peerFatal(5, __LINE__, __FILE__, "Group provider failed to propose message");
  }
}

void GroupProvider::mergeCb(const GSNotification& n) {
  trace(kTpMerge, "merge summary %d %d", static_cast<int>(n.summary), 0);
  // After a partition healed, this member's group lost to the other side's
  // and group services dropped it: it is in no group, yet it would go on
  // as the master of its own. It ends to be started again, then joins the
  // group that stayed and takes that group's configuration.
  peerExitToRejoin(__LINE__, __FILE__, "the peer group merged into the other side's after a partition");
}

int GroupProvider::goodbyeGroup() {
  {
    qn::MutexLock lk(mutex_);
    // Set before the base classes leave, so that new proposals are refused from here on. Proposals
    // already queued are cleared at the next notification or callback.
    disconnected_ = true;
  }
  Provider::goodbyeGroup();
  return GSProvider::goodbyeGroup();
}

// ---- base callbacks: trace only ----

void GroupProvider::JoinCB(std::unique_ptr<Proposal>, int protocol) {
  // The callback owns the proposal passed to it. These base versions let it be destroyed on
  // return, so an override that still needs it must keep it.
  trace(kTpCallback, "JoinCB %d %d", protocol, 0);
}
void GroupProvider::LeaveCB(std::unique_ptr<Proposal>, int protocol) {
  trace(kTpCallback, "LeaveCB %d %d", protocol, 0);
}
void GroupProvider::MessageCB(std::unique_ptr<Proposal>, int protocol) {
  trace(kTpCallback, "MessageCB %d %d", protocol, 0);
}
void GroupProvider::StateCB(std::unique_ptr<Proposal>, int protocol) {
  trace(kTpCallback, "StateCB %d %d", protocol, 0);
}
void GroupProvider::ErrorCB(std::unique_ptr<Proposal>, bool error, int protocol) {
  trace(kTpCallback, "ErrorCB %d %d", protocol, error ? 1 : 0);
}
void GroupProvider::ExpelCB(std::unique_ptr<Proposal>, int protocol) {
  trace(kTpCallback, "ExpelCB %d %d", protocol, 0);
}

// ---- registrations and accessors ----

bool GroupProvider::Register(Node* object, std::uint32_t id) {
  qn::MutexLock lk(mutex_);
  // One object per id. With A registered under 5, registering A again succeeds, while B under 5 is
  // refused and A stays. An entry whose object is null accepts the new one.
  for (CBRegister& r : regs_)
    if (r.id == id) {
      if (r.object == nullptr || r.object == object) {
        r.object = object;
        return true;
      }
      return false;
    }
  regs_.push_back({object, id});
  return true;
}

void GroupProvider::UnRegister(std::uint32_t id) {
  qn::MutexLock lk(mutex_);
  regs_.erase(std::remove_if(regs_.begin(), regs_.end(), [&](const CBRegister& r) { return r.id == id; }),
              regs_.end());
}

// Replaces the object even when another one is registered, which Register refuses to do. A null
// object removes the entry. The result tells whether the id was found, not whether something
// changed.
int GroupProvider::RegisterChange(std::uint32_t id, Node* object) {
  qn::MutexLock lk(mutex_);
  for (auto it = regs_.begin(); it != regs_.end(); ++it)
    if (it->id == id) {
      if (object == nullptr) {
        if (it->object != nullptr) regs_.erase(it);
      } else {
        it->object = object;
      }
      return 1;
    }
  return 0;
}

// Null means either no entry or an entry without an object; with remove set, the entry goes in
// both cases.
Node* GroupProvider::findReg(std::uint32_t id, bool remove) {
  qn::MutexLock lk(mutex_);
  for (auto it = regs_.begin(); it != regs_.end(); ++it)
    if (it->id == id) {
      Node* o = it->object;
      if (remove) regs_.erase(it);
      return o;
    }
  return nullptr;
}

void GroupProvider::forgetRegistration(std::uint32_t id, const void* object) {
  qn::MutexLock lk(mutex_);
  // A null object matches whatever is registered under the id. Otherwise the pointer must match
  // too, so a node that is going away cannot remove the entry of its successor.
  regs_.erase(std::remove_if(regs_.begin(), regs_.end(),
                             [&](const CBRegister& r) {
                               return r.id == id && (object == nullptr || r.object == object);
                             }),
              regs_.end());
  // The members of the last change hold object pointers as well, so they are cleared too;
  // getChgMembers would otherwise still hand out the old pointer.
  for (MEMBER_INFO& m : changing_)
    if (m.id == id && (object == nullptr || m.object == object)) m.object = nullptr;
}

std::uint32_t GroupProvider::getSender(Node** object) {
  qn::MutexLock lk(mutex_);
  if (object != nullptr) {
    *object = nullptr;
    // The object stays null when the sender is not registered or is group services itself.
    for (const CBRegister& r : regs_)
      if (r.id == sender_) *object = r.object;
  }
  return sender_;
}

int GroupProvider::getCurrMembers(std::vector<CBRegister>* out) {
  qn::MutexLock lk(mutex_);
  out->clear();
  // Keeps the order of members_, so the first entry is the leader. Members without a registration
  // are included with a null object, and the count covers them.
  for (std::uint32_t id : members_) {
    CBRegister c{nullptr, id};
    for (const CBRegister& r : regs_)
      if (r.id == id) c.object = r.object;
    out->push_back(c);
  }
  return static_cast<int>(out->size());
}

int GroupProvider::getChgMembers(std::vector<MEMBER_INFO>* out) {
  qn::MutexLock lk(mutex_);
  *out = changing_;
  return static_cast<int>(out->size());
}

int GroupProvider::getMemberCt() const {
  qn::MutexLock lk(mutex_);
  return static_cast<int>(members_.size());
}

int GroupProvider::getChangeCt() {
  qn::MutexLock lk(mutex_);
  return static_cast<int>(changing_.size());
}

bool GroupProvider::findCurrMembers(std::uint32_t id) {
  qn::MutexLock lk(mutex_);
  return std::find(members_.begin(), members_.end(), id) != members_.end();
}

namespace {
int copyOut(const std::vector<std::uint8_t>& v, void* buffer, int size) {
  if (size < 1 || buffer == nullptr) return 0;
  // Copies what fits and returns that length: 3 bytes into a buffer of 8 give 3, and into a buffer
  // of 2 give 2. A cut is not reported, so callers need a buffer large enough.
  const int n = std::min(size, static_cast<int>(v.size()));
  if (n > 0) std::copy(v.begin(), v.begin() + n, static_cast<std::uint8_t*>(buffer));
  return n;
}
}  // namespace

int GroupProvider::getPState(void* buffer, int size) {
  qn::MutexLock lk(mutex_);
  return copyOut(pState_, buffer, size);
}

int GroupProvider::getCState(void* buffer, int size) {
  qn::MutexLock lk(mutex_);
  // A current state of exactly four bytes is reported as no state, and the buffer is not written.
  if (cState_.size() == 4) return 0;
  return copyOut(cState_, buffer, size);
}

std::vector<std::uint8_t> GroupProvider::getMsg() {
  qn::MutexLock lk(mutex_);
  // Returns a copy of the first message alone; getMsgs returns them all.
  return msgs_.empty() ? std::vector<std::uint8_t>{} : msgs_.front().data;
}

std::vector<GSProviderData> GroupProvider::getMsgs() {
  qn::MutexLock lk(mutex_);
  return msgs_;
}

// This and the getters below return copies taken under the lock. Two separate calls may see
// different notifications unless they are made from within a callback, where cbMutex_ keeps the
// next one out.
int GroupProvider::getVote() {
  qn::MutexLock lk(mutex_);
  return vote_;
}
std::uint32_t GroupProvider::getPhase() {
  qn::MutexLock lk(mutex_);
  return phase_;
}
int GroupProvider::getProtocol() {
  qn::MutexLock lk(mutex_);
  return protocol_;
}
std::uint32_t GroupProvider::getSenderID() {
  qn::MutexLock lk(mutex_);
  return sender_;
}
std::uint32_t GroupProvider::getGrpLdr() {
  qn::MutexLock lk(mutex_);
  return grpLdr_;
}
bool GroupProvider::getImplicitReject() {
  qn::MutexLock lk(mutex_);
  return implicitReject_;
}
bool GroupProvider::isOnePhase() {
  qn::MutexLock lk(mutex_);
  return onePhase_;
}
bool GroupProvider::isProviderJoined() {
  qn::MutexLock lk(mutex_);
  return joined_;
}
bool GroupProvider::isDisconnected() {
  qn::MutexLock lk(mutex_);
  return disconnected_;
}
bool GroupProvider::isLeader() {
  qn::MutexLock lk(mutex_);
  // Compares with the first member of the last notification, so it is false before one has
  // arrived, provided this node's id is not 0.
  return grpLdr_ == attr_.providerId;
}
void GroupProvider::setExpelReq(const GSExpelRequest& request) {
  qn::MutexLock lk(mutex_);
  // Must be called before the expel is proposed. doCB clears the request again after the expel
  // callback.
  expelReq_ = request;
}
int GroupProvider::inProgress() {
  qn::MutexLock lk(mutex_);
  return inProgress_;
}
std::size_t GroupProvider::queued() {
  qn::MutexLock lk(mutex_);
  // Includes a proposal that is being submitted right now, as it leaves the queue only at its
  // notification or refusal.
  return queue_.size();
}
