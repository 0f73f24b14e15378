#include "GSGroupEngine.h"

#include <algorithm>
#include <chrono>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "GSControllerImpl.h"
#include "qn/node_log.h"
#include "qn/text_escape.h"
#include "qn/clock.h"

namespace moxa_gscl_V1 {

namespace {
// Group services' reasons go to the node log and, in a process without a
// node-log file of its own (a resource manager, the recovery daemon), to
// standard error as well: moxad keeps that in the subsystem's log.
void gsLog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void gsLog(int priority, const char* fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  if (!qn::nodeLogHasFile()) std::fprintf(stderr, "gscl: %s\n", qn::escapeText(line).c_str());
  qn::nodeLog(priority, "gscl", line);
}
}  // namespace

using moxa_gscl::GSBusAddress;
using moxa_gscl::GSBusLeaver;

namespace {

// How soon the leader sends a phase's time-out again when the bus refused it.
constexpr auto kTimeoutResend = std::chrono::seconds(1);
// How soon a vote or hello the bus refused for a moment goes out again.
constexpr auto kRefusedResend = std::chrono::seconds(1);
// How often a member whose bus failed tries to make a new one.
constexpr auto kReconnectPause = std::chrono::seconds(1);

bool validPhases(int p) { return p == HA_GS_1_PHASE || p == HA_GS_N_PHASE; }

int busRc(int rc) {
  switch (rc) {
    case moxa_gscl::GS_BUS_OK:
      return HA_GS_OK;
    case moxa_gscl::GS_BUS_TOO_LARGE:
      return HA_GS_MSG_TOO_LARGE;
    case moxa_gscl::GS_BUS_AGAIN:
      return HA_GS_COLLIDE;
    case moxa_gscl::GS_BUS_NOT_JOINED:
      return HA_GS_NOT_A_MEMBER;
    default:
      return HA_GS_NOT_OK;
  }
}

// The next history value after a configuration (FNV-1a over the members).
std::uint64_t nextHistory(std::uint64_t history, const std::vector<GSBusAddress>& members) {
  std::uint64_t h = history ^ 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  };
  for (const auto& a : members) {
    mix(a.nodeId);
    mix(a.pid);
  }
  return h;
}

std::optional<wire::Bytes> bytesOf(const void* p, std::size_t n) {
  if (!p) return std::nullopt;
  const auto* b = static_cast<const std::uint8_t*>(p);
  return wire::Bytes(b, b + n);
}

}  // namespace

GSGroupEngine::GSGroupEngine(GSControllerImpl* controller, GSProvider* provider, std::string groupName)
    : controller_(controller), groupName_(std::move(groupName)), provider_(provider) {
  attrs_.groupName = groupName_;
  id_ = controller_ ? controller_->config.nodeNumber : 0;
}

GSGroupEngine::~GSGroupEngine() { detach(); }

void GSGroupEngine::detach() {
  moxa_gscl::GSBus* bus = nullptr;
  {
    qn::MutexLock lk(m_);
    provider_ = nullptr;
    disconnected_ = true;
  }
  // Before waiting for the call-back: busReady reads nothing now, and a
  // readable descriptor left with the dispatch threads would keep their
  // waiter spinning.
  stopPolling();
  {
    qn::MutexLock lk(m_);
    awaitNoCallback(lk);
    // No new bus is installed from here on.
    bus = bus_.get();
  }
  reconnectWake_.notify_all();
  if (bus) bus->quit();
  if (busThread_.joinable() && busThread_.get_id() != std::this_thread::get_id()) busThread_.join();
}

void GSGroupEngine::startPolling(moxa_gscl::GSBus* bus) {
  const int fd = bus->pollFd();
  if (fd < 0 || !controller_) return;
  polled_ = true;
  std::weak_ptr<GSGroupEngine> weak = weak_from_this();
  controller_->addSource(this, fd, [weak] {
    if (auto e = weak.lock()) e->busReady();
  });
}

void GSGroupEngine::stopPolling() {
  bool was;
  {
    qn::MutexLock lk(m_);
    was = polled_;
    polled_ = false;
  }
  // Without m_: the thread inside busReady may wait for it.
  if (was) controller_->removeSource(this);
}

void GSGroupEngine::busReady() {
  moxa_gscl::GSBus* bus = nullptr;
  {
    qn::MutexLock lk(m_);
    if (!polled_ || busDown_ || disconnected_) return;
    bus = bus_.get();
  }
  if (bus->dispatchPending() == moxa_gscl::GS_BUS_OK) return;
  // This thread is the one inside busReady: the removal does not wait.
  stopPolling();
  {
    qn::MutexLock lk(m_);
    if (disconnected_) return;
    transportLost();
  }
  reconnectWake_.notify_all();
}

int GSGroupEngine::setAttributes(const GSGroupAttributes& a) {
  if (!validPhases(a.numPhases) ||
      (a.defaultVote != HA_GS_VOTE_APPROVE && a.defaultVote != HA_GS_VOTE_REJECT) || a.mergeControl != 0)
    return HA_GS_BAD_GROUP_ATTRIBUTES;
  qn::MutexLock lk(m_);
  if (busStarted_) return HA_GS_EXISTS;
  attrs_ = a;
  attrs_.groupName = groupName_;
  return HA_GS_OK;
}

int GSGroupEngine::setProviderId(std::uint32_t id) {
  if (id >= kGSServicesProviderId) return HA_GS_BAD_PARAMETER;
  qn::MutexLock lk(m_);
  if (busStarted_) return HA_GS_EXISTS;
  id_ = id;
  return HA_GS_OK;
}

std::uint32_t GSGroupEngine::providerId() {
  qn::MutexLock lk(m_);
  return id_;
}

bool GSGroupEngine::joined() {
  qn::MutexLock lk(m_);
  return isSelfMember() && !(proto_ && proto_->request == HA_GS_JOIN && proto_->proposer == id_);
}

bool GSGroupEngine::protocolRunning() {
  qn::MutexLock lk(m_);
  return proto_.has_value();
}

// ---------------------------------------------------------------- proposals

int GSGroupEngine::send(const wire::Bytes& b) { return busRc(bus_->multicast(b.data(), b.size())); }

int GSGroupEngine::startBus() {
  if (busStarted_) return HA_GS_OK;
  if (!controller_ || !controller_->initialised) return HA_GS_NO_INIT;
  if (groupName_.empty() || groupName_.size() >= static_cast<std::size_t>(kGSMaxGroupNameSize))
    return HA_GS_NAME_TOO_LONG;
  bus_ = controller_->makeBus(groupName_);
  if (!bus_) return HA_GS_CONNECT_FAILED;
  int rc = bus_->join(groupName_, this);
  if (rc != moxa_gscl::GS_BUS_OK) {
    bus_.reset();
    return HA_GS_CONNECT_FAILED;
  }
  self_ = bus_->self();
  busStarted_ = true;
  controller_->addEngine(weak_from_this());
  startPolling(bus_.get());
  busThread_ = std::thread([this] { busLoop(); });
  return HA_GS_OK;
}

void GSGroupEngine::busLoop() {
  moxa_gscl::GSBus* bus = nullptr;
  {
    qn::MutexLock lk(m_);
    bus = bus_.get();
  }
  for (;;) {
    // From the bus, not from polled_: a failure seen by busReady clears
    // that, and this bus is then no less the dispatch threads'.
    if (bus->pollFd() >= 0 && controller_) {
      // The dispatch threads make the deliveries; this thread only
      // connects again once the bus failed.
      qn::MutexLock lk(m_);
      lk.wait(reconnectWake_, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return busDown_ || disconnected_; });
      if (disconnected_) return;
    } else {
      if (bus->dispatch() == moxa_gscl::GS_BUS_QUIT) return;
      qn::MutexLock lk(m_);
      if (disconnected_) return;
      transportLost();
    }
    std::unique_ptr<moxa_gscl::GSBus> fresh;
    for (;;) {
      {
        qn::MutexLock lk(m_);
        lk.waitUntil(reconnectWake_, qn::clock().now() + kReconnectPause,
                     [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return disconnected_; });
        if (disconnected_) return;
      }
      // Made without the lock: connecting may take a while.
      fresh = controller_->makeBus(groupName_);
      if (fresh && fresh->join(groupName_, this) == moxa_gscl::GS_BUS_OK) break;
      fresh.reset();
    }
    std::unique_ptr<moxa_gscl::GSBus> old;
    {
      qn::MutexLock lk(m_);
      if (disconnected_) return;  // `fresh` goes; nobody else saw it
      old = std::move(bus_);
      bus_ = std::move(fresh);
      bus = bus_.get();
      self_ = bus_->self();
      busDown_ = false;
      startPolling(bus);
    }
  }
}

void GSGroupEngine::forgetGroup() {
  if (proto_ && proto_->timer && controller_) controller_->cancelTimer(proto_->timer);
  proto_.reset();
  members_.clear();
  state_.reset();
  seenConfig_ = false;
  synced_ = false;
  config_.clear();
  syncedSet_.clear();
  helloAt_.clear();
  olders_.clear();
  cohort_.clear();
  buffer_.clear();
  bufferBase_ = 0;
  position_ = 0;
  pendingSync_ = false;
  joinSnapshot_.reset();
  joinLost_ = false;
  lostJoin_.reset();
  admitted_.reset();
  admitSent_.reset();
  pingOpen_ = false;
  pongs_.clear();
  unresponsive_.clear();
  if (pingTimer_ && controller_) controller_->cancelTimer(pingTimer_);
  pingTimer_ = 0;
  voteOpen_ = false;
  unsent_.clear();
  if (resendTimer_ && controller_) controller_->cancelTimer(resendTimer_);
  resendTimer_ = 0;
}

void GSGroupEngine::transportLost() {
  // Once a bus: the provider heard it already.
  if (busDown_) return;
  // Said while the provider is still listed, so it hears it as a member.
  GSNotification n = base(HA_GS_ANNOUNCEMENT_NOTIFICATION, HA_GS_RESPONSIVENESS);
  n.summary = HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
  deliver(std::move(n));
  // A join of this provider that the group never decided goes with the bus:
  // one held back, one the bus refused for a moment, or one kept unheard
  // by a newcomer waiting for its snapshot.
  if (!synced_) noteOwnJoin(buffer_.size());
  const bool joinUndecided = heldJoin_.has_value() || takeUnsentJoin().has_value() || joinLost_;
  forgetGroup();
  busDown_ = true;
  heldJoin_.reset();
  heldLogged_ = false;
  // The provider proposes it again on the next bus.
  if (joinUndecided) delayedError(HA_GS_JOIN, HA_GS_COLLIDE);
}

int GSGroupEngine::checkCanPropose() {
  if (disconnected_) return HA_GS_DISCONNECTED;
  if (busDown_) return HA_GS_NOT_OK;
  if (!isSelfMember()) return HA_GS_NOT_A_MEMBER;
  if (proto_) return HA_GS_COLLIDE;
  return HA_GS_OK;
}

int GSGroupEngine::join(const void* state, std::size_t stateLength, const void* msg, std::size_t msgLength) {
  if (stateLength > static_cast<std::size_t>(kGSMaxStateSize)) return HA_GS_STATE_TOO_LARGE;
  if (msgLength > static_cast<std::size_t>(kGSMaxMessageSize)) return HA_GS_MSG_TOO_LARGE;
  qn::MutexLock lk(m_);
  if (disconnected_) return HA_GS_DISCONNECTED;
  if (busDown_) return HA_GS_NOT_OK;
  if (isSelfMember()) return HA_GS_EXISTS;
  if (synced_ && proto_) return HA_GS_COLLIDE;
  int rc = startBus();
  if (rc != HA_GS_OK) return rc;
  if (heldJoin_) return HA_GS_OK;        // it goes once this node is admitted
  if (hasUnsentJoin()) return HA_GS_OK;  // it goes once the bus takes it
  wire::Propose p;
  p.request = HA_GS_JOIN;
  p.providerId = id_;
  p.phases = static_cast<std::uint32_t>(attrs_.numPhases);
  p.timeLimit = attrs_.timeLimit;
  p.defaultVote = static_cast<std::uint32_t>(attrs_.defaultVote);
  p.state = bytesOf(state, stateLength);
  p.message = bytesOf(msg, msgLength);
  wire::Bytes b = wire::encode(p);
  if (olderFormInConfig()) {
    // A process of the older form would not hear this join, and could
    // form a group of this name of its own beside this one.
    heldJoin_ = std::move(b);
    return HA_GS_OK;
  }
  return send(b);
}

int GSGroupEngine::leave(std::uint32_t code, int phases, std::uint32_t timeLimit) {
  if (!validPhases(phases)) return HA_GS_BAD_PARAMETER;
  qn::MutexLock lk(m_);
  int rc = checkCanPropose();
  if (rc != HA_GS_OK) return rc;
  wire::Propose p;
  p.request = HA_GS_LEAVE;
  p.providerId = id_;
  p.phases = static_cast<std::uint32_t>(phases);
  p.timeLimit = timeLimit;
  p.leaveCode = code;
  p.defaultVote = static_cast<std::uint32_t>(attrs_.defaultVote);
  return send(wire::encode(p));
}

int GSGroupEngine::expel(const GSExpelRequest& r) {
  if (r.providers.empty() || r.providers.size() > wire::kMaxList || !validPhases(r.numPhases) ||
      r.deactivateFlag.size() > wire::kMaxText)
    return HA_GS_BAD_PARAMETER;
  if (r.deactivatePhase < 1) return HA_GS_INVALID_DEACTIVATE_PHASE;
  qn::MutexLock lk(m_);
  int rc = checkCanPropose();
  if (rc != HA_GS_OK) return rc;
  wire::Propose p;
  p.request = HA_GS_EXPEL;
  p.providerId = id_;
  p.phases = static_cast<std::uint32_t>(r.numPhases);
  p.timeLimit = r.timeLimit;
  p.defaultVote = static_cast<std::uint32_t>(attrs_.defaultVote);
  p.expel = r.providers;
  p.deactivatePhase = r.deactivatePhase;
  p.deactivateFlag = r.deactivateFlag;
  return send(wire::encode(p));
}

int GSGroupEngine::message(const void* msg, std::size_t length, int phases, std::uint32_t timeLimit) {
  if (!msg && length) return HA_GS_BAD_PARAMETER;
  if (!validPhases(phases)) return HA_GS_BAD_PARAMETER;
  if (length > static_cast<std::size_t>(kGSMaxMessageSize)) return HA_GS_MSG_TOO_LARGE;
  qn::MutexLock lk(m_);
  int rc = checkCanPropose();
  if (rc != HA_GS_OK) return rc;
  wire::Propose p;
  p.request = HA_GS_PROVIDER_MESSAGE;
  p.providerId = id_;
  p.phases = static_cast<std::uint32_t>(phases);
  p.timeLimit = timeLimit;
  p.defaultVote = static_cast<std::uint32_t>(attrs_.defaultVote);
  p.message = bytesOf(msg ? msg : "", length);
  return send(wire::encode(p));
}

int GSGroupEngine::changeState(const void* state, std::size_t length, int phases, std::uint32_t timeLimit) {
  if (!state || !validPhases(phases)) return HA_GS_BAD_PARAMETER;
  if (length > static_cast<std::size_t>(kGSMaxStateSize)) return HA_GS_STATE_TOO_LARGE;
  qn::MutexLock lk(m_);
  int rc = checkCanPropose();
  if (rc != HA_GS_OK) return rc;
  wire::Propose p;
  p.request = HA_GS_STATE_VALUE_CHANGE;
  p.providerId = id_;
  p.phases = static_cast<std::uint32_t>(phases);
  p.timeLimit = timeLimit;
  p.defaultVote = static_cast<std::uint32_t>(attrs_.defaultVote);
  p.state = bytesOf(state, length);
  return send(wire::encode(p));
}

int GSGroupEngine::vote(int vote, int defaultVote, const void* state, std::size_t stateLength,
                        const void* seg, std::size_t segLength) {
  if (vote != HA_GS_VOTE_APPROVE && vote != HA_GS_VOTE_CONTINUE && vote != HA_GS_VOTE_REJECT)
    return HA_GS_BAD_PARAMETER;
  if (defaultVote != HA_GS_NULL_VOTE && defaultVote != HA_GS_VOTE_APPROVE && defaultVote != HA_GS_VOTE_REJECT)
    return HA_GS_BAD_PARAMETER;
  if (stateLength > static_cast<std::size_t>(kGSMaxStateSize)) return HA_GS_STATE_TOO_LARGE;
  if (segLength > static_cast<std::size_t>(kGSMaxMessageSize)) return HA_GS_MSG_TOO_LARGE;
  if ((!state && stateLength) || (!seg && segLength)) return HA_GS_BAD_PARAMETER;
  qn::MutexLock lk(m_);
  if (disconnected_) return HA_GS_DISCONNECTED;
  if (busDown_) return HA_GS_NOT_OK;
  if (!voteOpen_) return HA_GS_VOTE_NOT_EXPECTED;
  wire::Vote v;
  v.protocol = voteProtocol_;
  v.phase = votePhase_;
  v.providerId = id_;
  v.vote = static_cast<std::uint32_t>(vote);
  v.defaultVote = static_cast<std::uint32_t>(defaultVote);
  v.state = bytesOf(state, stateLength);
  v.segment = bytesOf(seg, segLength);
  wire::Bytes b = wire::encode(v);
  int rc = send(b);
  if (rc == HA_GS_COLLIDE && controller_) {
    // The bus is busy for a moment: the vote is given and goes out again,
    // in order with any refused before it.
    sendLater(std::move(b), v.protocol, v.phase);
    rc = HA_GS_OK;
  }
  if (rc == HA_GS_OK) voteOpen_ = false;
  return rc;
}

void GSGroupEngine::sendLater(wire::Bytes b, std::uint64_t protocol, std::uint32_t phase) {
  unsent_.push_back(Unsent{std::move(b), protocol, phase, false});
  armResend();
}

void GSGroupEngine::sendJoinLater(wire::Bytes join) {
  unsent_.push_back(Unsent{std::move(join), 0, 0, true});
  armResend();
}

std::optional<wire::Bytes> GSGroupEngine::takeUnsentJoin() {
  for (auto it = unsent_.begin(); it != unsent_.end(); ++it)
    if (it->join) {
      wire::Bytes b = std::move(it->bytes);
      unsent_.erase(it);
      return b;
    }
  return std::nullopt;
}

bool GSGroupEngine::hasUnsentJoin() {
  return std::any_of(unsent_.begin(), unsent_.end(), [](const Unsent& u) { return u.join; });
}

void GSGroupEngine::armResend() {
  if (resendTimer_ || !controller_) return;
  std::weak_ptr<GSGroupEngine> weak = weak_from_this();
  resendTimer_ = controller_->addTimer(qn::clock().now() + kRefusedResend, [weak] {
    if (auto e = weak.lock()) e->resendDue();
  });
}

void GSGroupEngine::resendDue() {
  qn::MutexLock lk(m_);
  resendTimer_ = 0;
  if (disconnected_ || busDown_) return;
  std::vector<Unsent> left;
  left.swap(unsent_);
  for (std::size_t i = 0; i < left.size(); ++i) {
    Unsent& u = left[i];
    // A vote for a phase that has ended meanwhile (its time limit) is moot.
    if (u.protocol != 0 && (!proto_ || proto_->seq != u.protocol || proto_->phase != u.phase)) continue;
    const int rc = send(u.bytes);
    if (rc == HA_GS_COLLIDE) {
      unsent_.insert(unsent_.end(), std::make_move_iterator(left.begin() + static_cast<std::ptrdiff_t>(i)),
                     std::make_move_iterator(left.end()));
      armResend();
      return;
    }
    // The bus failed it for good: the proposer of a join hears so (and may
    // propose again) rather than wait for an answer that never comes.
    if (rc != HA_GS_OK && u.join) {
      gsLog(LOG_WARNING,
            "group \"%s\": the join of this process could not be sent (%s): its provider is told",
            groupName_.c_str(), moxa_gscl::gscl_rc_name(rc));
      delayedError(HA_GS_JOIN, rc);
    }
  }
  trySendSync();
}

void GSGroupEngine::awaitNoCallback(qn::MutexLock& lk) {
  while (callbackThread_ != std::thread::id() && callbackThread_ != std::this_thread::get_id())
    lk.wait(idle_);
}

int GSGroupEngine::goodbye() {
  moxa_gscl::GSBus* bus = nullptr;
  {
    qn::MutexLock lk(m_);
    if (disconnected_) {
      awaitNoCallback(lk);
      return HA_GS_OK;
    }
    disconnected_ = true;
    voteOpen_ = false;
  }
  // As in detach(): the descriptor goes before the wait.
  stopPolling();
  {
    qn::MutexLock lk(m_);
    // No call-back starts from here on; the one running may still use the
    // provider, which its owner may destroy once this returns.
    awaitNoCallback(lk);
    if (!busStarted_) return HA_GS_OK;
    // No new bus is installed from here on.
    bus = bus_.get();
  }
  reconnectWake_.notify_all();
  bus->leave();
  bus->quit();
  if (busThread_.joinable() && busThread_.get_id() != std::this_thread::get_id()) busThread_.join();
  return HA_GS_OK;
}

// ----------------------------------------------------------------- the bus

void GSGroupEngine::busConfiguration(const std::vector<GSBusAddress>& members,
                                     const std::vector<GSBusAddress>& joined,
                                     const std::vector<GSBusLeaver>& left) {
  qn::MutexLock lk(m_);
  if (disconnected_) return;
  config_ = members;
  position_ = 0;
  bufferBase_ = 0;
  // Positions start again: any snapshot of this configuration will do.
  helloAt_.clear();
  // A snapshot of the last configuration names positions no newcomer of
  // this one can use.
  joinSnapshot_.reset();
  if (!seenConfig_) {
    seenConfig_ = true;
    std::set<GSBusAddress> j(joined.begin(), joined.end());
    for (const auto& a : members) (j.count(a) ? cohort_ : olders_).insert(a);
  }
  if (!synced_) {
    // What was kept is superseded by the state of the new configuration; a
    // join of this member among it may have been lost with it.
    noteOwnJoin(buffer_.size());
    buffer_.clear();
    for (const auto& l : left) {
      olders_.erase(l.address);
      cohort_.erase(l.address);
    }
    if (!olders_.empty()) return;
    // Nobody who was here before this member is left: the group starts
    // afresh with the members that came with it.
    synced_ = true;
    syncedSet_.clear();
    for (const auto& a : members)
      if (cohort_.count(a)) syncedSet_.insert(a);
    history_ = 0;
    answerLostJoin();
  }
  history_ = nextHistory(history_, members);
  std::set<GSBusAddress> now(members.begin(), members.end());
  for (auto it = syncedSet_.begin(); it != syncedSet_.end();)
    it = now.count(*it) ? std::next(it) : syncedSet_.erase(it);
  handleLeavers(left);
  if (proto_ && proto_->request == HA_GS_JOIN && !syncedSet_.count(proto_->proposerAddress)) {
    // The joiner is a newcomer not in step: what it kept went with the last
    // configuration, and a snapshot for that one (sent or on its way) is
    // taken by nobody now, so it can never vote on this join, and the group
    // would wait for the join's time limit with every proposal behind it.
    // Every member in step decides this alike from the same configuration;
    // the joiner is told when it is brought in step (HA_GS_COLLIDE, see
    // answerLostJoin) and proposes again.
    const std::uint32_t joiner = proto_->proposer;
    finish(false, {}, HA_GS_JOIN, {GSMember{joiner, 0, HA_GS_CHANGE_JOINED}});
  }
  pendingSync_ = false;
  for (const auto& a : members)
    if (!syncedSet_.count(a)) pendingSync_ = true;
  trySendSync();
  maybeArmPing();
  // A member that leads from this configuration on gives its node's set at
  // once: an idle group delivers nothing that would make it do so later,
  // and a join the former leader's set kept waiting would wait for good.
  maybePublishAdmission();
  // A process of the older form may have gone, or the group emptied.
  maybeReleaseHeldJoin();
}

void GSGroupEngine::busDeliver(const GSBusAddress& from, const void* data, std::size_t length) {
  qn::MutexLock lk(m_);
  if (disconnected_ || !seenConfig_) return;
  std::uint32_t at = position_++;
  if (wire::isOlderForm(data, length)) {
    // Every process of this form skips it alike (it counts for positions).
    if (olderForm_.insert(from).second)
      gsLog(LOG_WARNING,
            "group \"%s\": process %u of node %u speaks the older form %u of group services' messages "
            "(this process: form %u): the two do not share a group; this process joins only once it is gone "
            "(update that node)",
            groupName_.c_str(), from.pid, from.nodeId, static_cast<unsigned>(wire::kOlderVersion),
            static_cast<unsigned>(wire::kVersion));
    return;
  }
  if (synced_) {
    at_ = at;
    live_ = true;
    process(from, data, length);
    live_ = false;
    return;
  }
  wire::Sync s;
  if (wire::peekKind(data, length) == wire::Kind::Sync && wire::decode(data, length, &s) &&
      s.config == config_ && s.position <= at && s.position >= bufferBase_) {
    // The group handled what came before the snapshot without this member
    // hearing it, a join of its too (refused, or ended unseen).
    const std::size_t from = s.position - bufferBase_;
    noteOwnJoin(from);
    install(s);
    auto replay = std::move(buffer_);
    buffer_.clear();
    for (std::size_t i = from; i < replay.size(); ++i) {
      at_ = bufferBase_ + static_cast<std::uint32_t>(i);
      process(replay[i].first, replay[i].second.data(), replay[i].second.size());
    }
    answerLostJoin();
    maybeReleaseHeldJoin();
    return;
  }
  const auto* b = static_cast<const std::uint8_t*>(data);
  buffer_.emplace_back(from, wire::Bytes(b, b + length));
}

void GSGroupEngine::noteOwnJoin(std::size_t count) {
  for (std::size_t i = 0; i < count && i < buffer_.size(); ++i) {
    const auto& [from, bytes] = buffer_[i];
    wire::Propose p;
    if (from == self_ && wire::peekKind(bytes.data(), bytes.size()) == wire::Kind::Propose &&
        wire::decode(bytes.data(), bytes.size(), &p) && p.request == HA_GS_JOIN) {
      joinLost_ = true;
      lostJoin_ = bytes;
    }
  }
}

void GSGroupEngine::answerLostJoin() {
  if (!joinLost_) return;
  joinLost_ = false;
  std::optional<wire::Bytes> lost = std::move(lostJoin_);
  lostJoin_.reset();
  if (isSelfMember()) return;
  // The group does not admit this node now (it may have decided so before
  // this member was in step): the join waits, as one seen refused would.
  if (lost && !members_.empty() && !admits(self_.nodeId)) return holdJoin(std::move(*lost));
  // The group never ran it for this member (or ran it without it, and it
  // ended unseen): the proposer tries again.
  delayedError(HA_GS_JOIN, HA_GS_COLLIDE);
}

void GSGroupEngine::holdJoin(wire::Bytes join) {
  if (!heldLogged_)
    gsLog(LOG_WARNING,
          "group \"%s\": not admitted: the group's leader, on node %u, has not authenticated this node (%u) "
          "as the domain's; the join waits until it does",
          groupName_.c_str(), members_.front().address.nodeId, self_.nodeId);
  heldLogged_ = true;
  heldJoin_ = std::move(join);
}

void GSGroupEngine::install(const wire::Sync& s) {
  synced_ = true;
  syncedSet_ = std::set<GSBusAddress>(config_.begin(), config_.end());
  pendingSync_ = false;
  nextProtocol_ = s.nextProtocol;
  members_.clear();
  for (const auto& m : s.members) members_.push_back(Member{m.providerId, m.address});
  state_ = s.state;
  history_ = s.history;
  admitted_ = s.admitted;
  admitSent_.reset();
  proto_.reset();
}

void GSGroupEngine::process(const GSBusAddress& from, const void* data, std::size_t length) {
  auto kind = wire::peekKind(data, length);
  if (kind) {
    switch (*kind) {
      case wire::Kind::Propose: {
        wire::Propose p;
        if (wire::decode(data, length, &p)) onPropose(from, p);
        break;
      }
      case wire::Kind::Vote: {
        wire::Vote v;
        if (wire::decode(data, length, &v)) onVote(from, v);
        break;
      }
      case wire::Kind::Timeout: {
        // Only the group leader keeps time.
        wire::Timeout t;
        if (wire::decode(data, length, &t) && !members_.empty() && members_.front().address == from)
          onTimeout(t);
        break;
      }
      case wire::Kind::Sync: {
        wire::Sync s;
        if (wire::decode(data, length, &s)) onSync(s);
        break;
      }
      case wire::Kind::Ping:
      case wire::Kind::Pong:
      case wire::Kind::PingEnd: {
        wire::Round r;
        if (wire::decode(data, length, *kind, &r)) onRound(from, *kind, r);
        break;
      }
      case wire::Kind::Hello:
        onHello(from);
        break;
      case wire::Kind::Admit: {
        wire::Admit a;
        if (wire::decode(data, length, &a)) onAdmit(from, a);
        break;
      }
    }
  }
  trySendSync();
  maybeArmPing();
  maybePublishAdmission();
  maybeReleaseHeldJoin();
}

void GSGroupEngine::onHello(const GSBusAddress& from) {
  // A process that dropped its group (it lost a merge) asks for the
  // snapshot; one taken before this message is of no use to it.
  syncedSet_.erase(from);
  helloAt_[from] = at_;
  pendingSync_ = true;
  // It dropped with its group whatever it had here too: a join of its that
  // runs (proposed while both groups met) waits for a vote that never
  // comes, holding the group and the snapshot it waits for until the
  // join's time limit. To this group it is gone, as if it had left the
  // bus: its join is rejected (a member it was is failed out).
  handleLeavers({GSBusLeaver{from, moxa_gscl::GSBusLeaveReason::Failed}});
}

void GSGroupEngine::maybeArmPing() {
  if (pingTimer_ || !synced_ || !isLeader() || !controller_ || disconnected_) return;
  GSResponsiveness r = controller_->responsiveness();
  if (r.kind == 0) return;
  std::weak_ptr<GSGroupEngine> weak = weak_from_this();
  pingTimer_ = controller_->addTimer(qn::clock().now() + std::chrono::seconds(r.interval), [weak] {
    if (auto e = weak.lock()) e->pingDue();
  });
}

void GSGroupEngine::pingDue() {
  qn::MutexLock lk(m_);
  pingTimer_ = 0;
  if (disconnected_ || !isLeader()) return;
  GSResponsiveness r = controller_->responsiveness();
  if (r.kind == 0) return;
  std::uint64_t round = pingRound_ + 1;
  std::weak_ptr<GSGroupEngine> weak = weak_from_this();
  controller_->addTimer(qn::clock().now() + std::chrono::seconds(r.responseTimeLimit), [weak, round] {
    if (auto e = weak.lock()) e->pingEndDue(round);
  });
  send(wire::encode(wire::Kind::Ping, wire::Round{round, id_}));
  maybeArmPing();
}

void GSGroupEngine::pingEndDue(std::uint64_t round) {
  qn::MutexLock lk(m_);
  if (disconnected_ || !isLeader()) return;
  send(wire::encode(wire::Kind::PingEnd, wire::Round{round, id_}));
}

void GSGroupEngine::onRound(const GSBusAddress& from, wire::Kind kind, const wire::Round& r) {
  const bool fromLeader = !members_.empty() && members_.front().address == from;
  if (kind == wire::Kind::Ping) {
    if (!fromLeader || r.round <= pingRound_) return;
    pingRound_ = r.round;
    pingOpen_ = true;
    pongs_.clear();
    if (!isSelfMember() || !provider_ || !controller_) return;
    // The answer goes out once this provider's dispatch runs it: a member
    // whose call-backs are stuck does not answer.
    std::weak_ptr<GSGroupEngine> weak = weak_from_this();
    std::uint64_t round = r.round;
    controller_->post(this, [weak, round] {
      auto self = weak.lock();
      if (!self) return;
      qn::MutexLock lk(self->m_);
      if (!self->disconnected_ && self->isSelfMember())
        self->send(wire::encode(wire::Kind::Pong, wire::Round{round, self->id_}));
    });
    return;
  }
  if (kind == wire::Kind::Pong) {
    const Member* m = findById(r.providerId);
    if (!m || m->address != from || r.round != pingRound_) return;
    pongs_.insert(r.providerId);
    if (!pingOpen_ && unresponsive_.erase(r.providerId)) {
      GSNotification n = base(HA_GS_ANNOUNCEMENT_NOTIFICATION, HA_GS_RESPONSIVENESS);
      n.summary = HA_GS_RESPONSIVENESS_RESPONSE;
      n.changing.push_back(GSMember{r.providerId, 0, HA_GS_CHANGE_JOINED});
      deliver(std::move(n));
    }
    return;
  }
  if (!fromLeader || r.round != pingRound_ || !pingOpen_) return;
  pingOpen_ = false;
  std::vector<GSMember> missing;
  for (const auto& m : members_)
    if (!pongs_.count(m.id)) {
      missing.push_back(GSMember{m.id, 0, HA_GS_CHANGE_JOINED});
      unresponsive_.insert(m.id);
    }
  if (missing.empty()) return;
  GSNotification n = base(HA_GS_ANNOUNCEMENT_NOTIFICATION, HA_GS_RESPONSIVENESS);
  n.summary = HA_GS_RESPONSIVENESS_NO_RESPONSE;
  n.changing = std::move(missing);
  deliver(std::move(n));
}

void GSGroupEngine::onSync(const wire::Sync& s) {
  if (s.config != config_) return;
  if (s.history != history_) return onForeignSync(s);
  syncedSet_ = std::set<GSBusAddress>(config_.begin(), config_.end());
  // A snapshot older than a member's hello leaves that member waiting.
  for (auto it = helloAt_.begin(); it != helloAt_.end();) {
    if (it->second > s.position) {
      syncedSet_.erase(it->first);
      ++it;
    } else {
      it = helloAt_.erase(it);
    }
  }
  pendingSync_ = false;
  for (const auto& a : config_)
    if (!syncedSet_.count(a)) pendingSync_ = true;
}

void GSGroupEngine::onForeignSync(const wire::Sync& s) {
  // Every member of both groups decides alike from the two member lists.
  bool staying = members_.size() != s.members.size() ? members_.size() > s.members.size() : false;
  if (members_.size() == s.members.size()) {
    if (members_.empty())
      staying = history_ < s.history;
    else
      staying = members_.front().address < s.members.front().address;
  }
  if (staying) {
    // The other group's members learn of this one from its snapshot.
    pendingSync_ = true;
    return;
  }
  if (isSelfMember()) {
    GSNotification n = base(HA_GS_MERGE_NOTIFICATION, HA_GS_RESPONSIVENESS);
    deliver(std::move(n));
  }
  std::set<GSBusAddress> side = syncedSet_;
  auto config = config_;
  const std::uint32_t next = position_;
  // A join of this provider the bus refused a moment ago was never heard by
  // either group: it waits, as a held one does, until this member is in
  // step with the staying group (and that group admits this node), then
  // goes. Forgotten with the group it would never be answered, and the
  // provider would wait outside its group for good.
  std::optional<wire::Bytes> unsentJoin = takeUnsentJoin();
  forgetGroup();
  if (unsentJoin && !heldJoin_) heldJoin_ = std::move(unsentJoin);
  seenConfig_ = true;
  config_ = std::move(config);
  position_ = next;
  bufferBase_ = next;
  cohort_ = side;
  for (const auto& a : config_)
    if (!side.count(a)) olders_.insert(a);
  // Unheard, the other group would never send this member its snapshot.
  wire::Bytes hello = wire::encode(wire::Hello{id_});
  if (send(hello) == HA_GS_COLLIDE) sendLater(std::move(hello), 0, 0);
}

void GSGroupEngine::trySendSync() {
  if (!pendingSync_ || !synced_) return;
  bool beforeJoin = proto_ && joinSnapshot_ && proto_->seq == joinSnapshotProtocol_;
  if (beforeJoin) {
    // Sent only when some member out of step can take it; the others get
    // the group as it is once the join ended.
    bool serves = false;
    for (const auto& a : config_) {
      if (syncedSet_.count(a)) continue;
      const auto h = helloAt_.find(a);
      if (h == helloAt_.end() || h->second <= joinSnapshot_->position) serves = true;
    }
    beforeJoin = serves;
  }
  if (proto_ && !beforeJoin) return;
  const GSBusAddress* designated = nullptr;
  for (const auto& a : config_)
    if (syncedSet_.count(a)) {
      designated = &a;
      break;
    }
  if (!designated || *designated != self_) return;
  wire::Sync s;
  if (beforeJoin) {
    s = *joinSnapshot_;
  } else {
    s.config = config_;
    s.position = position_;
    s.nextProtocol = nextProtocol_;
    s.history = history_;
    for (const auto& m : members_) s.members.push_back(wire::SyncMember{m.id, m.address});
    s.state = state_;
    s.admitted = admitted_;
  }
  // Refused by the bus: the next delivery or the resend timer tries again
  // (a quiet group may deliver nothing more, and the newcomers would wait).
  const int rc = send(wire::encode(s));
  if (rc == HA_GS_OK)
    pendingSync_ = false;
  else if (rc == HA_GS_COLLIDE)
    armResend();
}

// --------------------------------------------------------------- protocols

bool GSGroupEngine::isSelfMember() {
  for (const auto& m : members_)
    if (m.address == self_) return true;
  return false;
}

bool GSGroupEngine::isLeader() { return !members_.empty() && members_.front().address == self_; }

const GSGroupEngine::Member* GSGroupEngine::findById(std::uint32_t id) {
  for (const auto& m : members_)
    if (m.id == id) return &m;
  return nullptr;
}

void GSGroupEngine::refuse(bool mine, const wire::Propose& p, int code) {
  if (mine) delayedError(static_cast<int>(p.request), code);
}

void GSGroupEngine::removeMember(std::uint32_t id) {
  members_.erase(
      std::remove_if(members_.begin(), members_.end(), [&](const Member& m) { return m.id == id; }),
      members_.end());
}

void GSGroupEngine::onPropose(const GSBusAddress& from, const wire::Propose& p) {
  const bool mine = from == self_;
  if (proto_) return refuse(mine, p, HA_GS_COLLIDE);
  if (!validPhases(static_cast<int>(p.phases)) ||
      (p.defaultVote != HA_GS_VOTE_APPROVE && p.defaultVote != HA_GS_VOTE_REJECT) ||
      p.providerId >= kGSServicesProviderId)
    return refuse(mine, p, HA_GS_BAD_PARAMETER);
  if (p.state && p.state->size() > static_cast<std::size_t>(kGSMaxStateSize))
    return refuse(mine, p, HA_GS_STATE_TOO_LARGE);
  if (p.message && p.message->size() > static_cast<std::size_t>(kGSMaxMessageSize))
    return refuse(mine, p, HA_GS_MSG_TOO_LARGE);

  Protocol pr;
  pr.request = static_cast<int>(p.request);
  pr.proposer = p.providerId;
  pr.proposerAddress = from;
  pr.phases = static_cast<int>(p.phases);
  pr.timeLimit = p.timeLimit ? p.timeLimit : kGSDefaultTimeLimit;
  pr.leaveCode = p.leaveCode;
  pr.groupDefault = static_cast<int>(p.defaultVote);
  pr.proposedState = p.state;

  const Member* proposer = findById(p.providerId);
  if (pr.request == HA_GS_JOIN) {
    if (!members_.empty() && !admits(from.nodeId)) {
      // Every member decides this from the same agreed set. The joiner
      // keeps its join and proposes it again once the group admits its
      // node (its daemon may authenticate it later): it is told nothing,
      // since a refusal would only make it propose again and again.
      if (isLeader() && refusalLogged_.insert(from.nodeId).second)
        gsLog(LOG_WARNING,
              "group \"%s\": the join of provider %u of node %u waits: that node is not authenticated as "
              "the domain's",
              groupName_.c_str(), p.providerId, from.nodeId);
      if (mine) holdJoin(wire::encode(p));
      return;
    }
    for (const auto& m : members_)
      if (m.address == from) return refuse(mine, p, HA_GS_PROVIDER_APPEARS_TWICE);
    if (proposer) return refuse(mine, p, HA_GS_DUPLICATE_INSTANCE_NUMBER);
    joinSnapshot_.reset();
    if (live_ && !syncedSet_.count(from)) {
      // The group before this proposal (the message at position_ - 1).
      wire::Sync snap;
      snap.config = config_;
      snap.position = position_ - 1;
      snap.nextProtocol = nextProtocol_;
      snap.history = history_;
      for (const auto& m : members_) snap.members.push_back(wire::SyncMember{m.id, m.address});
      snap.state = state_;
      snap.admitted = admitted_;
      joinSnapshot_ = std::move(snap);
      joinSnapshotProtocol_ = nextProtocol_;
    }
    if (members_.empty()) {
      // The group forms with this join: until its first member, now its
      // leader, gives its node's set, only processes of its node join, so
      // nobody slips in before the leader has spoken.
      admitted_ = std::vector<std::uint32_t>{from.nodeId};
      admitSent_.reset();
    }
    members_.push_back(Member{p.providerId, from});
  } else {
    if (!proposer || proposer->address != from) return refuse(mine, p, HA_GS_NOT_A_MEMBER);
    switch (pr.request) {
      case HA_GS_LEAVE:
      case HA_GS_PROVIDER_MESSAGE:
        break;
      case HA_GS_STATE_VALUE_CHANGE:
        if (!p.state) return refuse(mine, p, HA_GS_BAD_PARAMETER);
        break;
      case HA_GS_EXPEL:
        if (p.deactivatePhase < 1) return refuse(mine, p, HA_GS_INVALID_DEACTIVATE_PHASE);
        for (auto id : p.expel)
          if (id != p.providerId && findById(id) &&
              std::find(pr.expel.begin(), pr.expel.end(), id) == pr.expel.end())
            pr.expel.push_back(id);
        if (pr.expel.empty()) return refuse(mine, p, HA_GS_BAD_PARAMETER);
        pr.deactivatePhase = p.deactivatePhase;
        pr.deactivateFlag = p.deactivateFlag;
        break;
      default:
        return refuse(mine, p, HA_GS_NOT_SUPPORTED);
    }
  }
  for (const auto& m : members_) {
    if (pr.request == HA_GS_LEAVE && m.id == pr.proposer) continue;
    if (std::find(pr.expel.begin(), pr.expel.end(), m.id) != pr.expel.end()) continue;
    pr.voters.push_back(m.id);
  }
  pr.seq = nextProtocol_++;
  proto_ = std::move(pr);

  std::vector<GSProviderData> data;
  if (p.message) data.push_back(GSProviderData{p.providerId, *p.message});
  if (proto_->phases == HA_GS_1_PHASE || proto_->voters.empty()) {
    proto_->phase = 1;
    maybeDeactivate();
    finish(true, std::move(data), proto_->request, {});
    return;
  }
  startPhase(1, std::move(data));
}

bool GSGroupEngine::admits(std::uint32_t nodeId) {
  return !admitted_ || std::binary_search(admitted_->begin(), admitted_->end(), nodeId);
}

bool GSGroupEngine::olderFormInConfig() {
  for (const auto& a : config_)
    if (olderForm_.count(a)) return true;
  return false;
}

void GSGroupEngine::onAdmit(const GSBusAddress& from, const wire::Admit& a) {
  if (from == self_) admitSent_.reset();
  // Only the leader's word counts; every member knows who leads here.
  if (members_.empty() || members_.front().address != from) return;
  admitted_ = a.nodeIds;
}

void GSGroupEngine::maybePublishAdmission() {
  if (!controller_ || !busStarted_ || busDown_ || !synced_ || !isLeader()) return;
  const auto own = controller_->admitted();
  if (own == admitted_ || (admitSent_ && *admitSent_ == own)) return;
  wire::Bytes b = wire::encode(wire::Admit{own});
  const int rc = send(b);
  if (rc == HA_GS_COLLIDE) sendLater(std::move(b), 0, 0);
  if (rc == HA_GS_OK || rc == HA_GS_COLLIDE) admitSent_ = own;
}

void GSGroupEngine::maybeReleaseHeldJoin() {
  if (!heldJoin_ || !synced_ || busDown_ || proto_ || isSelfMember() || olderFormInConfig()) return;
  // An empty group is formed anew by whoever joins first.
  if (!members_.empty() && !admits(self_.nodeId)) return;
  const int rc = send(*heldJoin_);
  if (rc == HA_GS_COLLIDE) sendJoinLater(std::move(*heldJoin_));
  if (rc != HA_GS_OK && rc != HA_GS_COLLIDE) return;
  heldJoin_.reset();
  if (heldLogged_)
    gsLog(LOG_NOTICE, "group \"%s\": this node (%u) is admitted now: joining", groupName_.c_str(),
          self_.nodeId);
  heldLogged_ = false;
}

void GSGroupEngine::admissionChanged() {
  qn::MutexLock lk(m_);
  if (disconnected_) return;
  maybePublishAdmission();
}

void GSGroupEngine::maybeDeactivate() {
  if (!proto_ || proto_->request != HA_GS_EXPEL || proto_->deactivated) return;
  proto_->deactivated = true;
  for (auto id : proto_->expel) {
    const Member* m = findById(id);
    if (m && m->address == self_) controller_->runDeactivate(proto_->deactivateFlag);
  }
}

void GSGroupEngine::startPhase(std::uint32_t phase, std::vector<GSProviderData> data) {
  Protocol& pr = *proto_;
  pr.phase = phase;
  pr.votes.clear();
  pr.attached.clear();
  if (pr.request == HA_GS_EXPEL && phase >= pr.deactivatePhase) maybeDeactivate();
  if (isLeader() && controller_) armPhaseTimer(std::chrono::seconds(pr.timeLimit));
  GSNotification n = base(HA_GS_N_PHASE_NOTIFICATION, pr.request);
  n.messages = std::move(data);
  // Every phase names the members that change: the joiner of a join, and
  // the providers an expel removes (which do not vote on it).
  if (pr.request == HA_GS_JOIN) n.changing.push_back(GSMember{pr.proposer, 0, HA_GS_CHANGE_JOINED});
  if (pr.request == HA_GS_EXPEL)
    for (auto id : pr.expel) n.changing.push_back(GSMember{id, 0, HA_GS_CHANGE_EXPELLED});
  deliver(std::move(n));
}

void GSGroupEngine::armPhaseTimer(qn::Duration after) {
  Protocol& pr = *proto_;
  if (pr.timer) controller_->cancelTimer(pr.timer);
  std::weak_ptr<GSGroupEngine> weak = weak_from_this();
  std::uint64_t seq = pr.seq;
  std::uint32_t phase = pr.phase;
  pr.timer = controller_->addTimer(qn::clock().now() + after, [weak, seq, phase] {
    if (auto e = weak.lock()) e->timerExpired(seq, phase);
  });
}

void GSGroupEngine::timerExpired(std::uint64_t protocol, std::uint32_t phase) {
  qn::MutexLock lk(m_);
  if (disconnected_ || !proto_ || proto_->seq != protocol || proto_->phase != phase || !isLeader()) return;
  proto_->timer = 0;
  // Only this message ends the phase for everyone: when the bus does not
  // take it, try again soon, or the protocol would never end.
  if (send(wire::encode(wire::Timeout{protocol, phase})) != HA_GS_OK) armPhaseTimer(kTimeoutResend);
}

void GSGroupEngine::onVote(const GSBusAddress& from, const wire::Vote& v) {
  if (!proto_ || v.protocol != proto_->seq || v.phase != proto_->phase) return;
  Protocol& pr = *proto_;
  if (std::find(pr.voters.begin(), pr.voters.end(), v.providerId) == pr.voters.end()) return;
  const Member* m = findById(v.providerId);
  if (!m || m->address != from || pr.votes.count(v.providerId)) return;
  int vote = static_cast<int>(v.vote);
  if (vote != HA_GS_VOTE_APPROVE && vote != HA_GS_VOTE_CONTINUE && vote != HA_GS_VOTE_REJECT) return;
  if (v.state && v.state->size() > static_cast<std::size_t>(kGSMaxStateSize)) return;
  if (v.segment && v.segment->size() > static_cast<std::size_t>(kGSMaxMessageSize)) return;
  pr.votes[v.providerId] = vote;
  if (v.defaultVote == HA_GS_VOTE_APPROVE || v.defaultVote == HA_GS_VOTE_REJECT)
    pr.defaults[v.providerId] = static_cast<int>(v.defaultVote);
  if (v.segment) pr.attached[v.providerId] = *v.segment;
  if (v.state) pr.stateVotes[v.providerId] = *v.state;
  if (vote == HA_GS_VOTE_REJECT) {
    pr.summary |= HA_GS_EXPLICIT_REJECT;
    finish(false, attachedInOrder(), pr.request, {});
    return;
  }
  if (pr.votes.size() == pr.voters.size()) tally();
}

std::vector<GSProviderData> GSGroupEngine::attachedInOrder() {
  std::vector<GSProviderData> out;
  for (auto id : proto_->voters) {
    auto it = proto_->attached.find(id);
    if (it != proto_->attached.end()) out.push_back(GSProviderData{id, it->second});
  }
  // A state value proposed with a vote replaces the proposed one; of several
  // in one phase the last in member order holds.
  for (auto id : proto_->voters) {
    auto it = proto_->stateVotes.find(id);
    if (it != proto_->stateVotes.end()) proto_->proposedState = it->second;
  }
  proto_->stateVotes.clear();
  return out;
}

void GSGroupEngine::tally() {
  bool allApprove = true;
  for (const auto& [id, v] : proto_->votes)
    if (v != HA_GS_VOTE_APPROVE) allApprove = false;
  auto data = attachedInOrder();
  if (allApprove) {
    proto_->summary |= HA_GS_EXPLICIT_APPROVE;
    finish(true, std::move(data), proto_->request, {});
  } else {
    startPhase(proto_->phase + 1, std::move(data));
  }
}

void GSGroupEngine::onTimeout(const wire::Timeout& t) {
  if (!proto_ || t.protocol != proto_->seq || t.phase != proto_->phase) return;
  Protocol& pr = *proto_;
  std::vector<GSMember> late;
  bool reject = false;
  for (auto id : pr.voters) {
    if (pr.votes.count(id)) continue;
    late.push_back(GSMember{id, 0, HA_GS_CHANGE_JOINED});
    auto d = pr.defaults.find(id);
    int v = d != pr.defaults.end() ? d->second : pr.groupDefault;
    pr.votes[id] = v;
    if (v == HA_GS_VOTE_REJECT) {
      reject = true;
      pr.summary |= HA_GS_DEFAULT_REJECT;
    } else {
      pr.summary |= HA_GS_DEFAULT_APPROVE;
    }
  }
  if (late.empty()) return;
  pr.summary |= HA_GS_TIME_LIMIT_EXCEEDED;
  int request = pr.request;
  if (reject)
    finish(false, attachedInOrder(), request, {});
  else
    tally();
  GSNotification a = base(HA_GS_ANNOUNCEMENT_NOTIFICATION, request);
  a.summary = HA_GS_TIME_LIMIT_EXCEEDED;
  a.changing = std::move(late);
  deliver(std::move(a));
}

void GSGroupEngine::finish(bool approved, std::vector<GSProviderData> data, int requestType,
                           std::vector<GSMember> changing) {
  joinSnapshot_.reset();
  Protocol pr = std::move(*proto_);
  if (pr.timer && controller_) controller_->cancelTimer(pr.timer);
  bool stateUpdated = false;
  if (changing.empty()) {
    switch (pr.request) {
      case HA_GS_JOIN:
        changing.push_back(GSMember{pr.proposer, 0, HA_GS_CHANGE_JOINED});
        break;
      case HA_GS_LEAVE:
        changing.push_back(GSMember{pr.proposer, pr.leaveCode, HA_GS_CHANGE_LEFT});
        break;
      case HA_GS_EXPEL:
        for (auto id : pr.expel) changing.push_back(GSMember{id, 0, HA_GS_CHANGE_EXPELLED});
        break;
      default:
        break;
    }
  }
  if (approved && pr.proposedState) {
    state_ = pr.proposedState;
    stateUpdated = true;
  }
  // Notify while the leaving members are still listed, so they hear the end
  // of their own protocol.
  proto_ = std::move(pr);
  GSNotification n = base(approved ? HA_GS_APPROVED_NOTIFICATION : HA_GS_REJECTED_NOTIFICATION, requestType);
  n.messages = std::move(data);
  n.changing = changing;
  n.currentStateUpdated = stateUpdated;
  deliver(std::move(n));
  const Protocol& done = *proto_;
  if (approved) {
    if (done.request == HA_GS_LEAVE) removeMember(done.proposer);
    if (done.request == HA_GS_EXPEL)
      for (auto id : done.expel) removeMember(id);
  } else if (done.request == HA_GS_JOIN) {
    removeMember(done.proposer);
  }
  proto_.reset();
}

void GSGroupEngine::handleLeavers(const std::vector<GSBusLeaver>& left) {
  std::vector<GSMember> gone;
  for (const auto& l : left)
    for (const auto& m : members_)
      if (m.address == l.address) gone.push_back(GSMember{m.id, 0, HA_GS_CHANGE_FAILED});
  if (gone.empty()) return;
  auto isGone = [&](std::uint32_t id) {
    for (const auto& g : gone)
      if (g.providerId == id) return true;
    return false;
  };
  if (proto_) {
    // A member leaving during a protocol counts as rejecting it.
    int request = proto_->request == HA_GS_PROVIDER_MESSAGE ? HA_GS_FAILURE_LEAVE : proto_->request;
    std::vector<GSMember> changing = gone;
    if (proto_->request == HA_GS_JOIN && !isGone(proto_->proposer))
      changing.push_back(GSMember{proto_->proposer, 0, HA_GS_CHANGE_JOINED});
    for (const auto& g : gone) removeMember(g.providerId);
    // A joiner that goes away was never a member: its join is rejected and
    // no failure leave names it.
    if (proto_->request == HA_GS_JOIN) {
      const std::uint32_t joiner = proto_->proposer;
      gone.erase(std::remove_if(gone.begin(), gone.end(),
                                [joiner](const GSMember& g) { return g.providerId == joiner; }),
                 gone.end());
    }
    finish(false, {}, request, std::move(changing));
    if (gone.empty()) return;
  } else {
    for (const auto& g : gone) removeMember(g.providerId);
  }
  // The failure leave: a protocol of group services itself, approved.
  GSNotification n = base(HA_GS_APPROVED_NOTIFICATION, HA_GS_FAILURE_LEAVE);
  n.protocol = nextProtocol_++;
  n.phase = 1;
  n.phases = HA_GS_1_PHASE;
  n.proposer = kGSServicesProviderId;
  n.changing = std::move(gone);
  deliver(std::move(n));
}

// ----------------------------------------------------------- notifications

GSNotification GSGroupEngine::base(int type, int requestType) {
  GSNotification n;
  n.type = type;
  n.requestType = requestType;
  if (proto_) {
    n.protocol = proto_->seq;
    n.phase = proto_->phase;
    n.summary = proto_->summary;
    n.phases = proto_->phases;
    n.proposer = proto_->proposer;
    n.timeLimit = proto_->timeLimit;
    if (proto_->proposedState) {
      n.hasProposedState = true;
      n.proposedState = *proto_->proposedState;
    }
  }
  if (state_) {
    n.hasCurrentState = true;
    n.currentState = *state_;
  }
  for (const auto& m : members_) n.members.push_back(m.id);
  return n;
}

void GSGroupEngine::delayedError(int request, int code) {
  GSNotification n;
  n.type = HA_GS_DELAYED_ERROR_NOTIFICATION;
  n.requestType = request;
  n.errorCode = code;
  n.proposer = id_;
  for (const auto& m : members_) n.members.push_back(m.id);
  if (state_) {
    n.hasCurrentState = true;
    n.currentState = *state_;
  }
  deliver(std::move(n));
}

void GSGroupEngine::deliver(GSNotification n) {
  if (!provider_ || disconnected_ || !controller_) return;
  // Only members hear the group's protocols; a proposer hears its own
  // errors whether or not it is one.
  if (n.type != HA_GS_DELAYED_ERROR_NOTIFICATION && n.type != HA_GS_ANNOUNCEMENT_NOTIFICATION &&
      !isSelfMember())
    return;
  if (n.type == HA_GS_ANNOUNCEMENT_NOTIFICATION && !isSelfMember() &&
      n.summary != HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY)
    return;
  bool voter = false;
  if (n.type == HA_GS_N_PHASE_NOTIFICATION && proto_)
    voter = std::find(proto_->voters.begin(), proto_->voters.end(), id_) != proto_->voters.end() &&
            findById(id_) && findById(id_)->address == self_;
  std::weak_ptr<GSGroupEngine> weak = weak_from_this();
  controller_->post(this, [weak, n = std::move(n), voter] {
    auto self = weak.lock();
    if (!self) return;
    GSProvider* p = nullptr;
    {
      qn::MutexLock lk(self->m_);
      if (!self->provider_ || self->disconnected_) return;
      p = self->provider_;
      self->callbackThread_ = std::this_thread::get_id();
      if (n.type == HA_GS_N_PHASE_NOTIFICATION) {
        self->voteOpen_ = voter;
        self->voteProtocol_ = n.protocol;
        self->votePhase_ = n.phase;
      } else if (n.type == HA_GS_APPROVED_NOTIFICATION || n.type == HA_GS_REJECTED_NOTIFICATION) {
        if (n.protocol == self->voteProtocol_) self->voteOpen_ = false;
      }
    }
    runCallback(p, n);
    {
      qn::MutexLock lk(self->m_);
      self->callbackThread_ = std::thread::id();
    }
    self->idle_.notify_all();
  });
}

void GSGroupEngine::runCallback(GSProvider* p, const GSNotification& n) {
  switch (n.type) {
    case HA_GS_N_PHASE_NOTIFICATION:
      p->nPhaseCb(n);
      break;
    case HA_GS_APPROVED_NOTIFICATION:
      p->approvedCb(n);
      break;
    case HA_GS_REJECTED_NOTIFICATION:
      p->rejectedCb(n);
      break;
    case HA_GS_ANNOUNCEMENT_NOTIFICATION:
      p->announcementCb(n);
      break;
    case HA_GS_MERGE_NOTIFICATION:
      p->mergeCb(n);
      break;
    case HA_GS_DELAYED_ERROR_NOTIFICATION:
      p->delayedErrorCb(n);
      break;
    default:
      break;
  }
}

}  // namespace moxa_gscl_V1
