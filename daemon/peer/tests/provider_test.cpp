/*
 * Tests run real group members against an in-process hub and check what each one ends up knowing,
 * plus how a failed connection, an announcement or a merge ends the daemon. A Member couples a
 * GSGroup with a TestProvider, and ProviderTest builds one per node and joins them in turn.
 * Callbacks vote on a running protocol until its result is final, then record a Seen entry and
 * notify the shared signal that the test thread waits on. Daemon ends are read from Exits rather
 * than ending the test process. Two closing tests check the return code table and the protocol
 * names without any group.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/peer/GroupProvider.h"
#include "peer_harness.h"

namespace {

using namespace moxa_gscl_V1;
using peertest::Exits;

constexpr std::uint32_t kIvn = 0x03020203;
constexpr std::uint32_t kAvn = 0x03010000;

// One recorded notification. The fields are filled by position in record, so their order matters
// there: payload comes before phase.
struct Seen {
  int protocol;
  int vote;
  // False also when the callback got no proposal at all.
  bool own;
  // Provider id of the proposer, which equals its node number here; 0 when group services itself
  // proposed.
  std::uint32_t sender;
  std::vector<std::uint8_t> payload;  // messages: what arrived (or was sent)
  std::uint32_t phase;
};

// A provider whose callbacks approve joins, carry messages to the end
// (continue while segments are under way), and record every final
// notification.
class TestProvider : public GroupProvider {
 public:
  TestProvider(GSController* c, std::uint32_t id, peertest::Signal* s)
      : GroupProvider(c, attr(id)), signal_(s) {}
  // Static because it is called while the base class is still being constructed. Instance number
  // and provider id are both the node number, so the tests can compare senders and leaders with 1,
  // 2 and 3 directly.
  static Attr attr(std::uint32_t id) {
    Attr a;
    a.groupName = "Quor.Morvane";
    a.instanceNumber = id;
    a.providerId = id;
    return a;
  }
  // Returns a copy taken under the lock, so a test can walk it while callbacks go on recording.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }
  // Picks the entries of one protocol that ended with the given vote. The default counts approved
  // ones only, so a rejected protocol has to be asked for with VOTE_REJECT.
  std::vector<Seen> seenOf(int protocol, int vote = VOTE_APPROVE) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.protocol == protocol && s.vote == vote) out.push_back(s);
    return out;
  }
  // Sends `payload` as a message protocol of `phases`.
  int sendMessage(const std::vector<std::uint8_t>& payload, Phases_t phases, int maxSegment = 2048) {
    auto p = std::make_unique<Proposal>(MESSAGE_PROTOCOL, phases);
    p->setMsg(std::make_unique<Message>(
        std::make_unique<MsgHdr>(SENDCONFIG_MSGID, 1, getMyId(), false, kIvn, kAvn), payload, maxSegment));
    return propose(std::move(p));
  }
  // Returns what propose returns: 1 when the proposal was taken, 0 when it was refused.
  int join() { return propose(std::make_unique<Proposal>(JOIN_PROTOCOL)); }

 protected:
  // Called for a phase that needs a vote as well as for the final result; finalVote tells the two
  // apart. Voting on a final result would be wrong, as no protocol is left to vote in.
  void JoinCB(std::unique_ptr<Proposal> p, int protocol) override {
    if (finalVote()) return record(protocol, std::move(p));
    voteWith(std::move(p), VOTE_APPROVE);
  }
  void LeaveCB(std::unique_ptr<Proposal> p, int protocol) override {
    if (finalVote()) return record(protocol, std::move(p));
    voteWith(std::move(p), VOTE_APPROVE);
  }
  // Records at once and never votes, so these protocols get no answer from this provider.
  void StateCB(std::unique_ptr<Proposal> p, int protocol) override { record(protocol, std::move(p)); }
  void ErrorCB(std::unique_ptr<Proposal> p, bool, int) override { record(ERROR_PROTOCOL, std::move(p)); }
  void MessageCB(std::unique_ptr<Proposal> p, int protocol) override {
    // Without a proposal there is nothing to collect the data in, so an empty message is made for
    // the segments to go into.
    if (p == nullptr) {
      p = std::make_unique<Proposal>();
      p->setMsg(std::make_unique<Message>());
    }
    Message* m = p->getMsg();
    // A message with type zero is put together from what the other members sent; this member's own
    // data is skipped. It happens before the finalVote check so that data arriving with the final
    // notification is already in the message when record copies it.
    if (m != nullptr && !m->getType())
      for (const GSProviderData& d : getMsgs())
        if (d.providerId != getMyId()) {
          EXPECT_EQ(PEERMSG_TAKEN, m->peerMsg(d.data.data(), d.data.size()));
        }
    if (finalVote()) return record(protocol, std::move(p));
    // With a nonzero type the message is done when no more segments remain; otherwise it is done
    // when complete() says so. No message at all counts as done. Voting CONTINUE until then is
    // what gives each further segment a phase.
    const bool done = m == nullptr || (m->getType() ? m->isMore() == 0 : m->complete());
    voteWith(std::move(p), done ? VOTE_APPROVE : VOTE_CONTINUE);
  }

 private:
  bool finalVote() {
    const int v = getVote();
    return v == VOTE_APPROVE || v == VOTE_REJECT;
  }
  // Turns the proposal it was handed into the vote, so a message being collected travels along
  // with it; a new proposal is made only when there is none.
  void voteWith(std::unique_ptr<Proposal> p, int vote) {
    if (p == nullptr) p = std::make_unique<Proposal>();
    p->setProtocol(VOTE_PROTOCOL);
    p->setVote(vote);
    // Read before the move, since p is empty by the time the failure text is put together.
    const int prc = p->getProviderRc();
    EXPECT_EQ(1, propose(std::move(p)))
        << "member " << getMyId() << " protocol " << getProtocol() << " running " << inProgress() << " "
        << prc << " exits " << Exits::get().all().size();
  }
  // Vote, sender and phase come from the provider's current protocol, so this must run inside the
  // callback, before another protocol replaces them. The payload is copied because the proposal is
  // destroyed on return.
  void record(int protocol, std::unique_ptr<Proposal> p) {
    Seen s{protocol, getVote(), p != nullptr && p->isOwn(), getSenderID(), {}, getPhase()};
    if (p != nullptr && p->getMsg() != nullptr && p->getMsg()->getData() != nullptr)
      s.payload.assign(p->getMsg()->getData(), p->getMsg()->getData() + p->getMsg()->getLen());
    {
      // The entry is added before notify, so a woken waiter finds it, and the lock is released
      // first because the waiting predicates take it again through seen().
      std::lock_guard<std::mutex> lk(m_);
      seen_.push_back(std::move(s));
    }
    signal_->notify();
  }
  // Not owned; it must outlive the provider, whose callbacks notify it.
  peertest::Signal* signal_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

// The group is declared first because the provider is built on its controller. Teardown goes the
// other way: the provider leaves, the group quits, and the provider is gone before the group is
// destroyed.
struct Member {
  Member(const GroupConfig& cfg, peertest::Signal* s)
      : group(cfg), provider(std::make_unique<TestProvider>(&group.controller(), cfg.nodeNumber, s)) {}
  ~Member() {
    provider->goodbyeGroup();
    group.Quit();
    provider.reset();
  }
  GSGroup group;
  std::unique_ptr<TestProvider> provider;
};

class ProviderTest : public peertest::PeerFixture {
 protected:
  // Members go first, while the fixture's signal and hub that they use still exist.
  ~ProviderTest() override { members_.clear(); }
  TestProvider& add(std::uint32_t node) {
    members_.push_back(std::make_unique<Member>(config(node), &signal_));
    return *members_.back()->provider;
  }
  TestProvider& p(std::size_t i) { return *members_.at(i)->provider; }
  // Joins one member at a time and waits until all those joined so far see the new count: after
  // the second join, members 0 and 1 must both report 2. This fixes the join order, so node 1 is
  // always the first member. The last loop waits for the join protocols to end, so a test starts
  // with idle providers.
  void joinAll() {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      ASSERT_EQ(1, p(i).join());
      for (std::size_t j = 0; j <= i; ++j)
        ASSERT_TRUE(signal_.waitFor([&] { return p(j).getMemberCt() == static_cast<int>(i + 1); }));
    }
    for (std::size_t i = 0; i < members_.size(); ++i)
      ASSERT_TRUE(signal_.waitFor([&] { return p(i).inProgress() == 0; }));
  }
  std::vector<std::unique_ptr<Member>> members_;
};

// Builds a pattern that wraps at 256, so lost or shifted bytes show up. With seed 5 it begins 5,
// 18, 31, and element 20 is 265, stored as 9.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

TEST_F(ProviderTest, FirstMemberLeadsAndTenKilobytesReachEveryMember) {
  for (std::uint32_t n : {1u, 2u, 3u}) add(n);
  joinAll();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(1u, p(i).getGrpLdr());
  const auto payload = bytes(10 * 1024, 5);
  // Asked for one phase: six segments still need a phase each.
  ASSERT_EQ(1, p(1).sendMessage(payload, ONE_PHASE));
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(signal_.waitFor([&] { return !p(i).seenOf(MESSAGE_PROTOCOL).empty(); })) << i;
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = p(i).seenOf(MESSAGE_PROTOCOL);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(payload, got[0].payload) << "member " << i;
    // Index 1 is node 2, the sender: only its copy is its own, yet all three name 2 as the sender.
    EXPECT_EQ(i == 1, got[0].own);
    EXPECT_EQ(2u, got[0].sender);
    EXPECT_GE(got[0].phase, 6u);
  }
  EXPECT_TRUE(Exits::get().all().empty());
}

// The order itself is left open: 3, 1, 2 passes as long as all three members saw 3, 1, 2. The
// sorted check shows that each sender's message arrived exactly once.
TEST_F(ProviderTest, ProposalsOfThreeMembersAreSeenInOneOrderEverywhere) {
  for (std::uint32_t n : {1u, 2u, 3u}) add(n);
  joinAll();
  // All at once: group services run one and answer the others collide;
  // they go again from the retry timer.
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_EQ(1, p(i).sendMessage(bytes(3000, static_cast<std::uint8_t>(i)), N_PHASE));
  // The second function moves time on by the collision retry while waiting; without it the
  // proposals that collided would stay queued.
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(signal_.waitFor([&] { return p(i).seenOf(MESSAGE_PROTOCOL).size() == 3; },
                                [&] { advance(kCollisionRetry); }))
        << "member " << i << " saw " << p(i).seenOf(MESSAGE_PROTOCOL).size();
  auto order = [&](std::size_t i) {
    std::vector<std::uint32_t> o;
    for (auto& s : p(i).seenOf(MESSAGE_PROTOCOL)) o.push_back(s.sender);
    return o;
  };
  auto first = order(0);
  std::vector<std::uint32_t> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3}), sorted);
  EXPECT_EQ(first, order(1));
  EXPECT_EQ(first, order(2));
  EXPECT_TRUE(Exits::get().all().empty());
}

// A refused vote must not be queued either, or it could be cast in a later protocol it was not
// meant for. A null proposal is refused the same way.
TEST_F(ProviderTest, AVoteWithNoProtocolRunningIsRefused) {
  add(1);
  joinAll();
  auto v = std::make_unique<Proposal>(VOTE_PROTOCOL);
  v->setVote(VOTE_APPROVE);
  EXPECT_EQ(0, p(0).propose(std::move(v)));
  EXPECT_EQ(0u, p(0).queued());
  EXPECT_EQ(0, p(0).propose(nullptr));
}

TEST_F(ProviderTest, AProposalAfterTheConnectionFailedEndsTheDaemon) {
  add(1);
  add(2);
  joinAll();
  hub_.kill(2, 1002);
  // The dispatch threads learn of it too (and end the daemon without
  // restart); a proposal must not be left hanging either.
  p(1).sendMessage(bytes(10, 1), N_PHASE);
  ASSERT_TRUE(signal_.waitFor([&] { return !Exits::get().all().empty(); }));
  // Ended: by the provider (4, or 5 for what group services answered) or
  // by the dispatch threads (9) or the node membership (255), or to rejoin
  // once group services are back (kPeerExitRejoin); never left a member
  // that hangs.
  auto all = Exits::get().all();
  for (int c : all) EXPECT_TRUE(c == 4 || c == 5 || c == 9 || c == 255 || c == kPeerExitRejoin) << c;
}

// A bus whose multicasts fail once broken (the transport went away under
// a member that still believes it is connected). The switch is shared: the
// member's threads may still make and use buses after the test body ends.
class BreakableBus : public moxa_gscl::GSBus {
 public:
  BreakableBus(std::unique_ptr<moxa_gscl::GSBus> inner, std::shared_ptr<std::atomic<bool>> broken)
      : inner_(std::move(inner)), broken_(std::move(broken)) {}
  int join(const std::string& g, moxa_gscl::GSBusListener* l) override { return inner_->join(g, l); }
  int leave() override { return inner_->leave(); }
  int multicast(const void* d, std::size_t n) override {
    return broken_->load() ? moxa_gscl::GS_BUS_UNAVAILABLE : inner_->multicast(d, n);
  }
  moxa_gscl::GSBusAddress self() const override { return inner_->self(); }
  int dispatch() override { return inner_->dispatch(); }
  void quit() override { inner_->quit(); }

 private:
  std::unique_ptr<moxa_gscl::GSBus> inner_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

TEST_F(ProviderTest, AFailedConnectionEndsTheDaemonWithFourInsteadOfHanging) {
  auto broken = std::make_shared<std::atomic<bool>>(false);
  GroupConfig cfg = config(1);
  auto hubBuses = hub_.factory(1, 1001);
  // Captures by value, so the factory stays usable for as long as the group keeps it. A null bus
  // from the hub is handed on as null rather than wrapped.
  cfg.busFactory = [broken, hubBuses](const std::string& g) -> std::unique_ptr<moxa_gscl::GSBus> {
    auto inner = hubBuses(g);
    if (inner == nullptr) return nullptr;
    return std::make_unique<BreakableBus>(std::move(inner), broken);
  };
  members_.push_back(std::make_unique<Member>(cfg, &signal_));
  joinAll();
  *broken = true;
  // The switch is set only after joining, which needs working multicasts. The exit is checked
  // without waiting, so it must be recorded before sendMessage returns, with nothing left running
  // or queued.
  EXPECT_EQ(0, p(0).sendMessage(bytes(10, 1), N_PHASE));
  EXPECT_EQ((std::vector<int>{4}), Exits::get().all());
  EXPECT_EQ(0, p(0).inProgress());
  EXPECT_EQ(0u, p(0).queued());
}

TEST_F(ProviderTest, ANotificationFromGroupServicesHasNoSenderAndFourStateBytesAreNone) {
  add(1);
  joinAll();
  GSNotification n;
  n.type = HA_GS_APPROVED_NOTIFICATION;
  n.requestType = HA_GS_STATE_VALUE_CHANGE;
  n.phases = HA_GS_1_PHASE;
  n.phase = 1;
  n.proposer = kGSServicesProviderId;
  n.hasCurrentState = true;
  n.currentState = {1, 2, 3, 4};
  n.members = {1};
  // Calls the handler directly on the test thread, so the recorded entry can be checked without
  // waiting.
  p(0).approvedCb(n);
  auto got = p(0).seenOf(STATE_PROTOCOL);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].sender);
  std::uint8_t buf[60];
  // A length of 0 means no state: the four bytes set above are not reported as one.
  EXPECT_EQ(0, p(0).getCState(buf, sizeof buf));
  EXPECT_EQ(0, p(0).getPState(buf, 0));
  EXPECT_EQ(0, p(0).inProgress());
}

struct AnnouncementCase {
  const char* name;
  std::uint32_t summary;
  std::vector<std::uint32_t> listed;
  // Node number, counted from 1; the provider is p(self - 1).
  std::uint32_t self;  // the provider the announcement reaches
  int exitCode;        // -1: none
  bool expelProposed;
};

// The same three members serve all the rows, so each row has to leave them idle for the next.
// Being listed oneself ends the daemon with 4; a listed member other than the leader has no
// effect, while the listed leader, node 1, is proposed for expulsion.
TEST_F(ProviderTest, AnnouncementsEndOrExpelByTheTable) {
  for (std::uint32_t n : {1u, 2u, 3u}) add(n);
  joinAll();
  const AnnouncementCase cases[] = {
      {"own provider unresponsive", HA_GS_RESPONSIVENESS_NO_RESPONSE, {2}, 2, 4, false},
      {"own provider did answer late", HA_GS_RESPONSIVENESS_RESPONSE, {3}, 3, 4, false},
      {"another unresponsive, seen by a member", HA_GS_RESPONSIVENESS_NO_RESPONSE, {3}, 2, -1, false},
      {"the master unresponsive, seen by a member", HA_GS_TIME_LIMIT_EXCEEDED, {1}, 2, -1, true},
      {"group dissolved", HA_GS_GROUP_DISSOLVED, {}, 2, 255, false},
      {"group services died", HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY, {}, 3, kPeerExitRejoin, false},
  };
  for (const AnnouncementCase& c : cases) {
    Exits::get().clear();
    GSNotification n;
    n.type = HA_GS_ANNOUNCEMENT_NOTIFICATION;
    n.summary = c.summary;
    for (std::uint32_t id : c.listed) n.changing.push_back({id, 0, HA_GS_CHANGE_FAILED});
    TestProvider& target = p(c.self - 1);
    // Approved and rejected expels are both counted, since either way the protocol has ended.
    // Comparing with the count from before keeps earlier entries from passing for this one.
    const std::size_t expelsBefore =
        target.seenOf(EXPEL_PROTOCOL).size() + target.seenOf(EXPEL_PROTOCOL, VOTE_REJECT).size();
    target.announcementCb(n);
    if (c.exitCode < 0) {
      EXPECT_TRUE(Exits::get().all().empty()) << c.name;
    } else {
      EXPECT_EQ(std::vector<int>{c.exitCode}, Exits::get().all()) << c.name;
    }
    if (c.expelProposed) {
      // The expel protocol runs and ends on the proposer.
      EXPECT_TRUE(signal_.waitFor([&] {
        return target.seenOf(EXPEL_PROTOCOL).size() + target.seenOf(EXPEL_PROTOCOL, VOTE_REJECT).size() >
               expelsBefore;
      })) << c.name;
      // Every member has seen the expel end.
      for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(signal_.waitFor([&] { return p(i).inProgress() == 0 && p(i).queued() == 0; })) << c.name;
    } else {
      EXPECT_EQ(0u, target.queued()) << c.name;
    }
  }
}

// A member whose group lost the merge after a partition healed is in no
// group any more: it ends to rejoin (started again by moxad, no failure), to
// join the group that stayed.
TEST_F(ProviderTest, AMergeIntoTheOtherSidesGroupEndsTheDaemonToBeStartedAgain) {
  add(1);
  joinAll();
  GSNotification n;
  n.type = HA_GS_MERGE_NOTIFICATION;
  p(0).mergeCb(n);
  // Comparing the whole list also checks that the end is recorded only once.
  EXPECT_EQ(std::vector<int>{kPeerExitRejoin}, Exits::get().all());
  EXPECT_EQ(0u, p(0).queued());
}

// Only the two codes for a duplicate instance number and a collision are retried. 99 stands for a
// code without a named constant and must come out as Fatal, so an unknown answer is not taken for
// success.
TEST(GsReturnCodes, JudgedByTheTable) {
  struct Row {
    int code;
    GsRcAction action;
  };
  const Row rows[] = {
      {HA_GS_OK, GsRcAction::Accept},
      {HA_GS_NOT_OK, GsRcAction::ConnLost},
      {HA_GS_EXISTS, GsRcAction::Fatal},
      {HA_GS_NO_INIT, GsRcAction::Fatal},
      {HA_GS_NAME_TOO_LONG, GsRcAction::Fatal},
      {HA_GS_NO_MEMORY, GsRcAction::Fatal},
      {HA_GS_BAD_MEMBER_TOKEN, GsRcAction::Fatal},
      {HA_GS_BAD_PARAMETER, GsRcAction::Refuse},
      {HA_GS_BAD_GROUP_ATTRIBUTES, GsRcAction::Fatal},
      {HA_GS_DUPLICATE_INSTANCE_NUMBER, GsRcAction::Retry},
      {HA_GS_COLLIDE, GsRcAction::Retry},
      {HA_GS_SOCK_CREATE_FAILED, GsRcAction::Rejoin},
      {HA_GS_SOCK_INIT_FAILED, GsRcAction::Rejoin},
      {HA_GS_CONNECT_FAILED, GsRcAction::Rejoin},
      {HA_GS_VOTE_NOT_EXPECTED, GsRcAction::Fatal},
      {HA_GS_NOT_SUPPORTED, GsRcAction::Fatal},
      {HA_GS_INVALID_SOURCE_GROUP, GsRcAction::Fatal},
      {HA_GS_UNKNOWN_PROVIDER, GsRcAction::Refuse},
      {HA_GS_INVALID_DEACTIVATE_PHASE, GsRcAction::Fatal},
      {HA_GS_PROVIDER_APPEARS_TWICE, GsRcAction::Refuse},
      {99, GsRcAction::Fatal},
  };
  for (const Row& r : rows) EXPECT_EQ(r.action, judgeGsRc(r.code)) << r.code;
}

// Compares the text, not the pointers. A number without a name, such as 8, still gives a printable
// string.
TEST(ProtocolNames, TraceNames) {
  EXPECT_STREQ("JOIN_PROTOCOL", protocol_name(JOIN_PROTOCOL));
  EXPECT_STREQ("ERROR_PROTOCOL", protocol_name(ERROR_PROTOCOL));
  EXPECT_STREQ("UNKNOWN_PROTOCOL", protocol_name(8));
}

}  // namespace
