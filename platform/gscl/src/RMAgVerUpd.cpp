#include "moxa_rmf/RMAgVerUpd.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSProvider.h"
#include "moxa_rmf/RMTree.h"
#include "qn/bytes.h"
#include "qn/clock.h"
#include "qn/mutex.h"

namespace moxa_rmf2v {

using namespace moxa_gscl_V1;

namespace {

// A piece of a buffer carried in one provider message:
// {u8 'A', u8 kind, u32 total, u32 offset, u64 version} (big-endian), data.
enum PieceKind : std::uint8_t {
  kChange = 1,  // a change buffer (getUpdates)
  kConfig = 2,  // the whole configuration (bldChanges), for a joiner
  kHello = 3,  // a joiner's committed version; data: the u64 digest of its contents (none from older joiners)
  kClaim = 4,  // an update starts: the proposer sends its change in phase 1
  kWant = 5,   // the leader in a join: the joiner's configuration is newer, send it
};
constexpr std::size_t kPieceHeader = 18;
constexpr std::size_t kPieceData = static_cast<std::size_t>(kGSMaxMessageSize) - kPieceHeader;
constexpr std::uint32_t kMaxTransfer = 256u * 1024 * 1024;
constexpr auto kRejoinPause = std::chrono::seconds(1);

struct Piece {
  std::uint8_t kind = 0;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::uint64_t version = 0;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

std::vector<std::uint8_t> encodePiece(std::uint8_t kind, std::uint32_t total, std::uint32_t offset,
                                      std::uint64_t version, const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> b;
  b.reserve(kPieceHeader + length);
  qn::bytes::ByteVecWriter w(b);  // big-endian
  w.u8('A');
  w.u8(kind);
  w.u32(total);
  w.u32(offset);
  w.u64(version);
  if (length) w.raw(data, length);
  return b;
}

bool decodePiece(const std::vector<std::uint8_t>& b, Piece* p) {
  if (b.size() < kPieceHeader || b[0] != 'A') return false;
  p->kind = b[1];
  p->total = qn::bytes::loadBe32(&b[2]);
  p->offset = qn::bytes::loadBe32(&b[6]);
  p->version = qn::bytes::loadBe64(&b[10]);
  p->data = b.data() + kPieceHeader;
  p->length = b.size() - kPieceHeader;
  if (p->kind < kChange || p->kind > kWant || p->total > kMaxTransfer) return false;
  if (p->offset > p->total || p->length > p->total - p->offset) return false;
  return true;
}

// Lends the caller's tree to the local updater and passes the commit
// call-backs on.
class HostRelay : public moxa_rmf::RMVerUpdHost {
 public:
  HostRelay(moxa_rmf::RMVerUpdHost* host, moxa_rmf::RMTree* tree) : host_(host), tree_(tree) {}
  moxa_rmf::RMTree* verUpdTree(const char*) override { return tree_; }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h,
                            const rm_attribute_value* v, std::uint32_t n) override {
    host_->newResourceCommitted(o, h, v, n);
  }
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h,
                            const rm_attribute_value* v, std::uint32_t n) override {
    host_->chgResourceCommitted(o, h, v, n);
  }
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h) override {
    host_->delResourceCommitted(o, h);
  }
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject& o, const rm_attribute_value* v,
                         std::uint32_t n) override {
    host_->chgClassCommitted(o, v, n);
  }

 private:
  moxa_rmf::RMVerUpdHost* host_;
  moxa_rmf::RMTree* tree_;
};

class Mounted {
 public:
  explicit Mounted(moxa_rmf::RMTree* t) : t_(t) { t_->mountTree(); }
  ~Mounted() { t_->unmountTree(); }

 private:
  moxa_rmf::RMTree* t_;
};

}  // namespace

struct RMAgVerUpd::Impl : public GSProvider {
  Impl(GSController* c, const std::string& group, moxa_rmf::RMVerUpdHost* host, const char* cluster)
      : GSProvider(c, group.c_str(), 1, group.c_str()), groupName(group) {
    tree = host ? host->verUpdTree(cluster) : nullptr;
    if (!tree) throw moxa_rmf::RMRegistryError(moxa_rmf::RM_REG_BAD_ARGUMENT, "no registry tree");
    relay = std::make_unique<HostRelay>(host, tree);
  }

  // Call-backs (dispatch threads, one at a time).
  void nPhaseCb(const GSNotification& n) override;
  void approvedCb(const GSNotification& n) override;
  void rejectedCb(const GSNotification& n) override;
  void delayedErrorCb(const GSNotification& n) override;
  void announcementCb(const GSNotification& n) override;
  void mergeCb(const GSNotification& n) override;

  // This member is no member any more (see the header): `why` answers a
  // change it was sending.
  void lostGroup(const char* why);
  void rejoinLoop();
  void stopRejoin();
  void tellMembership();

  bool transferKindSeen(const GSNotification&) {
    qn::MutexLock lk(m);
    return transferKind != 0;
  }
  // The vote of this member once a transfer is complete (apply it).
  int applyTransfer(std::string* why);
  void ended(const GSNotification& n, bool approved);
  void sendNextPiece(bool ofConfig);
  // Proposes this member's join unless one is under way or it is ready;
  // group services' answer to the proposal (HA_GS_OK when none was made).
  int beginJoin();
  // How a joiner's hello compares with this member's configuration.
  enum class Joiner { Same, Older, Newer };
  Joiner compareHello(const Piece& hello) {
    const std::uint64_t mine = upd->getCommittedVersion();
    if (hello.version > mine) return Joiner::Newer;
    if (hello.version < mine) return Joiner::Older;
    if (hello.length != 8) return Joiner::Same;
    Mounted mt(tree);
    return qn::bytes::loadBe64(hello.data) != upd->getCommittedDigest() ? Joiner::Older : Joiner::Same;
  }
  // Builds this store's whole configuration to send in protocol `protocol`;
  // false when it cannot be built. Called with `m` held.
  bool buildConfig(std::uint64_t protocol) QN_REQUIRES(m) {
    void* whole = nullptr;
    std::uint32_t len = 0;
    try {
      Mounted mt(tree);
      upd->bldChanges(&whole, &len);
      config.bytes.assign(static_cast<std::uint8_t*>(whole), static_cast<std::uint8_t*>(whole) + len);
      std::free(whole);
      config.kind = kConfig;
      config.sent = 0;
      config.protocol = protocol;
      return true;
    } catch (const std::exception&) {
      std::free(whole);
      return false;
    }
  }
  std::uint32_t quorum() const { return numNodes / 2 + 1; }
  std::string noQuorum(std::size_t members) const {
    return "no quorum: " + std::to_string(members) + " of the domain's " + std::to_string(numNodes) +
           " nodes are members of the group \"" + groupName + "\"; a change needs " +
           std::to_string(quorum());
  }

  const std::string groupName;
  std::uint32_t numNodes = 0;
  moxa_rmf::RMTree* tree = nullptr;
  std::unique_ptr<HostRelay> relay;
  std::unique_ptr<RMVerUpd> upd;

  qn::Mutex m;
  std::condition_variable cv;
  ApplyCheck check QN_GUARDED_BY(m);
  bool ready QN_GUARDED_BY(m) = false;
  bool joining QN_GUARDED_BY(m) = false;
  bool broken QN_GUARDED_BY(m) = false;  // a commit failed here: the store may differ
  // The group was lost: join again.
  bool rejoin QN_GUARDED_BY(m) = false;
  bool stopping QN_GUARDED_BY(m) = false;
  std::condition_variable rejoinCv;
  std::thread rejoinThread;
  MembershipListener listener QN_GUARDED_BY(m);
  std::vector<std::uint32_t> members QN_GUARDED_BY(m);

  // The transfer of the running protocol.
  std::uint64_t transferProtocol QN_GUARDED_BY(m) = 0;
  std::uint8_t transferKind QN_GUARDED_BY(m) = 0;
  std::uint32_t transferTotal QN_GUARDED_BY(m) = 0;
  std::vector<std::uint8_t> transfer QN_GUARDED_BY(m);
  bool transferBad QN_GUARDED_BY(m) = false;
  // The running join's configuration comes from the joiner (it is newer).
  bool joinerSends QN_GUARDED_BY(m) = false;
  bool applied QN_GUARDED_BY(m) = false;
  std::uint32_t joiner QN_GUARDED_BY(m) = 0;

  // What this member sends: its own change, and (as leader) the whole
  // configuration for a joiner; each with how much went out.
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    std::uint8_t kind = 0;
    std::size_t sent = 0;
    std::uint64_t protocol = 0;
    bool pending() const { return !bytes.empty() && sent < bytes.size(); }
    void clear() {
      bytes.clear();
      sent = 0;
      protocol = 0;
    }
  };
  Outgoing change QN_GUARDED_BY(m);
  // sendUpdates proposed an update and waits for its first phase: only
  // then, with the group held by it, is the change taken from the local
  // updater, so its base is the version every member holds.
  bool claimPending QN_GUARDED_BY(m) = false;
  Outgoing config QN_GUARDED_BY(m);

  // The end of this member's own update protocol.
  enum class Own { None, Waiting, Committed, Refused, Collided };
  Own own QN_GUARDED_BY(m) = Own::None;
  std::string ownWhy QN_GUARDED_BY(m);
  // This member's own update was refused for want of quorum.
  bool ownNoQuorum QN_GUARDED_BY(m) = false;
  std::uint64_t ends QN_GUARDED_BY(m) = 0;  // protocols seen ending
};

int RMAgVerUpd::Impl::applyTransfer(std::string* why) {
  // Called with the transfer complete; the lock is not held (apply may run
  // the host's code and take time).
  std::vector<std::uint8_t> buf;
  ApplyCheck chk;
  {
    qn::MutexLock lk(m);
    buf = transfer;
    chk = check;
  }
  try {
    Mounted mt(tree);
    upd->applyUpdates(buf.data(), static_cast<std::uint32_t>(buf.size()));
  } catch (const std::exception& e) {
    *why = e.what();
    return HA_GS_VOTE_REJECT;
  }
  bool ok = true;
  try {
    if (chk) ok = chk(buf.data(), static_cast<std::uint32_t>(buf.size()));
    if (!ok) *why = "the change was refused";
  } catch (const std::exception& e) {
    ok = false;
    *why = e.what();
  } catch (...) {
    ok = false;
    *why = "the change was refused";
  }
  if (!ok) {
    upd->abortUpdates();
    return HA_GS_VOTE_REJECT;
  }
  qn::MutexLock lk(m);
  applied = true;
  return HA_GS_VOTE_APPROVE;
}

void RMAgVerUpd::Impl::sendNextPiece(bool ofConfig) {
  std::vector<std::uint8_t> piece;
  {
    qn::MutexLock lk(m);
    Outgoing& o = ofConfig ? config : change;
    std::size_t n = std::min(kPieceData, o.bytes.size() - o.sent);
    piece = encodePiece(o.kind, static_cast<std::uint32_t>(o.bytes.size()),
                        static_cast<std::uint32_t>(o.sent), 0, o.bytes.data() + o.sent, n);
    o.sent += n;
  }
  vote(HA_GS_VOTE_CONTINUE, HA_GS_NULL_VOTE, nullptr, 0, piece.data(), piece.size());
}

void RMAgVerUpd::Impl::nPhaseCb(const GSNotification& n) {
  const std::uint32_t self = getProviderId();
  const bool isJoin = n.requestType == HA_GS_JOIN;
  const bool isUpdate = n.requestType == HA_GS_PROVIDER_MESSAGE;
  // Every member decides alike from the member list the update runs with.
  if (isUpdate && n.phase == 1 && n.members.size() < quorum()) {
    const std::string why = noQuorum(n.members.size());
    {
      qn::MutexLock lk(m);
      members = n.members;
      if (n.proposer == self && claimPending && change.protocol == 0) {
        // The staged change stays with the updater; sendUpdates drops it.
        claimPending = false;
        change.protocol = n.protocol;
        ownNoQuorum = true;
      }
    }
    std::vector<std::uint8_t> r(why.begin(), why.end());
    if (r.size() > static_cast<std::size_t>(kGSMaxMessageSize)) r.resize(kGSMaxMessageSize);
    vote(HA_GS_VOTE_REJECT, HA_GS_NULL_VOTE, nullptr, 0, r.data(), r.size());
    return;
  }
  bool complete = false, bad = false, iSend = false;
  bool joinerIsSelf = false, needConfig = false, sameVersion = true, sendConfig = false;
  bool takeChange = false, wantJoiner = false, fromJoiner = false;
  {
    qn::MutexLock lk(m);
    members = n.members;
    if (n.proposer == self && isUpdate && claimPending && change.protocol == 0) {
      claimPending = false;
      change.protocol = n.protocol;
      takeChange = true;
    }
    if (n.phase == 1 || transferProtocol != n.protocol) {
      transferProtocol = n.protocol;
      transferKind = 0;
      transferTotal = 0;
      transfer.clear();
      transferBad = false;
      applied = false;
      joinerSends = false;
      joiner = isJoin ? n.proposer : 0;
    }
    for (const auto& d : n.messages) {
      Piece p;
      if (!decodePiece(d.data, &p)) {
        transferBad = true;
        continue;
      }
      if (p.kind == kClaim) continue;
      if (p.kind == kHello) {
        // The joiner's committed version and the digest of its contents
        // (both sides of a partition may have reached one version with
        // different changes): the newer configuration goes to the others.
        if (!isJoin) continue;
        const Joiner j = n.proposer == self ? Joiner::Same : compareHello(p);
        if (n.leader() == self && n.proposer != self) {
          if (j == Joiner::Older) {
            if (buildConfig(n.protocol))
              needConfig = true;
            else
              transferBad = true;
          }
          wantJoiner = j == Joiner::Newer;
        }
        sameVersion = j == Joiner::Same;
        continue;
      }
      if (p.kind == kWant) {
        if (!isJoin || d.providerId != n.leader() || n.phase != 2) {
          transferBad = true;
          continue;
        }
        joinerSends = true;
        if (n.proposer == self) {
          if (buildConfig(n.protocol))
            needConfig = true;
          else
            transferBad = true;
        }
        continue;
      }
      const std::uint32_t sender = isJoin ? (joinerSends ? n.proposer : n.leader()) : n.proposer;
      if (d.providerId != sender || (transferKind && (p.kind != transferKind || p.total != transferTotal)) ||
          p.offset != transfer.size()) {
        transferBad = true;
        continue;
      }
      transferKind = p.kind;
      transferTotal = p.total;
      transfer.insert(transfer.end(), p.data, p.data + p.length);
    }
    bad = transferBad;
    complete = transferKind && transfer.size() == transferTotal;
    joinerIsSelf = isJoin && n.proposer == self;
    fromJoiner = joinerSends;
    sendConfig = isJoin && config.protocol == n.protocol && config.pending();
    iSend = !isJoin && change.protocol == n.protocol && change.pending();
  }
  if (bad) {
    vote(HA_GS_VOTE_REJECT, HA_GS_NULL_VOTE);
    return;
  }
  if (takeChange) {
    const void* buf = nullptr;
    std::uint32_t len = 0;
    try {
      upd->getUpdates(&buf, &len);
    } catch (const std::exception&) {
      buf = nullptr;
    }
    {
      qn::MutexLock lk(m);
      if (buf && len) {
        change.bytes.assign(static_cast<const std::uint8_t*>(buf),
                            static_cast<const std::uint8_t*>(buf) + len);
        change.kind = kChange;
        change.sent = 0;
      }
      iSend = change.pending();
    }
    if (!iSend) {
      // Nothing staged after all: the update ends at once.
      vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
      return;
    }
  }
  if (iSend || sendConfig || needConfig) {
    sendNextPiece(!iSend);
    return;
  }
  if (wantJoiner) {
    // The joiner learns from this piece, in the next phase, that it sends.
    const auto want = encodePiece(kWant, 0, 0, 0, nullptr, 0);
    vote(HA_GS_VOTE_CONTINUE, HA_GS_NULL_VOTE, nullptr, 0, want.data(), want.size());
    return;
  }
  if (isJoin) {
    const bool alone = n.leader() == self && joinerIsSelf;
    if (n.phase == 1) {
      // Every member but the joiner holds the group's version, so all of
      // them know whether a configuration travels.
      if (alone)
        vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
      else if (joinerIsSelf || !sameVersion)
        vote(HA_GS_VOTE_CONTINUE, HA_GS_NULL_VOTE);
      else
        vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
      return;
    }
    // The joiner takes the leader's configuration, or every other member
    // takes the joiner's.
    const bool takes = fromJoiner ? !joinerIsSelf : joinerIsSelf;
    if (takes && complete) {
      std::string why;
      vote(applyTransfer(&why), HA_GS_NULL_VOTE);
      return;
    }
    vote(complete || !transferKindSeen(n) ? HA_GS_VOTE_APPROVE : HA_GS_VOTE_CONTINUE, HA_GS_NULL_VOTE);
    return;
  }
  if (!isUpdate) {
    vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
    return;
  }
  if (!complete) {
    // A later phase that brought nothing: the proposer had nothing to send.
    vote(n.phase >= 2 && !transferKindSeen(n) ? HA_GS_VOTE_APPROVE : HA_GS_VOTE_CONTINUE, HA_GS_NULL_VOTE);
    return;
  }
  std::string why;
  int v = applyTransfer(&why);
  if (v == HA_GS_VOTE_REJECT) {
    // The reason travels with the vote, so the proposer can tell it.
    std::vector<std::uint8_t> r(why.begin(), why.end());
    if (r.size() > static_cast<std::size_t>(kGSMaxMessageSize)) r.resize(kGSMaxMessageSize);
    vote(HA_GS_VOTE_REJECT, HA_GS_NULL_VOTE, nullptr, 0, r.data(), r.size());
    return;
  }
  vote(v, HA_GS_NULL_VOTE);
}

void RMAgVerUpd::Impl::approvedCb(const GSNotification& n) { ended(n, true); }
void RMAgVerUpd::Impl::rejectedCb(const GSNotification& n) { ended(n, false); }

void RMAgVerUpd::Impl::ended(const GSNotification& n, bool approved) {
  const std::uint32_t self = getProviderId();
  bool wasApplied = false;
  {
    qn::MutexLock lk(m);
    wasApplied = applied && transferProtocol == n.protocol;
    applied = false;
  }
  if (wasApplied) {
    try {
      Mounted mt(tree);
      if (approved)
        upd->commitUpdates();
      else
        upd->abortUpdates();
    } catch (const std::exception&) {
      upd->abortUpdates();
      qn::MutexLock lk(m);
      broken = true;
    }
  }
  {
    qn::MutexLock lk(m);
    // An approved leave or expel is told while the members it removes are
    // still listed (so that they hear it): they are members no more.
    members = n.members;
    if (approved && (n.requestType == HA_GS_LEAVE || n.requestType == HA_GS_EXPEL))
      for (const auto& c : n.changing)
        members.erase(std::remove(members.begin(), members.end(), c.providerId), members.end());
    if (n.requestType == HA_GS_JOIN && n.proposer == self) {
      joining = false;
      ready = approved && !broken;
      if (ready) rejoin = false;
    }
    bool mineUpdate = n.proposer == self && change.protocol == n.protocol;
    if (mineUpdate && own == Own::Waiting) {
      own = approved ? Own::Committed : Own::Refused;
      ownWhy.clear();
      for (const auto& d : n.messages) ownWhy.assign(d.data.begin(), d.data.end());
      if (!approved && ownWhy.empty()) ownWhy = "the group refused the change";
    }
    if (change.protocol == n.protocol) change.clear();
    if (config.protocol == n.protocol) config.clear();
    transferProtocol = 0;
    transfer.clear();
    transferKind = 0;
    bool stillMember = false;
    for (auto id : members)
      if (id == self) stillMember = true;
    if (!stillMember) ready = false;
    ++ends;
  }
  cv.notify_all();
  tellMembership();
}

void RMAgVerUpd::Impl::tellMembership() {
  MembershipListener l;
  {
    qn::MutexLock lk(m);
    l = listener;
  }
  if (l) l();
}

void RMAgVerUpd::Impl::announcementCb(const GSNotification& n) {
  if (n.summary & HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY) lostGroup("group services were lost");
}

void RMAgVerUpd::Impl::mergeCb(const GSNotification&) {
  lostGroup("the group merged into the group of the other side of a partition");
}

void RMAgVerUpd::Impl::lostGroup(const char* why) {
  bool abort = false;
  {
    qn::MutexLock lk(m);
    abort = applied;
    applied = false;
    ready = false;
    joining = false;
    rejoin = true;
    members.clear();
    if (own == Own::Waiting) {
      own = Own::Refused;
      ownWhy = why;
    }
    change.clear();
    config.clear();
    transferProtocol = 0;
    transfer.clear();
    transferKind = 0;
    ++ends;
  }
  if (abort) {
    try {
      upd->abortUpdates();
    } catch (const std::exception&) {
    }
  }
  cv.notify_all();
  rejoinCv.notify_all();
  tellMembership();
}

void RMAgVerUpd::Impl::rejoinLoop() {
  for (;;) {
    {
      qn::MutexLock lk(m);
      lk.wait(rejoinCv, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return stopping || rejoin; });
      if (stopping) return;
    }
    // Refused while group services are away; tried again after the pause.
    beginJoin();
    qn::MutexLock lk(m);
    lk.waitUntil(rejoinCv, qn::clock().now() + kRejoinPause,
                 [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return stopping || ready; });
  }
}

void RMAgVerUpd::Impl::stopRejoin() {
  {
    qn::MutexLock lk(m);
    stopping = true;
  }
  rejoinCv.notify_all();
  if (rejoinThread.joinable()) rejoinThread.join();
}

int RMAgVerUpd::Impl::beginJoin() {
  {
    qn::MutexLock lk(m);
    if (ready || broken || joining) return HA_GS_OK;
    joining = true;
  }
  std::uint8_t digest[8];
  {
    Mounted mt(tree);
    qn::bytes::storeBe64(digest, upd->getCommittedDigest());
  }
  const std::uint64_t version = upd->getCommittedVersion();
  auto hello = encodePiece(kHello, sizeof digest, 0, version, digest, sizeof digest);
  const int rc = joinGroup(nullptr, 0, hello.data(), hello.size());
  if (rc != HA_GS_OK) {
    qn::MutexLock lk(m);
    joining = false;
  }
  return rc;
}

void RMAgVerUpd::Impl::delayedErrorCb(const GSNotification& n) {
  {
    qn::MutexLock lk(m);
    if (n.requestType == HA_GS_JOIN) joining = false;
    if (n.requestType == HA_GS_PROVIDER_MESSAGE && own == Own::Waiting) {
      own = n.errorCode == HA_GS_COLLIDE ? Own::Collided : Own::Refused;
      ownWhy = moxa_gscl::gscl_rc_name(n.errorCode);
    }
    ++ends;
  }
  cv.notify_all();
}

// ------------------------------------------------------------------ public

RMAgVerUpd::RMAgVerUpd(const moxa_rmf::RMVerUpdObject* objects, std::uint32_t count,
                       moxa_rmf::RMVerUpdHost* host, const char* clusterName, GSController* controller,
                       const char* className, std::uint32_t numNodes, const char* suffix) {
  std::string group = std::string(className ? className : "") + (suffix ? suffix : "");
  impl_ = std::make_unique<Impl>(controller, group, host, clusterName);
  impl_->numNodes = numNodes;
  {
    Mounted mt(impl_->tree);
    impl_->upd = std::make_unique<RMVerUpd>(objects, count, impl_->relay.get(), clusterName, nullptr);
  }
  GSGroupAttributes a;
  a.groupName = group;
  impl_->setGroupAttributes(a);
  // A join that collides with another protocol, at once or in a later
  // answer, is proposed again by the next readiness call; only a join
  // group services refuse outright fails the constructor.
  const int rc = impl_->beginJoin();
  if (rc != HA_GS_OK && rc != HA_GS_COLLIDE) {
    // No destructor runs for a constructor that throws: the provider
    // leaves here, so that no call-back can reach the parts about to go.
    impl_->goodbyeGroup();
    throw std::runtime_error("group services refused to join " + group + ": " + moxa_gscl::gscl_rc_name(rc));
  }
  impl_->rejoinThread = std::thread([impl = impl_.get()] { impl->rejoinLoop(); });
}

RMAgVerUpd::~RMAgVerUpd() {
  impl_->stopRejoin();
  impl_->goodbyeGroup();
}

void RMAgVerUpd::setMembershipListener(MembershipListener listener) {
  qn::MutexLock lk(impl_->m);
  impl_->listener = std::move(listener);
}

void RMAgVerUpd::addResource(std::uint32_t t, const qn_resource_handle* h, const rm_attribute_value* v,
                             std::uint32_t n) {
  impl_->upd->addResource(t, h, v, n);
}
void RMAgVerUpd::chgResource(std::uint32_t t, const qn_resource_handle* h, const rm_attribute_value* v,
                             std::uint32_t n) {
  impl_->upd->chgResource(t, h, v, n);
}
void RMAgVerUpd::delResource(std::uint32_t t, const qn_resource_handle* h) { impl_->upd->delResource(t, h); }
void RMAgVerUpd::chgClass(std::uint32_t t, const rm_attribute_value* v, std::uint32_t n) {
  impl_->upd->chgClass(t, v, n);
}
void RMAgVerUpd::clearUpdates() { impl_->upd->clearUpdates(); }

int RMAgVerUpd::sendUpdates(std::string* why) {
  Impl& I = *impl_;
  {
    qn::MutexLock lk(I.m);
    if (!I.ready) return RM_AGU_NOT_READY;
    if (I.members.size() < I.quorum()) {
      // Said at once; the group checks it again when the update runs.
      if (why) *why = I.noQuorum(I.members.size());
      I.upd->clearUpdates();
      return RM_AGU_NO_QUORUM;
    }
  }
  int result = RM_AGU_FAILED;
  const auto claim = encodePiece(kClaim, 0, 0, 0, nullptr, 0);
  for (;;) {
    std::uint64_t endsBefore = 0;
    {
      qn::MutexLock lk(I.m);
      I.change.clear();
      I.claimPending = true;
      I.ownNoQuorum = false;
      I.own = Impl::Own::Waiting;
      endsBefore = I.ends;
    }
    int rc = I.send_message(claim.data(), claim.size(), HA_GS_N_PHASE, 0);
    if (rc == HA_GS_COLLIDE) {
      qn::MutexLock lk(I.m);
      I.own = Impl::Own::None;
      I.claimPending = false;
      // Wait for the running protocol to end, then try again.
      while (I.ends == endsBefore && I.protocolRunning()) lk.wait(I.cv);
      continue;
    }
    if (rc != HA_GS_OK) {
      qn::MutexLock lk(I.m);
      I.own = Impl::Own::None;
      I.claimPending = false;
      if (why) *why = moxa_gscl::gscl_rc_name(rc);
      return RM_AGU_FAILED;
    }
    qn::MutexLock lk(I.m);
    while (I.own == Impl::Own::Waiting) lk.wait(I.cv);
    if (I.own == Impl::Own::Collided) {
      I.own = Impl::Own::None;
      I.claimPending = false;
      continue;
    }
    result = I.own == Impl::Own::Committed ? RM_AGU_OK : I.ownNoQuorum ? RM_AGU_NO_QUORUM : RM_AGU_REFUSED;
    if (why) *why = I.ownWhy;
    I.own = Impl::Own::None;
    I.claimPending = false;
    break;
  }
  I.upd->clearUpdates();
  return result;
}

void RMAgVerUpd::setApplyCheck(ApplyCheck check) {
  qn::MutexLock lk(impl_->m);
  impl_->check = std::move(check);
}

int RMAgVerUpd::readiness(int waitSeconds) {
  Impl& I = *impl_;
  const auto deadline = qn::clock().now() + std::chrono::seconds(waitSeconds < 0 ? 0 : waitSeconds);
  for (;;) {
    {
      qn::MutexLock lk(I.m);
      if (I.ready) return static_cast<int>(I.members.size());
      if (I.broken) return -2;
    }
    const int rc = I.beginJoin();
    if (rc != HA_GS_OK && rc != HA_GS_COLLIDE) return -1;
    if (waitSeconds < 0) return -1;
    qn::MutexLock lk(I.m);
    while (!I.ready && lk.waitUntil(I.cv, deadline) != std::cv_status::timeout) {
    }
    if (I.ready) return static_cast<int>(I.members.size());
    if (qn::clock().now() >= deadline) return -1;
  }
}

std::int64_t RMAgVerUpd::getLeaderNodeNumber() const {
  qn::MutexLock lk(impl_->m);
  return impl_->members.empty() ? -1 : static_cast<std::int64_t>(impl_->members.front());
}

bool RMAgVerUpd::isMember(std::uint32_t nodeNumber) const {
  qn::MutexLock lk(impl_->m);
  for (auto id : impl_->members)
    if (id == nodeNumber) return true;
  return false;
}

std::vector<std::uint32_t> RMAgVerUpd::getMembers() const {
  qn::MutexLock lk(impl_->m);
  return impl_->members;
}

std::uint32_t RMAgVerUpd::getNumNodes() const { return impl_->numNodes; }
std::uint32_t RMAgVerUpd::getQuorum() const { return impl_->quorum(); }
bool RMAgVerUpd::hasQuorum() const {
  qn::MutexLock lk(impl_->m);
  return impl_->ready && impl_->members.size() >= impl_->quorum();
}
const std::string& RMAgVerUpd::getGroupName() const { return impl_->groupName; }
RMVerUpd& RMAgVerUpd::local() { return *impl_->upd; }

void RMAgVerUpd::leave() {
  Impl& I = *impl_;
  for (;;) {
    std::uint64_t endsBefore = 0;
    {
      qn::MutexLock lk(I.m);
      if (!I.isJoined()) return;
      endsBefore = I.ends;
    }
    int rc = I.leaveGroup(0, HA_GS_1_PHASE, 0);
    qn::MutexLock lk(I.m);
    if (rc != HA_GS_OK && rc != HA_GS_COLLIDE) return;
    while (I.ends == endsBefore) lk.wait(I.cv);
  }
}

}  // namespace moxa_rmf2v
