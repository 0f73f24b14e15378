// Three (or more) daemons' update controllers in one process, each with
// its own registry, joined into one peer group on the in-process bus: the
// peer protocol carries the controllers' messages and votes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/peer/GSGroup.h"
#include "morvane/peer/ZENORPeer.h"
#include "morvane/update/CodeMigration.h"
#include "morvane/update/PeerUpdHost.h"
#include "peer_harness.h"
#include "update_harness.h"

namespace updtest {

// The core object as the peer protocol sees it, with the stored
// configuration in the member's update controller.
class UpdPeerCore : public PeerCore {
 public:
  UpdPeerCore(std::uint32_t node, peertest::Signal* s) : node_(node), signal_(s) {}
  // Must be called before the member joins: getCVN, getConfig and applyUpd use ctl_ without a null
  // check. The migration object, by contrast, may stay unset.
  void setController(UpdController* c) { ctl_ = c; }
  void setMigration(CodeMigration* m) { migration_.store(m); }

  std::uint32_t myNodeNum() override { return node_; }
  // Installed and active version are the same fixed value and setActiveVersion is ignored, so each
  // member made from this class reports the same level.
  std::uint32_t installedVersion() override { return 0x03020203; }
  std::uint32_t activeVersion() override { return 0x03020203; }
  void setActiveVersion(std::uint32_t) override {}
  bool isJoined() override { return joined_.load(); }
  void setJoined(bool v) override { flag(joined_, v); }
  bool isMaster() override { return master_.load(); }
  void setMaster(bool v) override { flag(master_, v); }
  bool isInConfig() override { return inConfig_.load(); }
  void setInConfig(bool v) override { flag(inConfig_, v); }
  bool isUnsuitableAsMaster() override { return false; }
  bool inSession() override { return true; }
  void setDisconnect() override {}
  std::uint64_t ourCVN() override { return ourCvn_.load(); }
  // The value is stored before the signal is raised, so a waiter that wakes and checks its
  // condition again finds the new version.
  void setOurCVN(std::uint64_t c) override {
    ourCvn_.store(c);
    signal_->notify();
  }
  int quorumCt() override { return 1; }
  void setInConfigQuorum(bool) override {}
  void setMasterNode(std::uint32_t n) override {
    masterNode_.store(n);
    signal_->notify();
  }
  std::uint32_t masterNodeNum() override { return masterNode_.load(); }
  void setItsTime(const std::string&) override {}
  void setMixedEndianness() override {}
  void postStatus() override {}
  void setClusterQuorumBit(bool) override {}
  void membershipChanged(bool, bool) override { signal_->notify(); }
  void createCmdThread() override {}
  void initRccp() override {}
  void setProvider(std::uint32_t, bool) override {}
  void setJoining(bool) override {}
  void setLeaveCode(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void setSynchError(std::uint32_t, bool) override {}
  void setNodeIVN(std::uint32_t, std::uint32_t) override {}
  // The controller answers 1 when it could give a version. The flag chooses between the committed
  // version (false) and the applied one (true).
  bool getCVN(std::uint64_t* c) override { return ctl_->getCVN(c, false) == 1; }
  bool getAppliedCVN(std::uint64_t* c) override { return ctl_->getCVN(c, true) == 1; }
  bool getConfig(std::vector<std::uint8_t>* c) override { return ctl_->getConfig(c); }
  // The refusal comes before the controller is called, so a rejecting member stages nothing. It
  // covers only the votes still open, UPD_VOTE_NULL and UPD_VOTE_CONTINUE; a decided outcome still
  // reaches the controller, which has to finish its side of the update.
  int applyUpd(std::uint32_t msgId, const std::vector<std::uint8_t>& data, int vote, bool save) override {
    // A peer that refuses every change it is given.
    if (rejectApply.load() && (vote == UPD_VOTE_NULL || vote == UPD_VOTE_CONTINUE)) return UPD_VOTE_REJECT;
    const int answer =
        ctl_->applyUpd(msgId, data.data(), static_cast<std::uint32_t>(data.size()), vote, nullptr, save);
    signal_->notify();
    return answer;
  }
  // Without a migration object the member votes to reject, so a test that wants a migration
  // approved has to call setMigration first.
  int migrationVote(std::uint32_t proposed) override {
    CodeMigration* m = migration_.load();
    return m != nullptr ? m->voteOnMigration(proposed) : UPD_VOTE_REJECT;
  }
  void migrationDecided(bool approved, std::uint32_t proposed, bool onMaster) override {
    if (CodeMigration* m = migration_.load()) m->migrationDecided(approved, proposed, onMaster);
    signal_->notify();
  }
  bool applyRequest(const RequestPayload&, bool) override { return false; }
  void queueJoin(int) override {}
  void queueLeave(std::uint32_t, int) override {}
  void queueSendAllRequests() override {}
  void logTemplate(int index, std::uint32_t a, std::uint32_t) override {
    {
      // The lock ends before the signal is raised, so a waiter whose condition calls logged() does
      // not find m_ held by the thread that woke it.
      std::lock_guard<std::mutex> lk(m_);
      templates_.push_back({index, a});
    }
    signal_->notify();
  }
  // Matches the template index and its first argument; logTemplate drops the second, so entries
  // differing only there look alike.
  bool logged(int index, std::uint32_t a) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& t : templates_)
      if (t.first == index && t.second == a) return true;
    return false;
  }
  std::atomic<bool> rejectApply{false};

 private:
  void flag(std::atomic<bool>& f, bool v) {
    f.store(v);
    signal_->notify();
  }
  const std::uint32_t node_;
  peertest::Signal* signal_;
  UpdController* ctl_ = nullptr;
  std::atomic<CodeMigration*> migration_{nullptr};
  std::atomic<bool> joined_{false}, master_{false}, inConfig_{false};
  std::atomic<std::uint64_t> ourCvn_{0};
  std::atomic<std::uint32_t> masterNode_{0};
  std::mutex m_;
  std::vector<std::pair<int, std::uint32_t>> templates_;
};

// Hands the protocol's callbacks on, except that a hanging member never
// votes in a message protocol (its final callback still comes).
class HangingCallbacks : public PeerCallbacks {
 public:
  explicit HangingCallbacks(ZENORPeer* peer) : peer_(peer) {}
  // Set after construction because the provider itself is built with a pointer to these callbacks.
  // MsgCallback needs it, so it must be set before the member joins.
  void setProvider(GroupProvider* p) { provider_ = p; }
  void JoinCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->JoinCallback(std::move(p), protocol);
  }
  void LeaveCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->LeaveCallback(std::move(p), protocol);
  }
  void MsgCallback(std::unique_ptr<Proposal> p, int protocol) override {
    // The vote is read before the proposal is handed on, while it still tells the phase this
    // callback belongs to. With hang set, UPD_VOTE_CONTINUE is swallowed and the member stays
    // silent, while UPD_VOTE_APPROVE or UPD_VOTE_REJECT passes through so the protocol can end
    // here too.
    const int so = provider_->getVote();
    if (hang.load() && so != UPD_VOTE_APPROVE && so != UPD_VOTE_REJECT) {
      ++swallowed;
      return;
    }
    peer_->MsgCallback(std::move(p), protocol);
    ++answered;
  }
  void StateCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->StateCallback(std::move(p), protocol);
  }
  void ErrorCallback(std::unique_ptr<Proposal> p, bool error, int protocol) override {
    peer_->ErrorCallback(std::move(p), error, protocol);
  }
  void ExpelCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->ExpelCallback(std::move(p), protocol);
  }
  std::atomic<bool> hang{false};
  // Lets a test wait until the member has really withheld a vote before it moves the clock on.
  std::atomic<int> swallowed{0};
  // Message-protocol callbacks handed on and returned: the member's vote,
  // if it owed one, is on the bus.
  std::atomic<int> answered{0};

 private:
  ZENORPeer* peer_;
  GroupProvider* provider_ = nullptr;
};

// The time limit keeps its default, which tests rely on when they advance the clock by
// Attr{}.timeLimit plus one second.
inline Attr attrOf(std::uint32_t node) {
  Attr a;
  a.instanceNumber = node;
  a.providerId = node;
  return a;
}

// One daemon: registry, update controller, peer protocol and provider.
struct Member {
  // hooks() runs here before ctl, logMutex and logs are constructed. That works because its
  // lambdas only capture this, or a copy of base; none may be called until the constructor is
  // done.
  Member(const GroupConfig& cfg, const std::string& dbFile, const std::string& base, peertest::Signal* s,
         const moxa_rmf::RMVerUpdObject* objects = kObjects)
      : reg(dbFile, objects),
        core(cfg.nodeNumber, s),
        peer(&core),
        callbacks(&peer),
        group(cfg),
        provider(std::make_unique<ZENORProvider>(&group.controller(), attrOf(cfg.nodeNumber), &callbacks)),
        host(&peer, provider.get(), hooks(base)),
        ctl(&reg.upd(), &reg.tree(), &host) {
    peer.setProvider(provider.get());
    callbacks.setProvider(provider.get());
    core.setController(&ctl);
  }
  ~Member() {
    // The member leaves the group and its provider is destroyed while host and ctl, which its
    // callbacks can lead to, still exist. Left to reverse declaration order, those two would go
    // first.
    provider->goodbyeGroup();
    group.Quit();
    provider.reset();
  }
  PeerUpdHost::Hooks hooks(const std::string& base) {
    PeerUpdHost::Hooks h;
    h.isMaster = [this] { return core.isMaster(); };
    h.schedule = [this](WorkBlock* w) { runner.schedule(w); };
    // Captures base by value, since the parameter is a reference that may be gone when the hook
    // runs.
    h.savedConfigBase = [base] { return base; };
    h.log = [this](const std::string& cause) {
      std::lock_guard<std::mutex> lk(logMutex);
      logs.push_back(cause);
    };
    return h;
  }
  // The command contract for one new row on this member.
  int commandAdd(std::uint32_t n, long* stamp = nullptr) {
    // The row is staged only once the controller grants ownership; any other answer is returned as
    // it is and the stamp stays untouched. CMDComplete follows endUpdate even when the update
    // failed, because it frees the slot for queued updates. The caller gets endUpdate's result,
    // and the object is deleted on every path.
    UpdObj* u = ctl.newUpdObj(COMMAND_UPD);
    int rc = ctl.bgnUpdate(u);
    if (rc == UPD_OWNED_RC) {
      if (stamp != nullptr) *stamp = u->getStamp();
      stageAdd(reg.upd(), n);
      rc = ctl.endUpdate(u);
      ctl.CMDComplete(u);
    }
    ctl.deleteUpdObj(u);
    return rc;
  }

  // Declaration order matters: each part below takes pointers to earlier ones, provider to group
  // and callbacks, host to provider, ctl to host.
  Registry reg;
  WorkRunner runner;
  UpdPeerCore core;
  ZENORPeer peer;
  HangingCallbacks callbacks;
  GSGroup group;
  std::unique_ptr<ZENORProvider> provider;
  PeerUpdHost host;
  UpdController ctl;
  std::mutex logMutex;
  std::vector<std::string> logs;
};

class GroupFixture : public peertest::PeerFixture {
 protected:
  ~GroupFixture() override { members_.clear(); }
  Member& add(std::uint32_t node) {
    // Node 2, for example, gets n2.db and oldConfig2, so members share the directory and the
    // signal but no file.
    members_.push_back(std::make_unique<Member>(config(node), dir_.file("n" + std::to_string(node) + ".db"),
                                                dir_.file("oldConfig" + std::to_string(node)), &signal_,
                                                objects_));
    return *members_.back();
  }
  Member& m(std::size_t i) { return *members_.at(i); }
  // Expects every member with a lower index to be in the group already: for i = 2 it waits until
  // members 0, 1 and 2 each count three members, have no protocol running and know a master. A
  // failed assertion returns only from this function, not from the calling test.
  void joinAndWait(std::size_t i) {
    m(i).peer.Join();
    ASSERT_TRUE(signal_.waitFor([&] { return m(i).core.isJoined(); })) << "member " << i;
    for (std::size_t j = 0; j <= i; ++j)
      ASSERT_TRUE(signal_.waitFor([&] {
        return m(j).provider->getMemberCt() == static_cast<int>(i + 1) && m(j).provider->inProgress() == 0 &&
               m(j).core.masterNodeNum() != 0;
      }));
  }
  // Every member's provider and controller have nothing left to do.
  bool allIdle() {
    // Members are polled one after another, and a final callback may still be running when this
    // turns true, so tests that compare commits wait for those as well.
    for (auto& x : members_)
      if (x->provider->inProgress() != 0 || x->provider->queued() != 0 || !x->ctl.idle() || !x->runner.idle())
        return false;
    return true;
  }

  TempDir dir_;
  // The classes each member's registry keeps (set before add).
  const moxa_rmf::RMVerUpdObject* objects_ = kObjects;
  // Indexed in order of add, not by node number: m(0) is usually node 1. Held by pointer so that a
  // Member keeps its address as the vector grows, since its parts point at each other.
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace updtest
