/*
 * Runs the peer protocol of several daemons in one process and checks what each of them does to
 * its core object. A test adds daemons, joins them oldest first, then sends messages, state values
 * or leaves through a ZENORPeer; the group's votes come back on dispatch threads and end in calls
 * that FakeCore records. The test thread waits on the shared Signal until the recorded state fits.
 * To show that something did not happen, tests mostly wait first until the providers have no
 * protocol in progress. Fatal exits are collected in Exits, so a daemon that gives up leaves a
 * code instead of ending the process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/peer/ZENORPeer.h"
#include "peer_harness.h"
#include "qn_test/case_print.h"

namespace {

using namespace moxa_gscl_V1;
using peertest::Exits;

// One daemon's core object, node objects and registry, as the protocol
// sees them.
class FakeCore : public PeerCore {
 public:
  FakeCore(std::uint32_t node, std::uint64_t cvn, peertest::Signal* s) : node_(node), cvn_(cvn), signal_(s) {
    // The first byte is the node and the second the low byte of the version, so two nodes at the
    // same version still differ in content: nodes 1 and 2 at version 3 start with 01 03 and 02 03.
    // The digest cases rely on this.
    config_ = {static_cast<std::uint8_t>(node), static_cast<std::uint8_t>(cvn), 0xc0, 0xf1, 0x90};
  }
  std::uint32_t myNodeNum() override { return node_; }
  std::uint32_t installedVersion() override { return 0x03020203; }
  std::uint32_t activeVersion() override { return 0x03020203; }
  void setActiveVersion(std::uint32_t) override {}
  bool isJoined() override { return get(joined_); }
  void setJoined(bool v) override { set(joined_, v); }
  bool isMaster() override { return get(master_); }
  void setMaster(bool v) override { set(master_, v); }
  bool isInConfig() override { return get(inConfig_); }
  void setInConfig(bool v) override { set(inConfig_, v); }
  bool isUnsuitableAsMaster() override { return false; }
  bool inSession() override { return true; }
  void setDisconnect() override {}
  std::uint64_t ourCVN() override {
    std::lock_guard<std::mutex> lk(m_);
    return ourCvn_;
  }
  void setOurCVN(std::uint64_t c) override {
    std::lock_guard<std::mutex> lk(m_);
    ourCvn_ = c;
  }
  int quorumCt() override { return 2; }
  void setInConfigQuorum(bool v) override { set(inConfigQuorum_, v); }
  // Like the other setters that do not call notify(), this one is noticed by a waiting test only
  // at the next look of waitFor, which comes about every 2 ms.
  void setMasterNode(std::uint32_t n) override {
    std::lock_guard<std::mutex> lk(m_);
    masterNode_ = n;
  }
  std::uint32_t masterNodeNum() override {
    std::lock_guard<std::mutex> lk(m_);
    return masterNode_;
  }
  void setItsTime(const std::string& t) override {
    std::lock_guard<std::mutex> lk(m_);
    time_ = t;
  }
  void setMixedEndianness() override {}
  void postStatus() override {}
  void setClusterQuorumBit(bool v) override {
    std::lock_guard<std::mutex> lk(m_);
    quorumBit_ = v ? 1 : 0;
  }
  void membershipChanged(bool, bool) override {}
  void createCmdThread() override {
    ++cmdThreads;
    signal_->notify();
  }
  void initRccp() override {}
  void setProvider(std::uint32_t n, bool v) override {
    std::lock_guard<std::mutex> lk(m_);
    providers_[n] = v;
  }
  void setJoining(bool) override {}
  void setLeaveCode(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void setSynchError(std::uint32_t, bool) override {}
  void setNodeIVN(std::uint32_t, std::uint32_t) override {}
  // The stored version stays what the constructor was given, even after a configuration was
  // applied. What the protocol settles on is kept apart in ourCvn_, and that is what the tests
  // compare.
  bool getCVN(std::uint64_t* c) override {
    *c = cvn_;
    return true;
  }
  bool getConfig(std::vector<std::uint8_t>* c) override {
    std::lock_guard<std::mutex> lk(m_);
    *c = config_;
    return true;
  }
  // The digest of the fake configuration, once the test says the store has
  // digests.
  bool getConfigDigest(std::uint64_t* d, bool) override {
    // False tells the protocol that this store has no digest, so equal versions cannot be told
    // apart by content. The tests switch digests on before the first join.
    if (!digests.load()) return false;
    std::lock_guard<std::mutex> lk(m_);
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Each byte is mixed into the running value in order, so equal configurations give equal
    // digests on every node, whatever node computes them.
    for (std::uint8_t b : config_) h = (h ^ b) * 0x100000001b3ull;
    *d = h;
    return true;
  }
  void setConfig(std::vector<std::uint8_t> c) {
    std::lock_guard<std::mutex> lk(m_);
    config_ = std::move(c);
  }
  int applyUpd(std::uint32_t, const std::vector<std::uint8_t>& data, int vote, bool) override {
    std::lock_guard<std::mutex> lk(m_);
    // Only a call with VOTE_NULL is recorded as an application, and only there does failApply make
    // it fail. A call with another vote is approved and leaves no trace in applied_.
    if (vote == VOTE_NULL) {
      if (failApply) return VOTE_REJECT;
      applied_.push_back(data);
    }
    return VOTE_APPROVE;
  }
  bool applyRequest(const RequestPayload& r, bool onMaster) override {
    {
      // The inner scope releases m_ before notify() takes the signal's own mutex. The two locks
      // are thus not nested, and a woken waiter can read the core without waiting for this thread.
      std::lock_guard<std::mutex> lk(m_);
      requests_.push_back({r.action, onMaster});
    }
    signal_->notify();
    return true;
  }
  void queueJoin(int delay) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      joins_.push_back(delay);
    }
    signal_->notify();
  }
  void queueLeave(std::uint32_t, int) override {}
  void logTemplate(int index, std::uint32_t a, std::uint32_t) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      // Only the first argument is kept, usually a node number; logged() therefore matches on the
      // template index and that one value.
      templates_.push_back({index, a});
    }
    signal_->notify();
  }

  std::vector<std::vector<std::uint8_t>> applied() {
    std::lock_guard<std::mutex> lk(m_);
    return applied_;
  }
  std::vector<std::pair<std::uint32_t, bool>> requests() {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
  }
  std::vector<int> joins() {
    std::lock_guard<std::mutex> lk(m_);
    return joins_;
  }
  bool logged(int index, std::uint32_t a) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& t : templates_)
      if (t.first == index && t.second == a) return true;
    return false;
  }
  int quorumBit() {
    std::lock_guard<std::mutex> lk(m_);
    return quorumBit_;
  }
  std::string itsTime() {
    std::lock_guard<std::mutex> lk(m_);
    return time_;
  }
  std::vector<std::uint8_t> config() {
    std::lock_guard<std::mutex> lk(m_);
    return config_;
  }
  bool joinsHeld() override { return holdJoins.load(); }
  void masterInConfig() override {
    ++masterConfigured;
    signal_->notify();
  }
  int verifyJoinVersion(bool, std::uint32_t, std::string* detail) override {
    // A result of 0 lets the join go on. Any other value is the index of the template to log, with
    // the text in detail; the test sets it through joinTemplate.
    if (joinTemplate.load() != 0) *detail = "IVN (3.2.2.3), AVN (9.0.0.0)";
    return joinTemplate.load();
  }
  bool isCompatible(std::uint32_t) override { return compatible.load(); }
  void logTemplateText(int index, const std::string& detail) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      texts_.push_back({index, detail});
    }
    signal_->notify();
  }
  std::vector<std::pair<int, std::string>> texts() {
    std::lock_guard<std::mutex> lk(m_);
    return texts_;
  }
  // The conditional picks one of the two atomics itself, not a copy, so the increment lands in the
  // right counter.
  void holdStartupTimer(bool hold) override { ++(hold ? timerHolds : timerReleases); }
  int startupQuorumCt() override { return startupQuorum.load(); }
  void cancelStartupTimer() override { ++timerCancels; }
  std::uint32_t opFlagsInRegistry() override { return opFlags.load(); }
  void queueEnterClusterPeer() override { ++enteredAsPeer; }
  void queueSendAllRequests() override { ++sendAll; }
  // Ids below 0x100 count as known. The request cases use 1 and 2 as known nodes and 0x999 as an
  // unknown one.
  bool nodeKnown(std::uint64_t id) override { return id < 0x100; }

  // Atomic because the test thread sets and reads these while the dispatch threads run the
  // callbacks, and they are used without m_.
  std::atomic<bool> failApply{false};
  std::atomic<bool> digests{false};
  std::atomic<bool> holdJoins{false};
  std::atomic<int> masterConfigured{0};
  std::atomic<int> joinTemplate{0};
  std::atomic<bool> compatible{true};
  std::atomic<int> timerHolds{0}, timerReleases{0}, timerCancels{0}, startupQuorum{1};
  std::atomic<std::uint32_t> opFlags{0};
  std::atomic<int> enteredAsPeer{0}, sendAll{0};
  std::atomic<int> cmdThreads{0};

 private:
  // The flag comes in by reference so that it is read under the lock. Passed by value it would be
  // read by the caller before the lock is taken.
  bool get(const bool& b) {
    std::lock_guard<std::mutex> lk(m_);
    return b;
  }
  void set(bool& b, bool v) {
    {
      std::lock_guard<std::mutex> lk(m_);
      b = v;
    }
    signal_->notify();
  }
  const std::uint32_t node_;
  const std::uint64_t cvn_;
  peertest::Signal* signal_;
  std::vector<std::uint8_t> config_;
  std::mutex m_;
  bool joined_ = false, master_ = false, inConfig_ = false, inConfigQuorum_ = false;
  std::uint64_t ourCvn_ = 0;
  std::uint32_t masterNode_ = 0;
  // -1 means the bit was never set, which a test can tell from 0, below quorum.
  int quorumBit_ = -1;
  std::string time_;
  std::map<std::uint32_t, bool> providers_;
  std::vector<std::vector<std::uint8_t>> applied_;
  std::vector<std::pair<std::uint32_t, bool>> requests_;
  std::vector<int> joins_;
  std::vector<std::pair<int, std::uint32_t>> templates_;
  std::vector<std::pair<int, std::string>> texts_;
};

// Instance and provider id are both the node number. Tests can therefore name a sender by its
// node, as the tampering hooks do when they overwrite providerId.
Attr attrOf(std::uint32_t node) {
  Attr a;
  a.instanceNumber = node;
  a.providerId = node;
  return a;
}

// A member that rejects every join and every message (to make refusals).
class Refuser : public GroupProvider {
 public:
  Refuser(GSController* c, std::uint32_t node) : GroupProvider(c, attrOf(node)) {}

 protected:
  void JoinCB(std::unique_ptr<Proposal> p, int) override {
    // Its own join must pass, or this member would never be in the group to refuse the others.
    vote(std::move(p), own() ? VOTE_APPROVE : VOTE_REJECT);
  }
  void MessageCB(std::unique_ptr<Proposal> p, int) override { vote(std::move(p), VOTE_REJECT); }
  void LeaveCB(std::unique_ptr<Proposal> p, int) override { vote(std::move(p), VOTE_APPROVE); }

 private:
  bool own() { return getSenderID() == getMyId(); }
  void vote(std::unique_ptr<Proposal> p, int v) {
    // A vote already given in this protocol is left alone; a callback that comes again for a later
    // phase must not propose a second one.
    const int so = getVote();
    if (so == VOTE_APPROVE || so == VOTE_REJECT) return;
    // The callback may come without a proposal to reuse, so the vote gets a new one.
    if (p == nullptr) p = std::make_unique<Proposal>();
    p->setProtocol(VOTE_PROTOCOL);
    p->setVote(v);
    propose(std::move(p));
  }
};

// The daemon's provider, with a hook that may rewrite each notification
// before the provider reads it: what this member hears differs from what
// group services agreed (a forged sender, a segment another sent).
class TamperingProvider : public ZENORProvider {
 public:
  using Tamper = std::function<void(GSNotification&)>;
  TamperingProvider(GSController* c, std::uint32_t node, PeerCallbacks* protocol)
      : ZENORProvider(c, attrOf(node), protocol) {}
  // Called from the test thread while a dispatch thread may be in nPhaseCb, hence the lock around
  // the hook.
  void setTamper(Tamper t) {
    std::lock_guard<std::mutex> lk(m_);
    tamper_ = std::move(t);
  }
  void nPhaseCb(const GSNotification& n) override {
    // The hook is copied under the lock and run outside it, so a slow hook does not block
    // setTamper. A notification already being handled keeps the hook it started with.
    Tamper t;
    {
      std::lock_guard<std::mutex> lk(m_);
      t = tamper_;
    }
    if (!t) return ZENORProvider::nPhaseCb(n);
    // The notification is const, so the hook works on a copy. Only this member sees the change;
    // the other members get their own notifications unaltered.
    GSNotification changed = n;
    t(changed);
    ZENORProvider::nPhaseCb(changed);
  }

 private:
  std::mutex m_;
  Tamper tamper_;
};

struct Daemon {
  Daemon(const GroupConfig& cfg, std::uint64_t cvn, peertest::Signal* s)
      : core(cfg.nodeNumber, cvn, s), peer(&core), group(cfg) {
    // The two objects need each other: the provider calls back into peer, and peer proposes
    // through the provider. The provider is built last because it also needs the group's
    // controller, and peer gets its pointer only afterwards.
    provider = std::make_unique<TamperingProvider>(&group.controller(), cfg.nodeNumber, &peer);
    peer.setProvider(provider.get());
  }
  // The provider was built on the group's controller, so it is destroyed here while group still
  // exists. The remaining members then go in reverse order: group, peer, core.
  ~Daemon() {
    provider->goodbyeGroup();
    group.Quit();
    provider.reset();
  }
  // The order of these members matters. core and peer are built before group and destroyed after
  // it, so the callbacks have their targets for as long as the group exists.
  FakeCore core;
  ZENORPeer peer;
  GSGroup group;
  std::unique_ptr<TamperingProvider> provider;
};

// A group member without core or protocol: it only votes, which is enough to make the group refuse
// a join or a message.
struct Plain {
  Plain(const GroupConfig& cfg)
      : group(cfg), provider(std::make_unique<Refuser>(&group.controller(), cfg.nodeNumber)) {}
  ~Plain() {
    provider->goodbyeGroup();
    group.Quit();
    provider.reset();
  }
  GSGroup group;
  std::unique_ptr<Refuser> provider;
};

class ProtocolTest : public peertest::PeerFixture {
 protected:
  // Ends the daemons before the plain members; left to the implicit destruction, plain_ would go
  // first, as it is declared last. Either way both are gone before the base class takes back the
  // exit hooks and destroys the hub and the signal they use.
  ~ProtocolTest() override {
    daemons_.clear();
    plain_.clear();
  }
  // Each daemon lives on the heap because its parts point at each other and the returned reference
  // must survive growth of the vector. Indexes count from 0 in the order of adding, so node 1 is
  // usually d(0).
  Daemon& add(std::uint32_t node, std::uint64_t cvn) {
    daemons_.push_back(std::make_unique<Daemon>(config(node), cvn, &signal_));
    return *daemons_.back();
  }
  Plain& addRefuser(std::uint32_t node) {
    plain_.push_back(std::make_unique<Plain>(config(node)));
    return *plain_.back();
  }
  Daemon& d(std::size_t i) { return *daemons_.at(i); }
  // Joins daemon i and waits until it and every earlier one see it.
  void joinAndWait(std::size_t i) {
    // Daemons must be joined in index order with no other member in the group, because the count
    // expected on each of them is i + 1. A failed ASSERT here returns from this helper only, not
    // from the test.
    d(i).peer.Join();
    ASSERT_TRUE(signal_.waitFor([&] { return d(i).core.isJoined(); })) << "daemon " << i;
    // Every earlier member has processed the new membership (the master is
    // known once it has).
    for (std::size_t j = 0; j <= i; ++j)
      ASSERT_TRUE(signal_.waitFor([&] {
        // All of this must hold at once on each daemon up to i. For joinAndWait(2) that means
        // three members seen by daemons 0, 1 and 2, no protocol running and a known master. The
        // log entry for the new member is asked only of the earlier ones.
        return d(j).provider->getMemberCt() == static_cast<int>(i + 1) && d(j).provider->inProgress() == 0 &&
               d(j).core.masterNodeNum() != 0 &&
               (j == i || d(j).core.logged(kTmplMemberJoined, d(i).core.myNodeNum()));
      }));
  }
  // Daemon 1 asks to join daemon 0, alone in the group, which refuses: the
  // joiner queues its retry, and the group neither takes it in nor counts it.
  void joinRefusedByTheLoneMember() {
    d(1).peer.Join();
    // Counts from an empty list, so this helper works only for the first refused join of daemon 1.
    ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.joins().size() == 1u; }));
    EXPECT_EQ(kJoinRetryDelaySeconds, d(1).core.joins().back());
    // The checks that follow are about things that must not happen. They mean something only once
    // the refused protocol has ended on both sides.
    ASSERT_TRUE(signal_.waitFor(
        [&] { return d(0).provider->inProgress() == 0 && d(1).provider->inProgress() == 0; }));
    EXPECT_FALSE(d(1).core.isJoined());
    EXPECT_FALSE(d(0).core.logged(kTmplMemberJoined, d(1).core.myNodeNum()));
    EXPECT_EQ(1, d(0).provider->getMemberCt());
  }
  // Daemons of nodes 1 to 3 at configuration version `cvn`: the first two
  // joined and the group's state in configuration, the third not joined.
  void twoInConfigurationAndAThird(std::uint64_t cvn) {
    for (std::uint32_t node = 1; node <= 3; ++node) add(node, cvn);
    joinAndWait(0);
    joinAndWait(1);
    // The state value takes the other members into configuration, but the sender's own flag is set
    // by hand. The argument 0 brings no new version: a group at 5 is still at 5 afterwards.
    d(0).core.setInConfig(true);
    d(0).peer.sendState(0);
    ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.isInConfig() && d(0).provider->inProgress() == 0; }));
  }
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::vector<std::unique_ptr<Plain>> plain_;
};

// One join of node 2 to a group that consists of node 1. When joinerFails is set the test stops
// after the exit and the refusal, so transfer and endCvn are not looked at.
struct CvnCase {
  const char* name;
  std::uint64_t group;
  std::uint64_t joiner;
  bool joinerFails;
  // Expected: which side's configuration the other applied (0 none, 1 the
  // group's reached the joiner, 2 the joiner's reached the group).
  int transfer;
  std::uint64_t endCvn;
  // Each store names its content by a digest; the joiner's content is the
  // group's (else each node's own).
  bool digests;
  bool sameContent;
};

void PrintTo(const CvnCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "group", c.group, "joiner", c.joiner, "joinerFails", c.joinerFails,
                       "transfer", c.transfer, "endCvn", c.endCvn, "digests", c.digests, "sameContent",
                       c.sameContent);
}

// The fixture is already a testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base.
class CvnTable : public ProtocolTest, public ::testing::WithParamInterface<CvnCase> {};

TEST_P(CvnTable, JoinComparesConfigurationVersions) {
  const CvnCase& c = GetParam();
  add(1, c.group);
  add(2, c.joiner);
  // The stores are set up before either daemon joins, since the join is where versions, digests
  // and contents are compared.
  d(1).core.failApply = c.joinerFails;
  for (std::size_t i = 0; i < 2; ++i) d(i).core.digests = c.digests;
  if (c.sameContent) d(1).core.setConfig(d(0).core.config());
  joinAndWait(0);
  EXPECT_TRUE(d(0).core.isMaster());
  d(1).peer.Join();
  if (c.joinerFails) {
    // A joiner that cannot apply the group's configuration ends with code 4. The exit is only
    // recorded, so its objects are still there for the checks that follow.
    ASSERT_TRUE(signal_.waitFor([&] { return Exits::get().has(4); })) << c.name;
    EXPECT_FALSE(d(1).core.isJoined());
    ASSERT_TRUE(signal_.waitFor([&] { return d(0).provider->inProgress() == 0; }));
    // The group did not take the joiner in.
    EXPECT_FALSE(d(0).core.logged(kTmplMemberJoined, 2));
    EXPECT_TRUE(d(0).core.isMaster());
    return;
  }
  ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.isJoined() && d(1).core.masterNodeNum() == 1; }))
      << c.name;
  ASSERT_TRUE(signal_.waitFor([&] { return d(0).core.logged(kTmplMemberJoined, 2); })) << c.name;
  for (std::size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(signal_.waitFor([&] { return d(i).provider->inProgress() == 0; }));
  EXPECT_TRUE(Exits::get().all().empty()) << c.name;
  // Compares whole lists: the expected side must have applied exactly one configuration, the other
  // side's, and in all other cases nothing at all. A transfer made twice would fail here too.
  EXPECT_EQ(c.transfer == 1 ? std::vector<std::vector<std::uint8_t>>{d(0).core.config()}
                            : std::vector<std::vector<std::uint8_t>>{},
            d(1).core.applied())
      << c.name;
  EXPECT_EQ(c.transfer == 2 ? std::vector<std::vector<std::uint8_t>>{d(1).core.config()}
                            : std::vector<std::vector<std::uint8_t>>{},
            d(0).core.applied())
      << c.name;
  EXPECT_EQ(c.endCvn, d(0).core.ourCVN()) << c.name;
  EXPECT_EQ(c.endCvn, d(1).core.ourCVN()) << c.name;
  // The first member stays master; both know it.
  EXPECT_TRUE(d(0).core.isMaster());
  EXPECT_FALSE(d(1).core.isMaster());
  EXPECT_EQ(1u, d(1).core.masterNodeNum());
  EXPECT_TRUE(d(1).core.logged(kTmplJoinedGroup, 2));
}

// The higher version wins: 3 against 1 makes the joiner apply the group's configuration, 1 against
// 5 makes the group apply the joiner's. At equal versions only digests can show a difference, and
// then the group's content wins. At version 0 nothing is transferred even though the two digests
// differ.
INSTANTIATE_TEST_SUITE_P(
    Versions, CvnTable,
    ::testing::Values(CvnCase{"both0", 0, 0, false, 0, 0, false, false},
                      CvnCase{"lowerJoinerReceives", 3, 1, false, 1, 3, false, false},
                      CvnCase{"higherJoinerSends", 1, 5, false, 2, 5, false, false},
                      CvnCase{"failedApplyEndsTheJoiner", 3, 1, true, 1, 0, false, false},
                      // Each side of a split committed its own change at one version.
                      CvnCase{"equalVersionOtherContentJoinerReceives", 3, 3, false, 1, 3, true, false},
                      CvnCase{"equalVersionSameContentTakesNothing", 3, 3, false, 0, 3, true, true},
                      CvnCase{"higherJoinerSendsWithDigests", 1, 5, false, 2, 5, true, false},
                      // Nothing committed anywhere: nothing to compare.
                      CvnCase{"both0WithDigests", 0, 0, false, 0, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, RejectedJoinsRetryTwentySecondsApartThenTheDaemonEnds) {
  addRefuser(1);
  // The refuser approves its own join and so becomes the only member. It rejects each join that
  // follows.
  ASSERT_EQ(1, plain_[0]->provider->propose(std::make_unique<Proposal>(JOIN_PROTOCOL)));
  ASSERT_TRUE(signal_.waitFor([&] { return plain_[0]->provider->getMemberCt() == 1; }));
  ASSERT_TRUE(signal_.waitFor([&] { return plain_[0]->provider->inProgress() == 0; }));
  Daemon& joiner = add(2, 0);
  for (int attempt = 1; attempt <= kJoinRetryLimit; ++attempt) {
    joiner.peer.Join();
    ASSERT_TRUE(signal_.waitFor([&] { return static_cast<int>(joiner.core.joins().size()) == attempt; }))
        << attempt;
    // FakeCore only records the delay, so the test can call Join again at once instead of waiting
    // for it.
    EXPECT_EQ(kJoinRetryDelaySeconds, joiner.core.joins().back());
    EXPECT_TRUE(Exits::get().all().empty());
    // The refused join has to be over on the joiner before the next round starts another one.
    ASSERT_TRUE(signal_.waitFor([&] { return joiner.provider->inProgress() == 0; }));
  }
  // One attempt past the limit: it queues no further retry, which the size check below confirms,
  // but logs the template and ends the daemon with code 11.
  joiner.peer.Join();
  ASSERT_TRUE(signal_.waitFor([&] { return Exits::get().has(11); }));
  EXPECT_TRUE(joiner.core.logged(kTmplJoinRetries, 5));
  EXPECT_EQ(static_cast<std::size_t>(kJoinRetryLimit), joiner.core.joins().size());
  EXPECT_FALSE(joiner.core.isJoined());
}

// A well-formed request in which only the action varies, so a test can recognise the request by
// its action in requests().
std::vector<std::uint8_t> requestPayload(std::uint32_t action) {
  RequestPayload r;
  r.handle = {1, 2, 3, 4, 5};
  r.priority = 1;
  r.action = action;
  r.source = "Operator";
  r.userID = "root";
  r.comments = "move it";
  return encodeRequestPayload(r, kReqMsgSpare);
}

TEST_F(ProtocolTest, AForwardedRequestIsAppliedEverywhereOrReachesTheMasterMarkedRejected) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  joinAndWait(1);
  // Approved: the master applies it as master, the others as members.
  d(1).peer.sendMsg(d(1).peer.newMessage(SENDREQ_MSGID, requestPayload(1)));
  ASSERT_TRUE(
      signal_.waitFor([&] { return d(0).core.requests().size() == 1 && d(1).core.requests().size() == 1; }));
  // Each pair is the action and whether it was applied as master. Daemon 0 joined first and is the
  // master, so only its entry says true, although daemon 1 sent the request.
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, bool>>{{1, true}}), d(0).core.requests());
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, bool>>{{1, false}}), d(1).core.requests());

  // A member that refuses it: the master's target learns of the refusal.
  Plain& refuser = addRefuser(3);
  ASSERT_EQ(1, refuser.provider->propose(std::make_unique<Proposal>(JOIN_PROTOCOL)));
  // joinAndWait does not fit here, because the refuser is no Daemon and has no core to ask.
  // Waiting for three members makes sure that its vote counts for the next message.
  ASSERT_TRUE(signal_.waitFor([&] {
    return d(0).provider->getMemberCt() == 3 && d(0).provider->inProgress() == 0 &&
           d(1).provider->inProgress() == 0;
  }));
  d(1).peer.sendMsg(d(1).peer.newMessage(SENDREQ_MSGID, requestPayload(2)));
  ASSERT_TRUE(signal_.waitFor([&] { return d(0).core.requests().size() == 2; }));
  // The master gets an entry with the special action instead of 2. Daemon 1 stays at one request,
  // which shows that the refused one was not applied there.
  EXPECT_EQ((std::pair<std::uint32_t, bool>{kRejectedRequestAction, true}), d(0).core.requests().back());
  ASSERT_TRUE(signal_.waitFor([&] { return d(1).provider->inProgress() == 0; }));
  EXPECT_EQ(1u, d(1).core.requests().size());
  EXPECT_TRUE(Exits::get().all().empty());
}

// The requests of the peer path leave through forwardRequest: from the
// master or a member, each is applied on every node; a node that is not
// joined (or no protocol) sends nothing and says so.
TEST_F(ProtocolTest, TheRequestSenderForwardsFromEveryMemberAndNothingBeforeTheJoin) {
  add(1, 0);
  add(2, 0);
  // forwardRequest is static and takes the protocol object as a pointer. Null and a daemon that
  // has not joined both give false.
  EXPECT_FALSE(ZENORPeer::forwardRequest(requestPayload(1), nullptr));
  EXPECT_FALSE(ZENORPeer::forwardRequest(requestPayload(1), &d(0).peer));
  joinAndWait(0);
  joinAndWait(1);
  // Counts over both rounds, because the cores keep their earlier entries: each list holds one
  // request after the first sender and two after the second.
  std::size_t sent = 0;
  for (std::size_t from : {std::size_t{0}, std::size_t{1}}) {
    ASSERT_TRUE(ZENORPeer::forwardRequest(requestPayload(1), &d(from).peer)) << from;
    ++sent;
    ASSERT_TRUE(signal_.waitFor([&] {
      return d(0).core.requests().size() == sent && d(1).core.requests().size() == sent;
    })) << from;
    EXPECT_EQ((std::pair<std::uint32_t, bool>{1, true}), d(0).core.requests().back()) << from;
    EXPECT_EQ((std::pair<std::uint32_t, bool>{1, false}), d(1).core.requests().back()) << from;
  }
  EXPECT_TRUE(Exits::get().all().empty());
}

TEST_F(ProtocolTest, AMalformedForwardedRequestIsRefusedAndAppliedNowhere) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  joinAndWait(1);
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> payload;
  };
  auto cut = requestPayload(1);
  // Half of a valid encoding, so its start still looks right and only the missing rest can give it
  // away.
  cut.resize(cut.size() / 2);
  auto badAction = requestPayload(77);
  std::vector<Bad> cases = {{"cut short", cut}, {"action out of range", badAction}, {"empty", {}}};
  for (const Bad& b : cases) {
    d(1).peer.sendMsg(d(1).peer.newMessage(SENDREQ_MSGID, b.payload));
    for (std::size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(signal_.waitFor([&] {
        // No protocol running and nothing queued on either node: a late application could
        // otherwise slip past the two checks below.
        return d(i).provider->inProgress() == 0 && d(i).provider->queued() == 0;
      })) << b.name;
    // Unlike a request that a member votes down, a malformed one does not reach the master in the
    // rejected form either.
    EXPECT_TRUE(d(0).core.requests().empty()) << b.name;
    EXPECT_TRUE(d(1).core.requests().empty()) << b.name;
  }
  EXPECT_TRUE(Exits::get().all().empty());
}

TEST_F(ProtocolTest, TheOldestMemberIsMasterAndTheNextOldestTakesOver) {
  for (std::uint32_t n : {1u, 2u, 3u}) add(n, 0);
  for (std::size_t i = 0; i < 3; ++i) joinAndWait(i);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i == 0, d(i).core.isMaster()) << i;
    EXPECT_EQ(1u, d(i).core.masterNodeNum()) << i;
  }
  EXPECT_EQ(1, d(0).core.quorumBit());
  // The master's daemon goes away.
  hub_.kill(1, 1001);
  // The kill above names node 1 and the id 1000 + node that config() gave its bus. Two members
  // remain, which still meets the quorum of two, so daemon 1 takes over with the bit at 1.
  ASSERT_TRUE(
      signal_.waitFor([&] { return d(1).core.logged(kTmplNowMaster, 2) && d(1).core.quorumBit() == 1; }));
  ASSERT_TRUE(signal_.waitFor([&] { return d(2).core.logged(kTmplNewMaster, 2); }));
  EXPECT_TRUE(d(1).core.isMaster());
  EXPECT_EQ(2u, d(2).core.masterNodeNum());
  EXPECT_TRUE(d(1).core.logged(kTmplMemberLeft, 1));
  EXPECT_FALSE(d(2).core.isMaster());
  // Below the quorum of two: the bit follows.
  hub_.kill(2, 1002);
  // One member is left, fewer than the two of quorumCt(). Daemon 2 becomes master all the same,
  // but with the bit at 0.
  ASSERT_TRUE(signal_.waitFor([&] { return d(2).core.isMaster() && d(2).core.quorumBit() == 0; }));
}

TEST_F(ProtocolTest, AStateValueCarriesTheVersionToEveryMemberAndALeaveIsSeenByTheOthers) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  joinAndWait(1);
  // Neither daemon was in configuration and both were at version 0. The one state value brings the
  // version 9 to both and puts the other member into configuration.
  d(0).peer.sendState(9);
  ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.ourCVN() == 9 && d(1).core.isInConfig(); }));
  EXPECT_EQ(9u, d(0).core.ourCVN());
  d(1).peer.Leave(0);
  ASSERT_TRUE(signal_.waitFor([&] { return d(0).core.logged(kTmplMemberLeft, 2); }));
  EXPECT_FALSE(d(1).core.isJoined());
  EXPECT_TRUE(d(0).core.isMaster());
  ASSERT_TRUE(signal_.waitFor([&] { return d(0).provider->getMemberCt() == 1; }));
  EXPECT_TRUE(Exits::get().all().empty());
}

TEST_F(ProtocolTest, ATimeStampReachesEveryMemberCutAtItsLimit) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  joinAndWait(1);
  d(0).peer.sendMsg(d(0).peer.newMessage(TIME_SYNCH_MSGID, encodeTimeStamp("Wed Dec 16 10:00:00 2026")));
  ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.itsTime() == "Wed Dec 16 10:00:00 2026"; }));
  // 300 bytes without a terminating zero: the receiver has to stop by itself, and it keeps exactly
  // kTimeStampLimit characters.
  std::vector<std::uint8_t> noZero(300, 'y');
  d(0).peer.sendMsg(d(0).peer.newMessage(TIME_SYNCH_MSGID, noZero));
  ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.itsTime().size() == kTimeStampLimit; }));
}

TEST_F(ProtocolTest, AJoinerThatCannotRunTheGroupsActiveVersionEndsWithoutRestart) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  // Set after daemon 0 has joined and on daemon 1 only. verifyJoinVersion will now answer 19,
  // which comes back as the template index of the logged text.
  d(1).core.joinTemplate = 19;
  d(1).peer.Join();
  // 255 is the mark the harness records for an exit without restart; real exit codes go through
  // the other hook.
  ASSERT_TRUE(signal_.waitFor([&] { return Exits::get().has(255); }));
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{19, "IVN (3.2.2.3), AVN (9.0.0.0)"}}),
            d(1).core.texts());
  ASSERT_TRUE(
      signal_.waitFor([&] { return d(0).provider->inProgress() == 0 && d(1).provider->inProgress() == 0; }));
  EXPECT_FALSE(d(1).core.isJoined());
  EXPECT_FALSE(d(0).core.logged(kTmplMemberJoined, 2));
  // Only a joiner checks: the member already in the group did not.
  EXPECT_TRUE(d(0).core.texts().empty());
}

TEST_F(ProtocolTest, AMemberThatCannotRunTheActiveVersionOfAStateValueEndsWithoutRestart) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  joinAndWait(1);
  // Switched only after both joins, so the joins pass and the state value is the first thing that
  // daemon 1 finds incompatible.
  d(1).core.compatible = false;
  d(0).core.setInConfig(true);
  d(0).peer.sendState(0);
  ASSERT_TRUE(signal_.waitFor([&] { return Exits::get().has(255); }));
  EXPECT_EQ(
      (std::vector<std::pair<int, std::string>>{{kTmplIncompatibleVersion, "IVN (3.2.2.3), AVN (3.2.2.3)"}}),
      d(1).core.texts());
  // The master is not checked against its own state value.
  EXPECT_TRUE(d(0).core.texts().empty());
  // The whole list is compared: one daemon ended, and it ended once.
  EXPECT_EQ(std::vector<int>{255}, Exits::get().all());
}

TEST_F(ProtocolTest, TheMastersStartUpTimerIsHeldWhileAJoinRunsAndGoesBelowStartUpQuorum) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  // Its own join: not master yet while it ran.
  EXPECT_EQ(0, d(0).core.timerHolds.load());
  // Raised only now, because a lone member with a start-up quorum of 2 would already be below it.
  // With the second member the count is 2, and when it leaves the count drops to 1 and the timer
  // is cancelled.
  d(0).core.startupQuorum = 2;
  joinAndWait(1);
  // One hold and one release for the one join, on the master alone. A hold without its release
  // would leave the timer stopped.
  EXPECT_EQ(1, d(0).core.timerHolds.load());
  EXPECT_EQ(1, d(0).core.timerReleases.load());
  EXPECT_EQ(0, d(1).core.timerHolds.load());
  EXPECT_EQ(0, d(0).core.timerCancels.load());
  d(1).peer.Leave(0);
  ASSERT_TRUE(signal_.waitFor([&] { return d(0).core.timerCancels.load() == 1; }));
  EXPECT_EQ(0, d(1).core.timerCancels.load());
}

TEST_F(ProtocolTest, AJoinedMemberEntersTheClusterAsPeerOnlyWhereMembersBuildTheirObjects) {
  for (std::uint32_t n : {1u, 2u, 3u}) add(n, 0);
  // Three combinations are covered: the master with the flag, a member with it, and a member whose
  // flags are expected to keep it out.
  d(0).core.opFlags = kOpFlagMembersBuildObjects;
  d(1).core.opFlags = kOpFlagMembersBuildObjects;
  d(2).core.opFlags = 0x1F98;
  for (std::size_t i = 0; i < 3; ++i) joinAndWait(i);
  EXPECT_EQ(0, d(0).core.enteredAsPeer.load());  // the master
  EXPECT_EQ(1, d(1).core.enteredAsPeer.load());
  EXPECT_EQ(0, d(2).core.enteredAsPeer.load());
  // The master sends its requests once per member that joined.
  EXPECT_EQ(2, d(0).core.sendAll.load());
  EXPECT_EQ(0, d(1).core.sendAll.load());
}

// Lets a case choose what the checks look at: the action, the node list, and the length of the
// user id.
std::vector<std::uint8_t> requestWith(std::uint32_t action, std::vector<std::uint64_t> nodes,
                                      std::size_t text) {
  RequestPayload r;
  r.handle = {1, 2, 3, 4, 5};
  r.priority = 1;
  r.action = action;
  r.source = "Operator";
  r.userID = std::string(text, 'u');
  r.nodeIDs = std::move(nodes);
  return encodeRequestPayload(r, kReqMsgSpare);
}

struct ForwardedCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  bool applied;
};

TEST_F(ProtocolTest, AForwardedRequestIsCheckedAsALocalOneAndReplicationCopiesPass) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  joinAndWait(1);
  // The user id is tried at kReqTextMax and one character beyond it, to pin the limit exactly. The
  // replication bit does not excuse a bad action: 10 with the bit is still refused. One unknown
  // node is enough to refuse a list that also names a known one.
  const std::vector<ForwardedCase> cases = {
      {"replication copy", requestWith(REQ_LOCK | kReqReplicationBit, {}, 4), true},
      {"drop of a move", requestWith(kReqDropMove, {}, 4), true},
      {"exclude of known nodes", requestWith(REQ_EXCLUDE, {1, 2}, 4), true},
      {"exclude of an unknown node", requestWith(REQ_EXCLUDE, {1, 0x999}, 4), false},
      {"move to an unknown node", requestWith(REQ_MOVE, {0x999}, 4), false},
      {"copy of an action out of range", requestWith(10 | kReqReplicationBit, {}, 4), false},
      {"user id at its limit", requestWith(REQ_ONLINE, {}, kReqTextMax), true},
      {"user id past its limit", requestWith(REQ_ONLINE, {}, kReqTextMax + 1), false},
  };
  // The number of requests daemon 1 should have applied so far. The cores are not cleared between
  // cases, so a refused case must leave it as it was.
  std::size_t applied = 0;
  for (const ForwardedCase& c : cases) {
    d(1).peer.sendMsg(d(1).peer.newMessage(SENDREQ_MSGID, c.payload));
    for (std::size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(signal_.waitFor([&] {
        return d(i).provider->inProgress() == 0 && d(i).provider->queued() == 0;
      })) << c.name;
    // The final phase's application comes after the protocol's count.
    if (c.applied) ++applied;
    // For a refused case this holds at once. The exact comparison below then catches a request
    // that was applied although it should not have been.
    ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.requests().size() >= applied; })) << c.name;
    EXPECT_EQ(applied, d(1).core.requests().size()) << c.name;
  }
  EXPECT_TRUE(Exits::get().all().empty());
}

// What node 3 hears of each peer message: the sender group services name
// for its segments, and whether that sender is also listed as joining.
struct HeardCase {
  const char* name;
  std::uint32_t heardFrom;
  bool listedAsJoining;
  bool refused;
};

void PrintTo(const HeardCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "heardFrom", c.heardFrom, "listedAsJoining", c.listedAsJoining,
                       "refused", c.refused);
}

TEST_F(ProtocolTest, APeerMessageIsTakenOnlyFromTheCurrentMemberThatSentIt) {
  for (std::uint32_t n : {1u, 2u, 3u}) add(n, 0);
  for (std::size_t i = 0; i < 3; ++i) joinAndWait(i);
  // Daemon 1, node 2, sends each message. 9 is in no group here, and 1 is a member but not the one
  // the message header names. Listing 9 as joining does not help, since the notification is about
  // a message and not about a join.
  const std::vector<HeardCase> cases = {
      {"as sent", 2, false, false},
      {"a node that is not a member", 9, false, true},
      {"a header that names another member", 1, false, true},
      {"a joining node outside its join", 9, true, true},
  };
  std::size_t onMaster = 0, onMembers = 0;
  for (const HeardCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    // The hook captures the case by value because it runs later on a dispatch thread of daemon 2.
    // It touches only message notifications, so other protocols reach this member unchanged.
    d(2).provider->setTamper([c](GSNotification& n) {
      if (n.requestType != HA_GS_PROVIDER_MESSAGE) return;
      for (GSProviderData& m : n.messages) m.providerId = c.heardFrom;
      if (c.listedAsJoining) n.changing.push_back(GSMember{c.heardFrom, 0, HA_GS_CHANGE_JOINED});
    });
    d(1).peer.sendMsg(d(1).peer.newMessage(SENDREQ_MSGID, requestPayload(REQ_ONLINE)));
    // Taken or not, the master hears of the request: applied, or marked
    // rejected for the member that waits for it.
    ++onMaster;
    // The master gets one more entry in each case, the others only when the request was taken.
    // After the four cases that makes 4 on the master and 1 on each member.
    if (!c.refused) ++onMembers;
    ASSERT_TRUE(signal_.waitFor([&] {
      return d(0).core.requests().size() == onMaster && d(1).core.requests().size() == onMembers &&
             d(2).core.requests().size() == onMembers;
    }));
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(
          signal_.waitFor([&] { return d(i).provider->inProgress() == 0 && d(i).provider->queued() == 0; }));
    EXPECT_EQ((std::pair<std::uint32_t, bool>{c.refused ? kRejectedRequestAction : REQ_ONLINE, true}),
              d(0).core.requests().back());
    // A refusal by one member is the group's: nobody applied the request.
    EXPECT_EQ(onMembers, d(1).core.requests().size());
    EXPECT_EQ(onMembers, d(2).core.requests().size());
  }
  // Without a hook daemon 2 hears messages as they were sent again.
  d(2).provider->setTamper(nullptr);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(d(i).core.isJoined()) << i;
  EXPECT_TRUE(d(0).core.isMaster());
  EXPECT_TRUE(Exits::get().all().empty());
}

TEST_F(ProtocolTest, AJoinersConfigurationIsTakenInItsJoinOnlyFromTheJoiner) {
  add(1, 1);
  add(2, 5);  // newer: it sends its configuration to the group
  joinAndWait(0);
  // The joiner's segment heard as another node's: the member refuses the
  // join, nothing of it is applied.
  d(0).provider->setTamper([](GSNotification& n) {
    // Only the join's notifications are changed. Provider 9 is not the joiner, so the
    // configuration data in them no longer comes from the node that is joining.
    if (n.requestType != HA_GS_JOIN) return;
    for (GSProviderData& m : n.messages) m.providerId = 9;
  });
  joinRefusedByTheLoneMember();
  EXPECT_TRUE(d(0).core.applied().empty());
  // Still its own version 1, not the joiner's 5.
  EXPECT_EQ(1u, d(0).core.ourCVN());
  // Heard from the joiner, the same join goes through and the group takes
  // the joiner's configuration.
  d(0).provider->setTamper(nullptr);
  // The refused attempt left the member count at 1, so the helper's expectation of two members
  // holds for this second try.
  joinAndWait(1);
  EXPECT_EQ(std::vector<std::vector<std::uint8_t>>{d(1).core.config()}, d(0).core.applied());
  EXPECT_EQ(5u, d(0).core.ourCVN());
  EXPECT_TRUE(Exits::get().all().empty());
}

}  // namespace

TEST_F(ProtocolTest, AMemberHoldingJoinsOffRefusesAJoinThatSucceedsWhenTriedAgainAfterwards) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  // The lone member commits a change alone: a joiner must not take the
  // configuration of before it.
  d(0).core.holdJoins = true;
  // The refusal is a temporary one: the joiner queues a retry and does not exit, so the same
  // daemon can join once holdJoins is cleared.
  joinRefusedByTheLoneMember();
  d(0).core.holdJoins = false;
  joinAndWait(1);
  EXPECT_TRUE(d(0).core.isMaster());
  EXPECT_TRUE(Exits::get().all().empty());
}

TEST_F(ProtocolTest, OnlyTheMasterSendsItsPendingUpdatesOnceTheGroupIsInConfiguration) {
  add(1, 0);
  add(2, 0);
  joinAndWait(0);
  joinAndWait(1);
  // This first state value takes daemon 1 into configuration, while daemon 0, whose own flag is
  // still false, has no reason to send its updates. The second one, after setInConfig, triggers
  // them once.
  d(0).peer.sendState(0);
  ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.isInConfig() && d(0).provider->inProgress() == 0; }));
  // Not in configuration yet when it proposed: nothing is sent.
  EXPECT_EQ(0, d(0).core.masterConfigured.load());
  d(0).core.setInConfig(true);
  d(0).peer.sendState(0);
  ASSERT_TRUE(signal_.waitFor([&] { return d(0).core.masterConfigured.load() == 1; }));
  ASSERT_TRUE(
      signal_.waitFor([&] { return d(1).provider->inProgress() == 0 && d(0).provider->inProgress() == 0; }));
  EXPECT_EQ(0, d(1).core.masterConfigured.load());
}

namespace {

// A member that joins a group whose state says it is in configuration
// serves commands at once (its command thread), as one that was there when
// the state went into configuration does.
TEST_F(ProtocolTest, AMemberJoiningAGroupInConfigurationServesCommands) {
  // The helper's ASSERTs return only from the helper. The macro ends the test as well, so the rest
  // does not run on a group that was not set up.
  ASSERT_NO_FATAL_FAILURE(twoInConfigurationAndAThird(0));
  // The counter is compared with its value before the join, so only a command thread started by
  // the join satisfies the wait.
  const int before = d(2).core.cmdThreads.load();
  joinAndWait(2);
  EXPECT_TRUE(d(2).core.isInConfig());
  // The command thread comes after the join's membership processing, which
  // joinAndWait sees end on every member: waited for, not read at once.
  EXPECT_TRUE(signal_.waitFor([&] { return d(2).core.cmdThreads.load() > before; }));
  EXPECT_FALSE(d(2).core.isMaster());
}

// After a heal the side that lost the merge joins the group in
// configuration again: at the group's version but with the change its own
// side committed meanwhile, it takes the group's configuration; a member
// with the group's content takes none.
TEST_F(ProtocolTest, AJoinerAtTheGroupsVersionWithOtherContentTakesTheGroupsConfiguration) {
  for (std::uint32_t node = 1; node <= 3; ++node) {
    add(node, 4);
    d(node - 1).core.digests = true;
  }
  // All three stand at version 4 with contents that differ in the first byte. Giving daemon 1 the
  // content of daemon 0 leaves daemon 2 as the only one with another digest.
  d(1).core.setConfig(d(0).core.config());
  joinAndWait(0);
  joinAndWait(1);
  d(0).core.setInConfig(true);
  d(0).peer.sendState(0);
  ASSERT_TRUE(signal_.waitFor([&] { return d(1).core.isInConfig() && d(0).provider->inProgress() == 0; }));
  ASSERT_TRUE(d(1).core.applied().empty()) << "the second member had the group's content";
  ASSERT_NE(d(2).core.config(), d(0).core.config());
  joinAndWait(2);
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(signal_.waitFor([&] { return d(i).provider->inProgress() == 0; }));
  // Exactly one application, on the joiner and of the group's content; the two members that were
  // there before apply nothing.
  EXPECT_EQ(std::vector<std::vector<std::uint8_t>>{d(0).core.config()}, d(2).core.applied());
  EXPECT_TRUE(d(0).core.applied().empty());
  EXPECT_TRUE(d(1).core.applied().empty());
  EXPECT_TRUE(d(2).core.isInConfig());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(4u, d(i).core.ourCVN()) << "daemon " << i;
  EXPECT_TRUE(Exits::get().all().empty());
}

// The master hands its requests to a member that joins as forwarded
// requests. Their approval must leave the group's state value in
// configuration and at its version: a node that joins after them enters
// configuration at once and takes no configuration.
TEST_F(ProtocolTest, AForwardedRequestLeavesTheGroupInConfigurationForTheNextJoiner) {
  ASSERT_NO_FATAL_FAILURE(twoInConfigurationAndAThird(5));
  // The third daemon is not in the group yet, so only the first two apply the request and take
  // part in its approval.
  ASSERT_TRUE(ZENORPeer::forwardRequest(requestPayload(1), &d(0).peer));
  ASSERT_TRUE(signal_.waitFor([&] {
    return d(0).core.requests().size() == 1 && d(1).core.requests().size() == 1 &&
           d(0).provider->inProgress() == 0 && d(1).provider->inProgress() == 0;
  }));
  joinAndWait(2);
  EXPECT_TRUE(d(2).core.isInConfig());
  // Digests are off in this test, so with all three at version 5 the different contents go
  // unnoticed. An applied configuration here would mean that the request's approval had altered
  // the version in the group's state value.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(5u, d(i).core.ourCVN()) << "daemon " << i;
    EXPECT_TRUE(d(i).core.applied().empty()) << "daemon " << i;
  }
  EXPECT_TRUE(Exits::get().all().empty());
}

}  // namespace
