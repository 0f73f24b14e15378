#include "morvane/peer/ZENORPeer.h"

#include <algorithm>
#include <string>

#include "morvane/peer/PeerFatal.h"
#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"

namespace {
constexpr std::uint32_t kTpProtocol = 1730;
constexpr char kProposeFailed[] = "Group provider failed to propose message";
constexpr char kNoConfig[] = "Failed to receive the current configuration";
constexpr char kMasterNoConfig[] = "Master failed to receive the current configuration";

void trace(const char* fmt, int a, int b) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpProtocol, fmt, a, b);
}

bool isFinal(int vote) { return vote == VOTE_APPROVE || vote == VOTE_REJECT; }

bool senderLittle(Message* m) {
  const bool hostLittle = qn::bytes::hostOrder() == qn::bytes::Order::Little;
  return m->sawOtherOrder() ? !hostLittle : hostLittle;
}

// The proposed active version of a migration request; false when the
// payload is shorter than a request.
bool proposedVersionOf(Message* m, std::uint32_t* avn) {
  const auto v = decodeMigrate(m->getData(), static_cast<std::size_t>(m->getLen()), m->sawOtherOrder());
  if (v) *avn = *v;
  return v.has_value();
}
}  // namespace

std::atomic<bool> gMixVersions{false};

ZENORPeer::ZENORPeer(PeerCore* core) : core_(core) {}

// A forwarded request is held to what a local one must meet: priority,
// action (a replication copy carries the action with its top bit; the
// drop of a move is a value of its own), a source, the lengths of its
// texts, and the node ids it names.
bool ZENORPeer::validForwardedRequest(const RequestPayload& r) {
  if (r.priority > 2 || r.source.empty() || r.source.size() > kReqTextMax || r.userID.size() > kReqTextMax ||
      r.comments.size() > kReqTextMax)
    return false;
  if (r.action == kReqDropMove) return true;
  const std::uint32_t action = r.action & ~kReqReplicationBit;
  if (action > REQ_EXCLUDE) return false;
  if (action == REQ_EXCLUDE || action == REQ_MOVE)
    for (std::uint64_t id : r.nodeIDs)
      if (!core_->nodeKnown(id)) return false;
  return true;
}

// ---- proposing ----

void ZENORPeer::proposeProtocol(std::unique_ptr<Proposal> p) {
  if (provider_ == nullptr || p == nullptr) return;
  trace("propose %d vote %d", p->getProtocol(), p->getVote());
  if (provider_->propose(std::move(p)) == 0) peerFatal(5, __LINE__, __FILE__, kProposeFailed);
}

std::unique_ptr<Message> ZENORPeer::newMessage(std::uint32_t msgId,
                                               const std::vector<std::uint8_t>& payload) {
  const int maxSeg = gpGroup != nullptr ? gpGroup->getMaxGSMsgSize() : kDefaultMaxGSMsgSize;
  return std::make_unique<Message>(
      std::make_unique<MsgHdr>(msgId, 1, core_->myNodeNum(), false, core_->installedVersion(),
                               core_->activeVersion()),
      payload, maxSeg);
}

ZENORState_t ZENORPeer::ownState(std::uint64_t cvn, bool applied) {
  ZENORState_t s;
  s.ZENOR_VN = core_->installedVersion();
  s.CVN = cvn != 0 ? cvn : core_->ourCVN();
  s.InConfig = core_->isInConfig() || sInCluster.load();
  s.state_VN = gState_VN;
  s.activeZENOR_VN = core_->activeVersion();
  // The digest names the content of the version the value announces: it
  // goes only with a version the store is at (or the applied change makes).
  std::uint64_t stored = 0;
  std::uint64_t digest = 0;
  const bool atVersion = applied ? core_->getAppliedCVN(&stored) : core_->getCVN(&stored);
  if (s.CVN != 0 && atVersion && stored == s.CVN && core_->getConfigDigest(&digest, applied))
    setStateDigest(&s, digest);
  return s;
}

std::vector<std::uint8_t> ZENORPeer::bldState(std::uint64_t cvn, bool applied) {
  return encodeState(ownState(cvn, applied));
}

std::optional<std::uint64_t> ZENORPeer::ownDigestAt(std::uint64_t own) {
  std::uint64_t stored = 0;
  std::uint64_t digest = 0;
  if (own == 0 || !core_->getCVN(&stored) || stored != own || !core_->getConfigDigest(&digest, false))
    return std::nullopt;
  return digest;
}

bool ZENORPeer::otherContent(const ZENORState_t& s, std::uint64_t own,
                             const std::optional<std::uint64_t>& ownDigest) {
  if (s.CVN != own || own == 0 || !ownDigest) return false;
  const auto theirs = stateDigest(s);
  return theirs && *theirs != *ownDigest;
}

std::vector<std::uint8_t> ZENORPeer::requestMarkedState() {
  // The approval makes the proposed value the group's: it keeps what the
  // group's value says (in configuration, its version) and only adds the
  // mark. A bare value would take the group out of configuration with
  // version 0, and a node that joins after it would never enter it.
  ZENORState_t s = sHaveCState ? sCState : ownState(0);
  s.reserve[0] |= kStateCarriesRequest;
  return encodeState(s);
}

void ZENORPeer::sendMsg(std::unique_ptr<Message> msg) {
  auto p = std::make_unique<Proposal>(MESSAGE_PROTOCOL, N_PHASE);
  p->setMsg(std::move(msg));
  proposeProtocol(std::move(p));
}

bool ZENORPeer::forwardRequest(const std::vector<std::uint8_t>& payload, void* peer) {
  auto* self = static_cast<ZENORPeer*>(peer);
  if (self == nullptr || self->provider_ == nullptr || !self->core_->isJoined()) return false;
  self->sendMsg(self->newMessage(SENDREQ_MSGID, payload));
  return true;
}

void ZENORPeer::Join() {
  if (core_->isJoined()) return;
  sInCluster.store(false);
  core_->postStatus();
  std::uint64_t cvn = 0;
  if (!core_->getCVN(&cvn)) return;
  core_->setOurCVN(cvn);
  proposeProtocol(std::make_unique<Proposal>(JOIN_PROTOCOL));
}

void ZENORPeer::Leave(std::uint32_t code) {
  if (!core_->isJoined()) return;
  sInCluster.store(false);
  core_->setJoined(false);
  core_->setMaster(false);
  core_->setMasterNode(0);
  core_->postStatus();
  auto p = std::make_unique<Proposal>(LEAVE_PROTOCOL, ONE_PHASE);
  p->setLeaveCode(code);
  proposeProtocol(std::move(p));
}

void ZENORPeer::sendState(std::uint64_t cvn) {
  if (cvn != 0) {
    core_->setOurCVN(cvn);
    core_->postStatus();
  }
  auto p = std::make_unique<Proposal>(STATE_PROTOCOL, ONE_PHASE);
  p->setState(bldState(0));
  proposeProtocol(std::move(p));
}

void ZENORPeer::disconnect() {
  core_->setMaster(false);
  core_->setJoined(false);
  core_->setDisconnect();
  if (provider_ != nullptr) provider_->goodbyeGroup();
}

// ---- the phase ----

bool ZENORPeer::senderAccepted(std::uint32_t sender, bool joinProtocol) {
  if (provider_->findCurrMembers(sender)) return true;
  if (!joinProtocol) return false;
  std::vector<MEMBER_INFO> changing;
  provider_->getChgMembers(&changing);
  return std::any_of(changing.begin(), changing.end(), [&](const MEMBER_INFO& m) { return m.id == sender; });
}

bool ZENORPeer::getPhaseInfo(Proposal* p, bool joinProtocol) {
  sVote = provider_->getVote();
  sProtocol = provider_->getProtocol();
  sRefused = false;
  const std::uint32_t me = core_->myNodeNum();
  for (const moxa_gscl_V1::GSProviderData& d : provider_->getMsgs()) {
    if (d.providerId == me) continue;  // this node's own segment
    if (!senderAccepted(d.providerId, joinProtocol)) {
      sRefused = true;
      continue;
    }
    Message* m = p->getMsg();
    // Another node's data: this node's own message is not sent on.
    if (m != nullptr && m->getType()) {
      p->setMsg(nullptr);
      m = nullptr;
    }
    // A message already taken (and handled) makes room for the next one.
    if (m != nullptr && m->complete()) {
      p->setMsg(nullptr);
      m = nullptr;
    }
    if (m == nullptr) {
      p->setMsg(std::make_unique<Message>());
      m = p->getMsg();
    }
    const int rc = m->peerMsg(d.data.data(), d.data.size());
    if (rc != PEERMSG_TAKEN) {
      trace("segment refused %d from %d", rc, static_cast<int>(d.providerId));
      sRefused = true;
      continue;
    }
    if (m->getHdr() != nullptr && m->getHdr()->getSenderID() != d.providerId) {
      // A segment must say who sent it.
      p->setMsg(nullptr);
      sRefused = true;
      continue;
    }
    if (m->sawOtherOrder()) core_->setMixedEndianness();
    if (m->complete() && m->getMsgID() == UPDERROR_MSGID) {
      // Several members may report an error in one phase: each is marked.
      sRCVDError = true;
      core_->setSynchError(d.providerId, true);
      p->setMsg(nullptr);
    }
  }
  std::uint8_t buf[kZENORStateLen];
  bool swapped = false;
  const int clen = provider_->getCState(buf, sizeof buf);
  auto cs = decodeState(buf, static_cast<std::size_t>(clen), &swapped);
  if (swapped) core_->setMixedEndianness();
  sHaveCState = cs.has_value();
  sCState = cs.value_or(ZENORState_t{});
  sCCVN = sHaveCState ? sCState.CVN : 0;
  if (sHaveCState && sCState.InConfig && core_->isJoined() && !core_->isInConfig()) {
    core_->createCmdThread();
    core_->setInConfig(true);
    core_->postStatus();
  }
  const int plen = provider_->getPState(buf, sizeof buf);
  auto ps = decodeState(buf, static_cast<std::size_t>(plen), &swapped);
  if (swapped) core_->setMixedEndianness();
  sHavePState = ps.has_value();
  sPState = ps.value_or(ZENORState_t{});
  sPCVN = sHavePState ? sPState.CVN : 0;
  if (sVote == VOTE_NULL) {
    sSendConfig = sRcvConfig = sReqConfig = sSynchConfig = sFailedSynch = false;
    sRCVDcfgMsg = sSendComplete = sSentError = sRCVDError = sSendReq = false;
    sSendIVN = sSendTimeSynch = sSendMigrationReq = false;
    sProposedAVN = 0;
    sConfig.reset();
  } else if (isFinal(sVote) && sHavePState) {
    sSendReq = (sPState.reserve[0] & kStateCarriesRequest) != 0;
  }
  p->clearState();
  p->setProtocol(VOTE_PROTOCOL);
  return !sRefused;
}

void ZENORPeer::voteAndPropose(std::unique_ptr<Proposal> p, int vote) {
  if (vote == VOTE_CONTINUE && p->incAndTestMoreThanNRounds(kMaxContinueRounds)) {
    peerFatal(0, __LINE__, __FILE__, "too many rounds of one protocol");
    return;
  }
  p->setProtocol(VOTE_PROTOCOL);
  p->setVote(vote);
  proposeProtocol(std::move(p));
}

void ZENORPeer::attachHeaderOnly(Proposal* p, std::uint32_t msgId) { p->setMsg(newMessage(msgId, {})); }

void ZENORPeer::attachConfig(Proposal* p, bool masterText) {
  std::vector<std::uint8_t> config;
  if (!core_->getConfig(&config)) {
    peerFatal(4, __LINE__, __FILE__, masterText ? kMasterNoConfig : kNoConfig);
    return;
  }
  p->setMsg(newMessage(SENDCONFIG_MSGID, config));
}

// ---- joining ----

void ZENORPeer::testCVN(Proposal* p) {
  const std::uint64_t own = core_->ourCVN();
  std::uint64_t cur = sCCVN;
  std::uint64_t prop = sPCVN;
  const int members = provider_->getMemberCt();
  const int joining = provider_->getChangeCt();
  const int others = members - joining;
  const bool master = core_->isMaster();
  bool decided = false, attach = false, needed = false;

  if (cur != 0 && !core_->isInConfig() && !master && core_->installedVersion() > core_->activeVersion() &&
      core_->activeVersion() < kActiveVersionNoCompare) {
    cur = 0;
    prop = 0;
    if (!core_->isInConfig()) {
      core_->createCmdThread();
      core_->setInConfig(true);
    }
  }
  sHighCVN = std::max({sHighCVN, cur, prop});
  // Equal versions need not name equal content: two sides of a split may
  // each have committed a change at the same version. A value at this
  // node's version whose digest differs counts as another configuration.
  const std::optional<std::uint64_t> ownDigest = ownDigestAt(own);
  const bool curOther = sHaveCState && cur != 0 && otherContent(sCState, own, ownDigest);
  const bool propOther = sHavePState && prop != 0 && otherContent(sPState, own, ownDigest);
  if (curOther || propOther)
    trace("configuration version %d holds other content here than in the group (%d)", static_cast<int>(own),
          curOther ? 1 : 2);
  const bool cInConfig = sHaveCState && sCState.InConfig;
  const bool pInConfig = sHavePState && sPState.InConfig;
  if (!cInConfig && !pInConfig) {
    if (master && (core_->isInConfig() || sInCluster.load())) {
      if (sHighCVN == own && !curOther && !propOther) {
        decided = true;
      } else {
        sSendConfig = sSynchConfig = true;
        attach = needed = true;
      }
    } else if (prop == 0 && sVote == VOTE_NULL) {
      if (cur == own && !curOther) {
        decided = true;
      } else if (cur == 0) {
        attach = true;
        // The first member forms the group.
        if (others <= 0 && joining == 1) decided = true;
      } else if (cur > own || curOther) {
        // A newer configuration, or the group's other content at this
        // version: the group's is taken.
        sRcvConfig = true;
        if (joining == 1) {
          sReqConfig = true;
          needed = true;
        }
      } else {
        attach = true;
        sSendConfig = true;
        if (joining == 1) needed = true;
      }
    } else if (prop == 0) {
      if (sSendConfig) needed = true;
      if (!sSendConfig && !sRcvConfig) decided = true;
    } else if (prop != own || propOther) {
      if (prop < own) {
        sSendConfig = true;
        attach = true;
      } else {
        sRcvConfig = true;
      }
    } else if (!sSendConfig && !sRcvConfig) {
      decided = true;
    }
  } else if (!core_->isJoined()) {
    // A joiner of a group in configuration takes the group's unless both
    // name the same content.
    if (cur == own && !curOther) {
      decided = true;
    } else {
      sRcvConfig = sReqConfig = true;
      needed = true;
      if (own > cur) sSynchConfig = true;
    }
  } else if (master) {
    if (sHighCVN != own || curOther || propOther) {
      sSendConfig = true;
      needed = true;
    } else {
      decided = true;
    }
  } else {
    decided = true;
  }

  if (needed && p->getMsg() == nullptr) {
    if (sReqConfig) attachHeaderOnly(p, REQCONFIG_MSGID);
    if (sSynchConfig && master) attachHeaderOnly(p, SYNCHCONFIG_MSGID);
    if (sSendConfig) attachConfig(p, false);
  }
  if (attach) p->setState(bldState(0));
  sDecided = decided;
}

int ZENORPeer::processMsg(Proposal* p) {
  Message* m = p->getMsg();
  sDecided = false;
  if (m == nullptr || m->getType() || m->getHdr() == nullptr || m->getMsgID() == INVALID_MSGID) {
    p->setMsg(nullptr);
    if (core_->isMaster()) {
      sDecided = true;
      return 1;
    }
    return 0;
  }
  const std::uint64_t own = core_->ourCVN();
  switch (m->getMsgID()) {
    case SYNCHCONFIG_MSGID:
      if (!core_->isJoined() && own > sCCVN) sRcvConfig = sSynchConfig = true;
      if (core_->isMaster() && sHighCVN != own) p->setState(bldState(0));
      [[fallthrough]];
    case REQCONFIG_MSGID:
      p->setMsg(nullptr);
      if (core_->isMaster()) {
        attachConfig(p, true);
        sSendConfig = true;
      }
      break;
    case SENDCONFIG_MSGID:
    case SENDDELTAS_MSGID:
      if (m->complete()) {
        sSendComplete = true;
        if (!sRCVDcfgMsg) {
          sRCVDcfgMsg = true;
          sSendConfig = false;
        }
      }
      break;
    case UPDERROR_MSGID:
      sRCVDError = true;
      core_->setSynchError(m->getSenderID(), true);
      p->setMsg(nullptr);
      break;
    case SENDREQ_MSGID:
      if (m->complete()) sSendComplete = true;
      sSendReq = true;
      break;
    case MIGRATE_MSGID:
    case SENDIVN_MSGID:
      break;
    case TIME_SYNCH_MSGID:
      if (m->complete())
        core_->setItsTime(decodeTimeStamp(m->getData(), static_cast<std::size_t>(m->getLen())));
      break;
    default:
      attachHeaderOnly(p, INVALID_MSGID);
      break;
  }
  // After a failed synchronisation of its own, a node tells the others once.
  if (sFailedSynch && !sSentError && p->getMsg() == nullptr) {
    attachHeaderOnly(p, UPDERROR_MSGID);
    sSentError = true;
  }
  return 1;
}

void ZENORPeer::JoinCallback(std::unique_ptr<Proposal> p, int /*protocol*/) {
  if (p == nullptr) p = std::make_unique<Proposal>();
  const bool wasJoined = core_->isJoined();
  const bool segmentsOk = getPhaseInfo(p.get(), true);
  Message* m = p->getMsg();
  const bool haveData = m != nullptr && !m->getType();
  if (sVote == VOTE_NULL) {
    sHighCVN = core_->ourCVN();
    core_->setJoining(true);
    sDecided = false;
    // The master's start-up waits for the join to end.
    if (core_->isMaster() && !sHeldStartupTimer) {
      core_->holdStartupTimer(true);
      sHeldStartupTimer = true;
    }
    // A joiner takes the group's active version, or ends when it cannot
    // run it.
    if (!wasJoined) {
      std::string detail;
      if (const int tmpl = core_->verifyJoinVersion(sHaveCState, sCState.activeZENOR_VN, &detail)) {
        core_->logTemplateText(tmpl, detail);
        peerExitNoRestart(__LINE__, __FILE__, detail.c_str());
        return voteAndPropose(std::move(p), VOTE_REJECT);
      }
    }
    // A member committing a change alone holds joins off: the joiner would
    // take the configuration of before the change and then miss it.
    if (wasJoined && core_->joinsHeld()) {
      trace("node %d refuses a join while its local commit holds joins off (%d)",
            static_cast<int>(core_->myNodeNum()), 0);
      return voteAndPropose(std::move(p), VOTE_REJECT);
    }
    testCVN(p.get());
    return voteAndPropose(std::move(p), !segmentsOk ? VOTE_REJECT : sDecided ? VOTE_APPROVE : VOTE_CONTINUE);
  }
  if (sVote == VOTE_CONTINUE) {
    // A node whose synchronisation failed told the others; now it rejects.
    if (!segmentsOk || sFailedSynch) return voteAndPropose(std::move(p), VOTE_REJECT);
    int vote = VOTE_CONTINUE;
    if (haveData) {
      if (processMsg(p.get()) == 0) return voteAndPropose(std::move(p), VOTE_REJECT);
    } else if (!sRCVDcfgMsg && !sRCVDError) {
      sDecided = false;
      testCVN(p.get());
      if (sDecided) vote = VOTE_APPROVE;
    }
    Message* now = p->getMsg();
    const bool incoming = now != nullptr && !now->getType();
    if (sSendComplete && !sRCVDError && incoming) {
      const bool configMsg = now->getMsgID() == SENDCONFIG_MSGID || now->getMsgID() == SENDDELTAS_MSGID;
      // A configuration newer than this node's (or one it asked for) is
      // taken; the same one is only voted on.
      const bool receive =
          configMsg && (sRcvConfig || sReqConfig || sPCVN > core_->ourCVN() || !core_->isJoined());
      if (!receive) {
        vote = VOTE_APPROVE;
      } else {
        sRcvConfig = true;
        sConfig = p->takeMsg();
        const std::vector<std::uint8_t> data(sConfig->getData(), sConfig->getData() + sConfig->getLen());
        if (core_->applyUpd(sConfig->getMsgID(), data, VOTE_NULL, true) == VOTE_REJECT) {
          sFailedSynch = true;
          attachHeaderOnly(p.get(), UPDERROR_MSGID);
          sSentError = true;
          vote = VOTE_CONTINUE;
        } else {
          vote = VOTE_APPROVE;
        }
      }
    } else if (sRCVDError && !haveData) {
      vote = VOTE_APPROVE;
    }
    Message* out = p->getMsg();
    if (out != nullptr && out->getType() && out->getMsgID() == SENDCONFIG_MSGID) {
      // The sender goes on until its last segment went.
      vote = out->isMore() == 0 && out->getHdr()->getSegment() >= 2 ? VOTE_APPROVE : VOTE_CONTINUE;
    }
    return voteAndPropose(std::move(p), vote);
  }

  // The final phase.
  core_->setJoining(false);
  if (sRcvConfig && sConfig != nullptr) {
    const std::vector<std::uint8_t> data(sConfig->getData(), sConfig->getData() + sConfig->getLen());
    core_->applyUpd(sConfig->getMsgID(), data, sVote, true);
  }
  sConfig.reset();
  p.reset();
  if (sHeldStartupTimer) {
    core_->holdStartupTimer(false);
    sHeldStartupTimer = false;
  }
  if (sVote == VOTE_APPROVE) {
    if (!wasJoined) {
      gJoinRetryCnt.store(0);
      core_->setJoined(true);
      core_->logTemplate(kTmplJoinedGroup, core_->myNodeNum(), provider_->getGrpLdr());
    }
    if (sHaveCState) core_->setOurCVN(sCCVN);
    core_->postStatus();
    const bool joinedInConfig = sHaveCState && sCState.InConfig && !core_->isMaster();
    if (joinedInConfig) {
      core_->initRccp();
      core_->setInConfig(true);
    }
    processMembership(wasJoined, JOIN_PROTOCOL);
    // A member that joined a group in configuration serves commands now:
    // no later state value tells it (the master is in configuration
    // already), and without its command thread the resources whose handles
    // name this node could not be reached.
    if (joinedInConfig && !core_->isMaster()) core_->createCmdThread();
    // Where members build their objects from the commits, a new member
    // enters the cluster as a peer.
    if (!wasJoined && !core_->isMaster() && (core_->opFlagsInRegistry() & kOpFlagMembersBuildObjects) != 0)
      core_->queueEnterClusterPeer();
    return;
  }
  if (sFailedSynch) {
    if (core_->isJoined()) disconnect();
    peerFatal(4, __LINE__, __FILE__, "configuration synchronisation failed");
    return;
  }
  if (!wasJoined) {
    if (gJoinRetryCnt.load() > kJoinRetryLimit - 1) {
      core_->logTemplate(kTmplJoinRetries, static_cast<std::uint32_t>(kJoinRetryLimit), 0);
      peerFatal(11, __LINE__, __FILE__, "join retries exhausted");
      return;
    }
    gJoinRetryCnt.fetch_add(1);
    core_->queueJoin(kJoinRetryDelaySeconds);
  }
}

// ---- leaving, state, errors ----

void ZENORPeer::LeaveCallback(std::unique_ptr<Proposal> p, int protocol) {
  if (p == nullptr) p = std::make_unique<Proposal>();
  const bool wasJoined = core_->isJoined();
  getPhaseInfo(p.get(), false);
  if (!isFinal(sVote)) return voteAndPropose(std::move(p), VOTE_APPROVE);
  p.reset();
  processMembership(wasJoined, protocol);
}

void ZENORPeer::StateCallback(std::unique_ptr<Proposal> p, int /*protocol*/) {
  if (p == nullptr) p = std::make_unique<Proposal>();
  getPhaseInfo(p.get(), false);
  p.reset();
  if (sVote != VOTE_APPROVE) return;
  if (sHavePState && sPState.InConfig && !core_->isMaster()) {
    const std::uint32_t avn = sPState.activeZENOR_VN;
    if (avn != 0) {
      if (!core_->isCompatible(avn)) {
        const std::string detail =
            "IVN (" + core_->installedVersionText() + "), AVN (" + ZENORMigration::versionText(avn) + ")";
        core_->logTemplateText(kTmplIncompatibleVersion, detail);
        peerExitNoRestart(__LINE__, __FILE__, detail.c_str());
        return;
      }
      core_->setActiveVersion(avn);
      const bool mixed = avn != core_->installedVersion();
      gMixVersions.store(mixed);
      core_->setMixVersions(mixed);
    }
    core_->initRccp();
    core_->createCmdThread();
  }
  if (!core_->isInConfig()) {
    core_->createCmdThread();
    core_->setInConfig(true);
  }
  if (sHavePState && sPState.CVN != 0) core_->setOurCVN(sPState.CVN);
  core_->postStatus();
  if (core_->isMaster() && sHavePState && sPState.InConfig) core_->masterInConfig();
}

void ZENORPeer::ErrorCallback(std::unique_ptr<Proposal>, bool error, int protocol) {
  trace("error callback protocol %d error %d", protocol, error ? 1 : 0);
}

void ZENORPeer::ExpelCallback(std::unique_ptr<Proposal>, int protocol) {
  trace("expel callback %d %d", protocol, 0);
}

// ---- messages ----

void ZENORPeer::finishRequest(bool approved) {
  if (sConfig == nullptr) return;
  RequestPayload req;
  const bool ok = decodeRequestPayload(sConfig->getData(), static_cast<std::size_t>(sConfig->getLen()),
                                       senderLittle(sConfig.get()), &req);
  sConfig.reset();
  if (!ok || !validForwardedRequest(req)) return;
  const bool master = core_->isMaster();
  if (approved) {
    core_->applyRequest(req, master);
  } else if (master) {
    // The sender waits for its request: it learns of the refusal from the
    // marked action.
    req.action = kRejectedRequestAction;
    req.rejected = true;
    core_->applyRequest(req, true);
  }
}

void ZENORPeer::MsgCallback(std::unique_ptr<Proposal> p, int protocol) {
  if (p == nullptr) p = std::make_unique<Proposal>();
  const bool segmentsOk = getPhaseInfo(p.get(), false);
  if (protocol != MESSAGE_PROTOCOL) {
    if (!isFinal(sVote)) return voteAndPropose(std::move(p), VOTE_REJECT);
    return;
  }
  Message* m = p->getMsg();
  if (isFinal(sVote)) {
    const bool approved = sVote == VOTE_APPROVE;
    // The sender keeps its own request message for the final phase.
    if (sSendReq && sConfig == nullptr && m != nullptr && m->getType() && m->getMsgID() == SENDREQ_MSGID)
      sConfig = p->takeMsg();
    if (sSendMigrationReq) {
      core_->migrationDecided(approved, sProposedAVN, core_->isMaster());
    } else if (sSendReq) {
      finishRequest(approved);
    } else if (sConfig != nullptr) {
      const std::vector<std::uint8_t> data(sConfig->getData(), sConfig->getData() + sConfig->getLen());
      core_->applyUpd(sConfig->getMsgID(), data, sVote, sSynchConfig);
      sConfig.reset();
    }
    if (approved && sPCVN != 0) {
      core_->setOurCVN(sPCVN);
      core_->postStatus();
    }
    // A master whose own configuration was replaced restarts, to rebuild
    // its objects from it.
    if (approved && sSynchConfig && core_->isMaster())
      peerFatal(0, __LINE__, __FILE__, "the master synchronised its configuration");
    return;
  }
  if (!segmentsOk) return voteAndPropose(std::move(p), VOTE_REJECT);
  // A member whose application failed has reported it (its own error
  // message is what it holds now) and rejects in the next phase.
  if (sFailedSynch) return voteAndPropose(std::move(p), VOTE_REJECT);
  if (m != nullptr && m->getType()) {
    // This node's own message: on until its last segment went.
    if (m->isMore() > 0) return voteAndPropose(std::move(p), VOTE_CONTINUE);
    if (m->getMsgID() == MIGRATE_MSGID) {
      // The master votes on its own proposal like every member.
      sSendMigrationReq = true;
      if (!proposedVersionOf(m, &sProposedAVN)) return voteAndPropose(std::move(p), VOTE_REJECT);
      return voteAndPropose(std::move(p), core_->migrationVote(sProposedAVN));
    }
    if (m->getMsgID() == SENDDELTAS_MSGID) {
      // The sender applies its own changes like every member and commits
      // or aborts them with the final vote; its state value carries the
      // version the change makes.
      sConfig = p->takeMsg();
      const std::vector<std::uint8_t> bytes(sConfig->getData(), sConfig->getData() + sConfig->getLen());
      if (core_->applyUpd(SENDDELTAS_MSGID, bytes, VOTE_NULL, false) == VOTE_REJECT)
        return voteAndPropose(std::move(p), VOTE_REJECT);
      std::uint64_t applied = 0;
      if (core_->getAppliedCVN(&applied) && applied != 0) p->setState(bldState(applied, true));
      return voteAndPropose(std::move(p), VOTE_APPROVE);
    }
    if (m->getMsgID() == SENDREQ_MSGID) p->setState(requestMarkedState());
    return voteAndPropose(std::move(p), VOTE_APPROVE);
  }
  if (m == nullptr) {
    // No data: after an error report, reject after a failed
    // synchronisation of its own, else approve.
    if (sRCVDError) return voteAndPropose(std::move(p), sFailedSynch ? VOTE_REJECT : VOTE_APPROVE);
    return voteAndPropose(std::move(p), VOTE_APPROVE);
  }
  if (!m->complete()) return voteAndPropose(std::move(p), VOTE_CONTINUE);
  const auto* data = m->getData();
  const auto len = static_cast<std::size_t>(m->getLen());
  switch (m->getMsgID()) {
    case SENDIVN_MSGID: {
      auto ivn = decodeIvn(data, len, m->sawOtherOrder());
      if (!ivn) return voteAndPropose(std::move(p), VOTE_REJECT);
      core_->setNodeIVN(ivn->nodeNum, ivn->installedVersion);
      sSendIVN = true;
      return voteAndPropose(std::move(p), VOTE_APPROVE);
    }
    case TIME_SYNCH_MSGID:
      core_->setItsTime(decodeTimeStamp(data, len));
      sSendTimeSynch = true;
      return voteAndPropose(std::move(p), VOTE_APPROVE);
    case MIGRATE_MSGID:
      sSendMigrationReq = true;
      if (!proposedVersionOf(m, &sProposedAVN)) return voteAndPropose(std::move(p), VOTE_REJECT);
      return voteAndPropose(std::move(p), core_->migrationVote(sProposedAVN));
    case SENDREQ_MSGID: {
      RequestPayload req;
      if (!decodeRequestPayload(data, len, senderLittle(m), &req) || !validForwardedRequest(req))
        return voteAndPropose(std::move(p), VOTE_REJECT);
      sSendReq = true;
      sConfig = p->takeMsg();
      return voteAndPropose(std::move(p), VOTE_APPROVE);
    }
    case SENDCONFIG_MSGID:
    case SENDDELTAS_MSGID:
    case REPLACECONFIG_MSGID: {
      sConfig = p->takeMsg();
      const std::vector<std::uint8_t> bytes(sConfig->getData(), sConfig->getData() + sConfig->getLen());
      if (core_->applyUpd(sConfig->getMsgID(), bytes, VOTE_NULL, false) == VOTE_REJECT) {
        sFailedSynch = true;
        attachHeaderOnly(p.get(), UPDERROR_MSGID);
        sSentError = true;
        return voteAndPropose(std::move(p), VOTE_CONTINUE);
      }
      return voteAndPropose(std::move(p), VOTE_APPROVE);
    }
    default:
      if (processMsg(p.get()) == 0) return voteAndPropose(std::move(p), VOTE_REJECT);
      return voteAndPropose(std::move(p), sDecided ? VOTE_APPROVE : VOTE_CONTINUE);
  }
}

// ---- membership ----

void ZENORPeer::processMembership(bool wasJoined, int protocol) {
  const std::uint32_t me = core_->myNodeNum();
  std::vector<CBRegister> members;
  std::vector<MEMBER_INFO> changing;
  const int memberCt = provider_->getCurrMembers(&members);
  provider_->getChgMembers(&changing);
  const bool join = protocol == JOIN_PROTOCOL;
  if (join)
    for (const CBRegister& r : members)
      if (r.id != me) core_->setProvider(r.id, true);
  const bool wasMaster = core_->isMaster();
  // A leave or expel that names this node puts it out of the group: it
  // hears no later change, so it must not go on as a joined member (and
  // must be able to join again, which takes the whole configuration).
  const bool removed = !join && std::any_of(changing.begin(), changing.end(),
                                            [&](const MEMBER_INFO& c) { return c.id == me; });
  if (removed && core_->isJoined()) {
    sInCluster.store(false);
    core_->setJoined(false);
    core_->setInConfig(false);
  }
  for (const MEMBER_INFO& c : changing) {
    if (join) {
      core_->setProvider(c.id, true);
      if (c.id != me) {
        if (wasMaster) core_->queueSendAllRequests();
        core_->logTemplate(kTmplMemberJoined, c.id, 0);
      }
      core_->setSynchError(c.id, false);
    } else {
      core_->setProvider(c.id, false);
      core_->setLeaveCode(c.id, c.leaveCode, static_cast<std::uint32_t>(c.reason));
      core_->logTemplate(kTmplMemberLeft, c.id, 0);
    }
  }
  const std::uint32_t leader = provider_->getGrpLdr();
  const std::uint32_t oldMaster = core_->masterNodeNum();
  const bool master = leader == me && core_->isJoined();
  core_->setMaster(master);
  // Recorded before it is announced: whoever reads the log line and then the
  // status sees the master the line names.
  core_->setMasterNode(leader);
  if (!join) {
    if (master && !wasMaster)
      core_->logTemplate(kTmplNowMaster, me, 0);
    else if (!master && leader != oldMaster && oldMaster != 0)
      core_->logTemplate(kTmplNewMaster, leader, 0);
  }
  const bool becameMaster = master && !wasMaster;
  if (master && !core_->inSession() && memberCt > 1) {
    core_->queueLeave(NO_Tarn_SESSION, 5);
    core_->queueJoin(5);
  } else if (becameMaster && core_->isUnsuitableAsMaster() && memberCt > 1) {
    core_->queueLeave(UNSUITABLE_AS_MASTER, 1);
    core_->queueJoin(1);
  }
  // Below start-up quorum after a leave the master's start-up waits anew.
  if (master && !join && core_->startupQuorumCt() > memberCt) core_->cancelStartupTimer();
  const bool inConfigQuorum = core_->quorumCt() <= memberCt;
  core_->setInConfigQuorum(inConfigQuorum);
  core_->postStatus();
  if (master) core_->setClusterQuorumBit(inConfigQuorum);
  core_->membershipChanged(becameMaster, join);
  (void)wasJoined;
}
