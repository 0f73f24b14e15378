#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "GSControllerImpl.h"
#include "moxa_gscl/GSAdmittedNodes.h"
#include "qn_test/gate.h"
#include "GSWire.h"
#include "gs_harness.h"
#include "moxa_gscl/GSSubscriber.h"

namespace gstest {
namespace {

using ::testing::ElementsAre;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each case twice: with buses that deliver on threads of their own, and
// with buses whose deliveries the controller's dispatch threads make (as on
// corosync).
class ThreeMembers : public GroupTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    hub_.setPolled(GetParam());
    add(1);
    add(2);
    add(3);
    joinAll();
  }
};
INSTANTIATE_TEST_SUITE_P(Buses, ThreeMembers, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
  return i.param ? "Polled" : "Threaded";
});

TEST_P(ThreeMembers, MembersAreInJoinOrderAndTheFirstLeads) {
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(members(i), ElementsAre(1u, 2u, 3u));
    EXPECT_EQ(1u, p(i).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_JOIN).back().leader());
  }
  // The last joiner heard its own join's phase and voted in it.
  auto phases = p(2).of(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN);
  ASSERT_EQ(1u, phases.size());
  EXPECT_EQ(3u, phases[0].proposer);
}

TEST_P(ThreeMembers, ProposalsFromAllAreSeenInOneOrderByAll) {
  // Every member proposes three messages, retrying whenever it collides.
  std::vector<int> sent(3, 0);
  std::vector<std::size_t> settled(3, 0);
  // Ends of this member's own proposals: approvals of them and delayed errors.
  auto done = [&](std::size_t i) {
    std::size_t k = p(i).count(HA_GS_DELAYED_ERROR_NOTIFICATION);
    for (auto& n : p(i).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE))
      if (n.proposer == i + 1) ++k;
    return k;
  };
  auto approvedOwn = [&](std::size_t i) {
    std::size_t mine = 0;
    for (auto& n : p(i).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE))
      if (n.proposer == i + 1) ++mine;
    return mine;
  };
  // A proposal sent and not ended yet: it may still be on its way to the
  // group, when no member shows a protocol running.
  auto underWay = [&](std::size_t i) { return sent[i] > 0 && settled[i] == done(i); };
  auto mayPropose = [&](std::size_t i) { return approvedOwn(i) < 3 && !underWay(i); };
  auto allDone = [&] {
    for (std::size_t i = 0; i < 3; ++i)
      if (approvedOwn(i) < 3) return false;
    return true;
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!allDone()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
        << "sent " << sent[0] << " " << sent[1] << " " << sent[2];
    for (std::size_t i = 0; i < 3; ++i) {
      if (!mayPropose(i)) continue;
      std::string text = "m" + std::to_string(i + 1) + "-" + std::to_string(sent[i]);
      std::size_t before = done(i);
      if (p(i).send_message(text.data(), text.size(), HA_GS_N_PHASE, 0) == HA_GS_OK) {
        settled[i] = before;
        ++sent[i];
      }
    }
    // Waits for an end (a proposal that ended lets its member propose
    // again), not for a moment with no protocol running: a proposal still
    // on its way shows none.
    ASSERT_TRUE(signal_.waitFor([&] {
      for (std::size_t i = 0; i < 3; ++i)
        if (p(i).protocolRunning()) return false;
      for (std::size_t i = 0; i < 3; ++i)
        if (mayPropose(i)) return true;
      return allDone();
    })) << "sent "
        << sent[0] << " " << sent[1] << " " << sent[2];
  }
  ASSERT_TRUE(signal_.waitFor([&] {
    for (std::size_t i = 0; i < 3; ++i)
      if (p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) < 9) return false;
    return true;
  }));
  auto order = [&](std::size_t i) {
    // The message comes with the first phase; the approval ends it.
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (auto& n : p(i).of(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE)) {
      if (n.phase != 1 || !n.firstMessage()) continue;
      out.emplace_back(n.protocol, std::string(n.firstMessage()->begin(), n.firstMessage()->end()));
    }
    return out;
  };
  auto first = order(0);
  EXPECT_EQ(first, order(1));
  EXPECT_EQ(first, order(2));
  std::set<std::string> proposers;
  for (auto& [seq, m] : first) proposers.insert(m.substr(0, 2));
  EXPECT_EQ((std::set<std::string>{"m1", "m2", "m3"}), proposers);
}

TEST_P(ThreeMembers, OneRejectRejectsForAll) {
  p(2).setPhaseAction(
      [](RecordingProvider& r, const GSNotification&) { r.vote(HA_GS_VOTE_REJECT, HA_GS_NULL_VOTE); });
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor([&] { return p(i).count(HA_GS_REJECTED_NOTIFICATION) == 1; }));
    auto n = p(i).of(HA_GS_REJECTED_NOTIFICATION)[0];
    EXPECT_EQ(HA_GS_PROVIDER_MESSAGE, n.requestType);
    EXPECT_TRUE(n.summary & HA_GS_EXPLICIT_REJECT);
    EXPECT_EQ(0u, p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE));
  }
}

TEST_P(ThreeMembers, NoVoteWithinTheTimeLimitRejectsAndIsAnnounced) {
  p(2).setPhaseAction([](RecordingProvider&, const GSNotification&) {});  // never votes
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  // Members 1 and 2 voted (their call-backs ran) before time moves.
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1 &&
           p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1;
  }));
  advance(std::chrono::seconds(181));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor([&] { return p(i).count(HA_GS_ANNOUNCEMENT_NOTIFICATION) == 1; }));
    auto r = p(i).of(HA_GS_REJECTED_NOTIFICATION);
    ASSERT_EQ(1u, r.size());
    EXPECT_FALSE(r[0].summary & HA_GS_EXPLICIT_REJECT);
    EXPECT_TRUE(r[0].summary & HA_GS_DEFAULT_REJECT);
    auto a = p(i).of(HA_GS_ANNOUNCEMENT_NOTIFICATION)[0];
    EXPECT_EQ(HA_GS_TIME_LIMIT_EXCEEDED, a.summary);
    ASSERT_EQ(1u, a.changing.size());
    EXPECT_EQ(3u, a.changing[0].providerId);
  }
  // The member that never voted cannot vote late.
  EXPECT_EQ(HA_GS_OK, p(0).send_message("y", 1, HA_GS_1_PHASE, 0));
}

// A bus that passes everything to another; tests change what it sends.
class ForwardingBus : public moxa_gscl::GSBus {
 public:
  explicit ForwardingBus(std::unique_ptr<moxa_gscl::GSBus> inner) : inner_(std::move(inner)) {}
  int join(const std::string& g, moxa_gscl::GSBusListener* l) override { return inner_->join(g, l); }
  int leave() override { return inner_->leave(); }
  int multicast(const void* d, std::size_t n) override { return inner_->multicast(d, n); }
  moxa_gscl::GSBusAddress self() const override { return inner_->self(); }
  int dispatch() override { return inner_->dispatch(); }
  void quit() override { inner_->quit(); }
  int pollFd() const override { return inner_->pollFd(); }
  int dispatchPending() override { return inner_->dispatchPending(); }

 protected:
  moxa_gscl::GSBus& inner() { return *inner_; }

 private:
  std::unique_ptr<moxa_gscl::GSBus> inner_;
};

// A bus that does not send the first `count` messages of one kind: it
// answers `rc` instead (GS_BUS_OK: the message is lost).
class KindFilterBus : public ForwardingBus {
 public:
  KindFilterBus(std::unique_ptr<moxa_gscl::GSBus> inner, moxa_gscl::wire::Kind kind, int rc,
                std::shared_ptr<std::atomic<int>> count)
      : ForwardingBus(std::move(inner)), kind_(kind), rc_(rc), count_(std::move(count)) {}
  int multicast(const void* d, std::size_t n) override {
    if (moxa_gscl::wire::peekKind(d, n) == kind_ && count_->load() > 0) {
      --*count_;
      return rc_;
    }
    return ForwardingBus::multicast(d, n);
  }

 private:
  moxa_gscl::wire::Kind kind_;
  int rc_;
  std::shared_ptr<std::atomic<int>> count_;
};

moxa_gscl::GSBusFactory filtered(moxa_gscl::GSBusFactory inner, moxa_gscl::wire::Kind kind, int rc,
                                 std::shared_ptr<std::atomic<int>> count) {
  return [inner, kind, rc, count](const std::string& g) -> std::unique_ptr<moxa_gscl::GSBus> {
    return std::make_unique<KindFilterBus>(inner(g), kind, rc, count);
  };
}

TEST_F(GroupTest, ATimeOutTheBusRefusedIsSentAgain) {
  auto refusals = std::make_shared<std::atomic<int>>(1);
  addWithBus(
      1, filtered(hub_.factory(1, 1001), moxa_gscl::wire::Kind::Timeout, moxa_gscl::GS_BUS_AGAIN, refusals));
  add(2);
  joinAll();
  p(1).setPhaseAction([](RecordingProvider&, const GSNotification&) {});  // never votes
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1 &&
           p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1;
  }));
  advance(std::chrono::seconds(181));
  // The leader waits again (a real-time safety bound only) once it has
  // been refused.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((refusals->load() > 0 || clock_->waiters() == 0) && std::chrono::steady_clock::now() < bound)
    std::this_thread::yield();
  clock_->advance(std::chrono::seconds(5));
  for (std::size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(signal_.waitFor(
        [&] { return p(i).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
}

// Waits (a real-time safety bound only) until pred() holds.
bool spinUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred())
    if (std::chrono::steady_clock::now() >= end)
      return false;
    else
      std::this_thread::yield();
  return true;
}

// corosync refuses messages for a while when it re-forms its membership (a
// machine too loaded to pass the token in time): a vote refused then must
// still count, or the protocol waits for its time limit (minutes) with the
// proposer's command. The vote goes out again within seconds.
TEST_F(GroupTest, AVoteTheBusRefusedIsSentAgain) {
  struct Case {
    const char* name;
    std::uint32_t refusedNode;  // 1 leads
    int refusals;
  };
  for (const Case& c : {Case{"the leader's vote, once", 1, 1}, Case{"a member's vote, once", 2, 1},
                        Case{"a member's vote, three times", 2, 3}}) {
    SCOPED_TRACE(c.name);
    members_.clear();
    group_ = "Test.Vote." + std::to_string(c.refusedNode) + "." + std::to_string(c.refusals);
    auto refusals = std::make_shared<std::atomic<int>>(0);
    for (std::uint32_t node : {1u, 2u}) {
      if (node == c.refusedNode)
        addWithBus(node, filtered(hub_.factory(node, 1000 + node), moxa_gscl::wire::Kind::Vote,
                                  moxa_gscl::GS_BUS_AGAIN, refusals));
      else
        add(node);
    }
    joinAll();
    refusals->store(c.refusals);
    ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
    // Time moves a second at a time, at most half a minute: far within the
    // 180 s limit the protocol ends approved for both.
    auto approved = [&] { return p(1).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; };
    for (int s = 0; s < 30 && !approved(); ++s) {
      advance(std::chrono::seconds(1));
      spinUntil(approved, std::chrono::milliseconds(200));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(signal_.waitFor(
          [&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
      EXPECT_EQ(0u, p(i).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE));
    }
    EXPECT_EQ(0, refusals->load());
  }
}

// Admission: node 9 is on the bus but not authenticated as the domain's.
// Whatever each member's own view says, the group decides the join by the
// leader's set alone, every member alike: the foreign process stays out,
// hears nothing (its join waits) and nobody hears of a join of it.
TEST_F(GroupTest, AProcessOfANodeOutsideTheDomainStaysOutOfTheGroup) {
  using Views = std::vector<std::optional<std::vector<std::uint32_t>>>;
  struct Case {
    const char* name;
    Views views;  // the admitted set of members 1, 2 and 3
  };
  const Case cases[] = {
      {"all three agree", {{{1, 2, 3}}, {{1, 2, 3}}, {{1, 2, 3}}}},
      // A member whose daemon wrongly counts node 9 (or gives no set) is
      // not asked: the leader's set is the group's.
      {"a member counts node 9", {{{1, 2, 3}}, {{1, 2, 3, 9}}, std::nullopt}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    members_.clear();
    group_ = "Test.Admission." + std::to_string(++round);
    for (std::uint32_t n = 1; n <= 3; ++n) add(n).controller.setAdmittedNodes(c.views[n - 1]);
    joinAll();
    Member& foreign = add(9);  // gives no set of its own
    ASSERT_EQ(HA_GS_OK, foreign.provider->joinGroup());
    // The join was multicast before this message: once every member has
    // the message, the group has decided the join.
    const char msg[] = "after the join";
    ASSERT_TRUE(signal_.waitFor([&] {
      return members(0).size() == 3 && p(0).send_message(msg, sizeof msg, HA_GS_1_PHASE, 0) == HA_GS_OK;
    }));
    ASSERT_TRUE(signal_.waitFor([&] {
      for (std::size_t k = 0; k < 3; ++k)
        if (p(k).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) != 1) return false;
      return true;
    }));
    EXPECT_FALSE(p(3).isJoined());
    EXPECT_EQ(0u, p(3).log().size()) << "the waiting joiner heard something";
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_THAT(members(i), ::testing::ElementsAre(1, 2, 3));
      for (const auto& n : p(i).log())
        for (const auto& m : n.changing) EXPECT_NE(9u, m.providerId);
    }
  }
}

// The leader's daemon authenticates node 9 later: the waiting join goes by
// itself, without its provider asking again.
TEST_F(GroupTest, AWaitingJoinGoesOnceTheLeadersDaemonAuthenticatesItsNode) {
  add(1).controller.setAdmittedNodes(std::vector<std::uint32_t>{1});
  add(9);
  ASSERT_EQ(HA_GS_OK, p(0).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).isJoined(); }));
  ASSERT_EQ(HA_GS_OK, p(1).joinGroup());
  const char msg[] = "after the join";
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).send_message(msg, sizeof msg, HA_GS_1_PHASE, 0) == HA_GS_OK; }));
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  EXPECT_FALSE(p(1).isJoined());
  members_[0]->controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 9});
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(1).isJoined() && members(0).size() == 2 && members(1).size() == 2; }));
  EXPECT_THAT(members(1), ::testing::ElementsAre(1, 9));
  EXPECT_EQ(0u, p(1).count(HA_GS_DELAYED_ERROR_NOTIFICATION));
}

// The leader whose daemon left node 2 out goes; the member that leads now
// authenticates node 2. Nothing more is said in the group (its members are
// idle), yet the waiting join goes: the new leader gives its set as soon as
// it leads.
TEST_F(GroupTest, AWaitingJoinGoesWhenTheNewLeadersDaemonAuthenticatesItsNode) {
  add(1).controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 3});
  add(3).controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2, 3});
  add(2).controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2, 3});
  ASSERT_EQ(HA_GS_OK, p(0).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).isJoined(); }));
  ASSERT_EQ(HA_GS_OK, p(1).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return members(0).size() == 2 && members(1).size() == 2; }));
  ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
  // Node 2's join has been decided (it waits) once every member has the
  // message sent after it.
  const char msg[] = "after the join";
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).send_message(msg, sizeof msg, HA_GS_1_PHASE, 0) == HA_GS_OK; }));
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(0).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1 &&
           p(1).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1;
  }));
  EXPECT_FALSE(p(2).isJoined());
  hub_.kill(1, 1001);
  ASSERT_TRUE(signal_.waitFor([&] { return p(2).isJoined() && members(1).size() == 2; }));
  EXPECT_THAT(members(1), ::testing::ElementsAre(3, 2));
  EXPECT_EQ(0u, p(2).count(HA_GS_DELAYED_ERROR_NOTIFICATION));
}

// From the join that forms the group until its leader has spoken, only
// processes of the leader's node join; the set comes from moxad's file,
// which the controller follows.
TEST_F(GroupTest, TheFormingLeadersFileDecidesAndIsFollowed) {
  char dir[] = "/tmp/gs_admit_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string file = std::string(dir) + "/admitted-nodes";
  std::string why;
  ASSERT_TRUE(moxa_gscl::writeAdmittedNodesFile(file, {1}, &why)) << why;
  addReading(1, file);
  add(2);
  add(3);
  ASSERT_EQ(HA_GS_OK, p(0).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).isJoined(); }));
  ASSERT_EQ(HA_GS_OK, p(1).joinGroup());
  ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
  const char msg[] = "after the joins";
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).send_message(msg, sizeof msg, HA_GS_1_PHASE, 0) == HA_GS_OK; }));
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  EXPECT_THAT(members(0), ::testing::ElementsAre(1));
  // moxad authenticated node 3 (not node 2): node 3's join goes.
  ASSERT_TRUE(moxa_gscl::writeAdmittedNodesFile(file, {1, 3}, &why)) << why;
  ASSERT_TRUE(signal_.waitFor([&] { return p(2).isJoined() && members(0).size() == 2; }));
  EXPECT_THAT(members(0), ::testing::ElementsAre(1, 3));
  EXPECT_FALSE(p(1).isJoined());
  // A file moxad did not write is not used: only node 1 is admitted.
  ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
  ASSERT_TRUE(moxa_gscl::writeAdmittedNodesFile(file + ".x", {1, 2, 3}, &why)) << why;
  ASSERT_EQ(0, ::chmod((file + ".x").c_str(), 0666));
  ASSERT_EQ(0, ::rename((file + ".x").c_str(), file.c_str()));
  // Then moxad's own again, with node 2.
  ASSERT_TRUE(signal_.waitFor([&] {
    return members_[0]->controller.impl().admitted() ==
           std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1});
  }));
  ASSERT_TRUE(moxa_gscl::writeAdmittedNodesFile(file, {1, 2, 3}, &why)) << why;
  ASSERT_TRUE(signal_.waitFor([&] { return p(1).isJoined() && members(0).size() == 3; }));
  members_.clear();
  std::filesystem::remove_all(dir);
}

TEST_F(GroupTest, AJoinDroppedWithTheMembersThatKnewOfItIsAnsweredCollide) {
  // Member 1 never brings newcomers in step, so member 2's join waits
  // among what member 2 keeps until then; then member 1 fails.
  addWithBus(1, filtered(hub_.factory(1, 1001), moxa_gscl::wire::Kind::Sync, moxa_gscl::GS_BUS_OK,
                         std::make_shared<std::atomic<int>>(1000)));
  ASSERT_EQ(HA_GS_OK, p(0).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).isJoined(); }));
  add(2);
  ASSERT_EQ(HA_GS_OK, p(1).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN) == 2; }));
  hub_.kill(1, 1001);
  ASSERT_TRUE(signal_.waitFor([&] { return p(1).count(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN) == 1; }));
  EXPECT_EQ(HA_GS_COLLIDE, p(1).of(HA_GS_DELAYED_ERROR_NOTIFICATION)[0].errorCode);
  // Alone now, it may join again.
  ASSERT_EQ(HA_GS_OK, p(1).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(1).isJoined(); }));
}

TEST_F(GroupTest, AJoinRefusedBeforeTheNewcomerWasInStepIsAnsweredCollide) {
  add(1);
  add(2);
  joinAll();
  p(1).setPhaseAction([](RecordingProvider&, const GSNotification&) {});  // never votes
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  // The leader too has started the phase, and so armed its time limit,
  // before time moves: each member takes the proposal in its own time.
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1 &&
           p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1;
  }));
  // The group is busy: the newcomer's join collides, and the newcomer is
  // brought in step only once the protocol ended.
  add(3);
  ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
  advance(std::chrono::seconds(181));
  ASSERT_TRUE(signal_.waitFor([&] { return p(2).count(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN) == 1; }));
  EXPECT_EQ(HA_GS_COLLIDE, p(2).of(HA_GS_DELAYED_ERROR_NOTIFICATION)[0].errorCode);
  p(1).setPhaseAction(nullptr);
  ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(2).isJoined(); }));
}

TEST_F(GroupTest, ASnapshotTheBusRefusedIsSentAgain) {
  auto refusals = std::make_shared<std::atomic<int>>(1);
  addWithBus(1,
             filtered(hub_.factory(1, 1001), moxa_gscl::wire::Kind::Sync, moxa_gscl::GS_BUS_AGAIN, refusals));
  ASSERT_EQ(HA_GS_OK, p(0).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).isJoined(); }));
  add(2);
  ASSERT_EQ(HA_GS_OK, p(1).joinGroup());
  // The snapshot refused when the newcomer came, its join started without
  // it: the group as it was before the join goes out then, so the newcomer
  // votes on its own join, which ends approved without its time limit
  // (time does not move here).
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(1).isJoined() && members(0).size() == 2 && members(1).size() == 2; }));
  EXPECT_EQ(0, refusals->load());
  EXPECT_EQ(0u, p(1).count(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN));
  EXPECT_THAT(members(1), ElementsAre(1, 2));
  // And it takes part in the group's protocols.
  ASSERT_EQ(HA_GS_OK, p(1).send_message("after", 5, HA_GS_N_PHASE, 0));
  for (std::size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(signal_.waitFor(
        [&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
}

// A bus whose messages of one kind go out only when the test says so, as
// corosync may order a message after a configuration that came meanwhile.
struct HeldMessages {
  std::mutex m;
  bool holding = true;
  void hold() {
    std::lock_guard<std::mutex> lk(m);
    holding = true;
  }
  std::vector<std::pair<moxa_gscl::GSBus*, std::vector<std::uint8_t>>> held;
  // Sends what was held (in order) and holds nothing more.
  void release() {
    std::lock_guard<std::mutex> lk(m);
    holding = false;
    for (auto& [bus, b] : held) bus->multicast(b.data(), b.size());
    held.clear();
  }
};

class HoldingBus : public ForwardingBus {
 public:
  HoldingBus(std::unique_ptr<moxa_gscl::GSBus> inner, moxa_gscl::wire::Kind kind,
             std::shared_ptr<HeldMessages> held)
      : ForwardingBus(std::move(inner)), kind_(kind), held_(std::move(held)) {}
  int multicast(const void* d, std::size_t n) override {
    if (moxa_gscl::wire::peekKind(d, n) == kind_) {
      std::lock_guard<std::mutex> lk(held_->m);
      if (held_->holding) {
        const auto* b = static_cast<const std::uint8_t*>(d);
        held_->held.emplace_back(&inner(), std::vector<std::uint8_t>(b, b + n));
        return moxa_gscl::GS_BUS_OK;
      }
    }
    return ForwardingBus::multicast(d, n);
  }

 private:
  moxa_gscl::wire::Kind kind_;
  std::shared_ptr<HeldMessages> held_;
};

// Two processes come to the group's bus one after the other while the
// first newcomer's join runs without it in step: its snapshot goes out
// but is ordered after the second one's coming, so it names the older
// configuration and nobody takes it. That newcomer dropped what it kept
// with that configuration and can never vote on its join; waiting for the
// join's time limit (180 s a phase) held the whole group, and every change
// proposed meanwhile, for minutes, as in a domain whose managers start
// together on a loaded machine. Time does not move here: both newcomers
// end as members within moments.
TEST_F(GroupTest, ANewcomerWhoseSnapshotCrossedAnotherComingStillJoins) {
  auto held = std::make_shared<HeldMessages>();
  addWithBus(
      1, [inner = hub_.factory(1, 1001), held](const std::string& g) -> std::unique_ptr<moxa_gscl::GSBus> {
        return std::make_unique<HoldingBus>(inner(g), moxa_gscl::wire::Kind::Sync, held);
      });
  ASSERT_EQ(HA_GS_OK, p(0).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).isJoined(); }));
  add(2);
  ASSERT_EQ(HA_GS_OK, p(1).joinGroup());
  // The leader runs the newcomer's join; the newcomer has no snapshot.
  ASSERT_TRUE(signal_.waitFor([&] { return p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN) == 2; }));
  // The third comes; the held snapshot goes out after that (it names the
  // configuration of two).
  add(3);
  ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
  held->release();
  // Each newcomer ends as a member: one whose join was lost with the
  // configuration is told so (HA_GS_COLLIDE) and proposes again, as a
  // provider does; a proposal while the other's join runs collides at once.
  auto becomeMember = [&](std::size_t i) {
    std::size_t errors = 0;  // the answers to its joins seen so far
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!signal_.waitFor([&] {
            return p(i).isJoined() || p(i).count(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN) > errors;
          }))
        return false;
      if (p(i).isJoined()) return true;
      errors = p(i).count(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN);
      EXPECT_EQ(HA_GS_COLLIDE, p(i).of(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN).back().errorCode);
      int rc = HA_GS_COLLIDE;
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((rc = p(i).joinGroup()) == HA_GS_COLLIDE && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
      EXPECT_EQ(HA_GS_OK, rc) << moxa_gscl::gscl_rc_name(rc);
    }
    return p(i).isJoined();
  };
  ASSERT_TRUE(becomeMember(1));
  ASSERT_TRUE(becomeMember(2));
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(signal_.waitFor([&] { return members(i).size() == 3; })) << "member " << i + 1;
}

TEST_P(ThreeMembers, GoodbyeReturnsOnlyOnceTheRunningCallBackEnded) {
  std::atomic<bool> entered{false}, goodbyeReturned{false}, returnedDuringCallBack{false};
  p(1).setPhaseAction([&](RecordingProvider& self, const GSNotification&) {
    entered = true;
    // Until goodbyeGroup has begun on the other thread.
    spinUntil([&] { return self.vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE) == HA_GS_DISCONNECTED; },
              std::chrono::seconds(20));
    // The owner may destroy the provider as soon as goodbyeGroup returned:
    // it must not while this call-back still runs.
    returnedDuringCallBack =
        spinUntil([&] { return goodbyeReturned.load(); }, std::chrono::milliseconds(100));
  });
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(spinUntil([&] { return entered.load(); }, std::chrono::seconds(20)));
  std::thread bye([&] {
    p(1).goodbyeGroup();
    goodbyeReturned = true;
  });
  bye.join();
  EXPECT_FALSE(returnedDuringCallBack);
}

TEST_P(ThreeMembers, DefaultVoteGivenEarlierStandsInLaterPhases) {
  // Member 3 continues in phase 1 with default approve, then stays silent.
  p(2).setPhaseAction([](RecordingProvider& r, const GSNotification& n) {
    if (n.phase == 1) r.vote(HA_GS_VOTE_CONTINUE, HA_GS_VOTE_APPROVE);
  });
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  // The leader arms the phase's timer before it hears of the phase.
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 2 &&
           p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 2;
  }));
  advance(std::chrono::seconds(181));
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  EXPECT_TRUE(p(0).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE)[0].summary &
              HA_GS_DEFAULT_APPROVE);
}

TEST_P(ThreeMembers, TheLeaderLeavingMakesTheNextOldestLeader) {
  ASSERT_EQ(HA_GS_OK, p(0).leaveGroup(7, HA_GS_1_PHASE, 0));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor([&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_LEAVE) == 1; }));
    auto n = p(i).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_LEAVE)[0];
    ASSERT_EQ(1u, n.changing.size());
    EXPECT_EQ(1u, n.changing[0].providerId);
    EXPECT_EQ(7u, n.changing[0].leaveCode);
  }
  ASSERT_TRUE(signal_.waitFor([&] { return !p(0).isJoined(); }));
  // The next protocol names member 2 as leader.
  ASSERT_EQ(HA_GS_OK, p(2).changeStateValue("s", 1, HA_GS_1_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor(
      [&] { return p(1).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_STATE_VALUE_CHANGE) == 1; }));
  auto n = p(1).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_STATE_VALUE_CHANGE)[0];
  EXPECT_THAT(n.members, ElementsAre(2u, 3u));
  EXPECT_EQ(2u, n.leader());
  EXPECT_EQ(0u, p(0).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_STATE_VALUE_CHANGE));
}

TEST_P(ThreeMembers, TheLeaderFailingMakesTheNextOldestLeader) {
  hub_.kill(1, 1001);
  for (std::size_t i = 1; i < 3; ++i) {
    ASSERT_TRUE(
        signal_.waitFor([&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_FAILURE_LEAVE) == 1; }));
    auto n = p(i).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_FAILURE_LEAVE)[0];
    EXPECT_EQ(kGSServicesProviderId, n.proposer);
    EXPECT_THAT(n.members, ElementsAre(2u, 3u));
    ASSERT_EQ(1u, n.changing.size());
    EXPECT_EQ(HA_GS_CHANGE_FAILED, n.changing[0].reason);
  }
  // The new leader keeps time: a silent member is timed out.
  p(2).setPhaseAction([](RecordingProvider&, const GSNotification&) {});
  ASSERT_EQ(HA_GS_OK, p(1).send_message("x", 1, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  advance(std::chrono::seconds(181));
  ASSERT_TRUE(signal_.waitFor([&] { return p(1).count(HA_GS_REJECTED_NOTIFICATION) == 1; }));
}

TEST_P(ThreeMembers, AMemberFailingDuringAMessageProtocolEndsItByImplicitReject) {
  p(2).setPhaseAction([](RecordingProvider&, const GSNotification&) {});  // holds its vote
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(2).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1 &&
           p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1;
  }));
  hub_.kill(3, 1003);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        signal_.waitFor([&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_FAILURE_LEAVE) == 1; }));
    auto log = p(i).log();
    // The rejection of the interrupted protocol, then the failure leave.
    auto rej =
        std::find_if(log.begin(), log.end(), [](auto& n) { return n.type == HA_GS_REJECTED_NOTIFICATION; });
    auto leave = std::find_if(log.begin(), log.end(), [](auto& n) {
      return n.type == HA_GS_APPROVED_NOTIFICATION && n.requestType == HA_GS_FAILURE_LEAVE;
    });
    ASSERT_NE(log.end(), rej);
    ASSERT_LT(rej, leave);
    EXPECT_EQ(HA_GS_FAILURE_LEAVE, rej->requestType);
    EXPECT_FALSE(rej->summary & HA_GS_EXPLICIT_REJECT);
    EXPECT_EQ(1u, rej->proposer);
    ASSERT_EQ(1u, leave->changing.size());
    EXPECT_EQ(3u, leave->changing[0].providerId);
    EXPECT_THAT(leave->members, ElementsAre(1u, 2u));
  }
  EXPECT_FALSE(p(0).protocolRunning());
}

TEST_P(ThreeMembers, AJoinerFailingDuringItsJoinIsRejectedAndNeverLeaves) {
  add(4);
  p(3).setPhaseAction([](RecordingProvider&, const GSNotification&) {});  // never votes
  ASSERT_EQ(HA_GS_OK, p(3).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(3).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN) == 1; }));
  hub_.kill(4, 1004);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor([&] { return p(i).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_JOIN) == 1; }));
    EXPECT_THAT(p(i).of(HA_GS_REJECTED_NOTIFICATION, HA_GS_JOIN)[0].members, ElementsAre(1u, 2u, 3u));
  }
  // The next protocol is the next thing every member hears.
  ASSERT_EQ(HA_GS_OK, p(0).changeStateValue("s", 1, HA_GS_1_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor(
      [&] { return p(1).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_STATE_VALUE_CHANGE) == 1; }));
  EXPECT_EQ(0u, p(1).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_FAILURE_LEAVE));
}

TEST_P(ThreeMembers, ApprovalReplacesTheStateValueAndRejectionKeepsIt) {
  ASSERT_EQ(HA_GS_OK, p(1).changeStateValue("abc", 3, HA_GS_1_PHASE, 0));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor(
        [&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_STATE_VALUE_CHANGE) == 1; }));
    auto n = p(i).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_STATE_VALUE_CHANGE)[0];
    EXPECT_TRUE(n.currentStateUpdated);
    EXPECT_EQ(bytes("abc"), n.currentState);
  }
  p(0).setPhaseAction(
      [](RecordingProvider& r, const GSNotification&) { r.vote(HA_GS_VOTE_REJECT, HA_GS_NULL_VOTE); });
  ASSERT_EQ(HA_GS_OK, p(1).changeStateValue("xyz", 3, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor([&] { return p(2).count(HA_GS_REJECTED_NOTIFICATION) == 1; }));
  auto r = p(2).of(HA_GS_REJECTED_NOTIFICATION)[0];
  EXPECT_EQ(bytes("xyz"), r.proposedState);
  EXPECT_EQ(bytes("abc"), r.currentState);
  // A member joining later gets the current value.
  p(0).setPhaseAction(nullptr);
  add(4);
  ASSERT_EQ(HA_GS_OK, p(3).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p(3).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_JOIN) == 1; }));
  auto j = p(3).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_JOIN)[0];
  EXPECT_EQ(bytes("abc"), j.currentState);
  EXPECT_THAT(j.members, ElementsAre(1u, 2u, 3u, 4u));
}

TEST_P(ThreeMembers, ASecondProposalDuringAProtocolCollides) {
  p(2).setPhaseAction([](RecordingProvider&, const GSNotification&) {});  // holds the protocol open
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  // Proposed at once, member 2 may or may not have seen the first protocol
  // yet: the collision comes as the answer or as a delayed error.
  int rc = p(1).changeStateValue("s", 1, HA_GS_1_PHASE, 0);
  if (rc == HA_GS_OK) {
    ASSERT_TRUE(signal_.waitFor([&] { return p(1).count(HA_GS_DELAYED_ERROR_NOTIFICATION) == 1; }));
    auto e = p(1).of(HA_GS_DELAYED_ERROR_NOTIFICATION)[0];
    EXPECT_EQ(HA_GS_COLLIDE, e.errorCode);
    EXPECT_EQ(HA_GS_STATE_VALUE_CHANGE, e.requestType);
  } else {
    EXPECT_EQ(HA_GS_COLLIDE, rc);
  }
  // Once member 2 knows of the protocol, the answer is immediate.
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  EXPECT_EQ(HA_GS_COLLIDE, p(1).changeStateValue("s", 1, HA_GS_1_PHASE, 0));
  // Only the other members heard the error.
  EXPECT_EQ(0u, p(0).count(HA_GS_DELAYED_ERROR_NOTIFICATION));
  EXPECT_EQ(0u, p(2).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_STATE_VALUE_CHANGE));
}

TEST_P(ThreeMembers, DataOfSeveralMembersInOnePhaseArrivesInMemberOrder) {
  auto attach = [](const char* s) {
    return [s](RecordingProvider& r, const GSNotification& n) {
      if (n.phase == 1)
        r.vote(HA_GS_VOTE_CONTINUE, HA_GS_NULL_VOTE, nullptr, 0, s, 1);
      else
        r.vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
    };
  };
  p(0).setPhaseAction(attach("a"));
  p(1).setPhaseAction([](RecordingProvider& r, const GSNotification& n) {
    r.vote(n.phase == 1 ? HA_GS_VOTE_CONTINUE : HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
  });
  p(2).setPhaseAction(attach("c"));
  ASSERT_EQ(HA_GS_OK, p(1).send_message("m", 1, HA_GS_N_PHASE, 0));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor(
        [&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
    auto phases = p(i).of(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE);
    ASSERT_EQ(2u, phases.size());
    ASSERT_EQ(1u, phases[0].messages.size());
    EXPECT_EQ(2u, phases[0].messages[0].providerId);
    ASSERT_EQ(2u, phases[1].messages.size());
    EXPECT_EQ(1u, phases[1].messages[0].providerId);
    EXPECT_EQ(bytes("a"), phases[1].messages[0].data);
    EXPECT_EQ(3u, phases[1].messages[1].providerId);
    EXPECT_EQ(bytes("c"), phases[1].messages[1].data);
  }
}

TEST_P(ThreeMembers, AVoteWithNoPhaseAwaitingItIsRefused) {
  EXPECT_EQ(HA_GS_VOTE_NOT_EXPECTED, p(0).vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE));
  EXPECT_EQ(HA_GS_BAD_PARAMETER, p(0).vote(7, HA_GS_NULL_VOTE));
}

TEST_F(GroupTest, ExpelRunsTheDeactivateScriptOfTheExpelled) {
  std::mutex m;
  std::vector<std::string> ran;
  auto runner = [&](std::uint32_t node) {
    return [&, node](const std::string& path, const std::string& flag) {
      std::lock_guard<std::mutex> lk(m);
      ran.push_back(std::to_string(node) + " " + path + " " + flag);
      return 0;
    };
  };
  for (std::uint32_t n = 1; n <= 3; ++n) add(n, runner(n));
  for (auto& mb : members_) mb->controller.setDeactivatePath("/usr/sbin/stop-node");
  joinAll();
  GSExpelRequest r;
  r.providers = {3};
  r.deactivateFlag = "EXPEL";
  ASSERT_EQ(HA_GS_OK, p(0).expelMembers(r));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(signal_.waitFor([&] { return p(i).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_EXPEL) == 1; }));
    auto n = p(i).of(HA_GS_APPROVED_NOTIFICATION, HA_GS_EXPEL)[0];
    ASSERT_EQ(1u, n.changing.size());
    EXPECT_EQ(HA_GS_CHANGE_EXPELLED, n.changing[0].reason);
  }
  // The expelled member heard the expel but did not vote in it.
  EXPECT_EQ(1u, p(2).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_EXPEL));
  ASSERT_TRUE(signal_.waitFor([&] { return !p(2).isJoined(); }));
  std::lock_guard<std::mutex> lk(m);
  EXPECT_THAT(ran, ElementsAre("3 /usr/sbin/stop-node EXPEL"));
}

TEST_F(GroupTest, AJoinWithTheIdOfAMemberIsRefused) {
  add(1);
  joinAll();
  Member twin(hub_, 1, group_, &signal_, nullptr, 2001);  // same node number, another process
  twin.provider->joinGroup();
  ASSERT_TRUE(signal_.waitFor([&] { return twin.provider->count(HA_GS_DELAYED_ERROR_NOTIFICATION) == 1; }));
  EXPECT_EQ(HA_GS_DUPLICATE_INSTANCE_NUMBER,
            twin.provider->of(HA_GS_DELAYED_ERROR_NOTIFICATION)[0].errorCode);
  EXPECT_FALSE(twin.provider->isJoined());
}

TEST_F(GroupTest, AMemberWhoseDispatchDoesNotAnswerIsAnnounced) {
  for (std::uint32_t n = 1; n <= 3; ++n) {
    add(n);
    members_.back()->controller.setResponsiveness(GSResponsiveness{1, 300, 180});
  }
  joinAll();
  members_[2]->controller.quit();  // member 3 runs no call-backs any more
  auto announced = [&](std::size_t i) {
    for (auto& n : p(i).of(HA_GS_ANNOUNCEMENT_NOTIFICATION))
      if (n.summary == HA_GS_RESPONSIVENESS_NO_RESPONSE) return true;
    return false;
  };
  // Time moves in steps until a round was asked and its answer time ran
  // out; how many steps that takes depends on when the engine's threads
  // get to run, so the bound is real time, not a number of steps.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!announced(0) && std::chrono::steady_clock::now() < giveUp) {
    advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(signal_.waitFor([&] { return announced(i); }));
    for (auto& n : p(i).of(HA_GS_ANNOUNCEMENT_NOTIFICATION)) {
      if (n.summary != HA_GS_RESPONSIVENESS_NO_RESPONSE) continue;
      ASSERT_EQ(1u, n.changing.size());
      EXPECT_EQ(3u, n.changing[0].providerId);
    }
  }
}

class HostSubscriber : public GSSubscriber {
 public:
  HostSubscriber(GSController* c, Signal* s) : GSSubscriber(c, kGSHostMembershipGroup), s_(s) {}
  // Before the members go: a callback may be running on a dispatch thread.
  ~HostSubscriber() override { unsubscribe(); }
  void subscribeCb(std::uint32_t type, const std::vector<std::uint32_t>& m) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      events.emplace_back(type, m);
    }
    s_->notify();
  }
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> events;
  Signal* s_;
};

// The nodes a subscriber's events add up to.
std::set<std::uint32_t> nodesSeen(HostSubscriber& sub) {
  std::lock_guard<std::mutex> lk(sub.mu);
  std::set<std::uint32_t> nodes;
  for (auto& [t, m] : sub.events) {
    if (t == HA_GS_SUBSCRIPTION_MEMBERSHIP) nodes = {m.begin(), m.end()};
    if (t == HA_GS_SUBSCRIPTION_DELTA_JOIN) nodes.insert(m.begin(), m.end());
    if (t == HA_GS_SUBSCRIPTION_DELTA_LEAVE)
      for (auto x : m) nodes.erase(x);
  }
  return nodes;
}

TEST_F(GroupTest, HostMembershipFollowsTheConnectedNodes) {
  add(1);
  add(2);
  add(3);
  HostSubscriber sub(&members_[0]->controller, &signal_);
  ASSERT_EQ(HA_GS_OK, sub.subscribe());
  auto has = [&](std::uint32_t type, std::vector<std::uint32_t> want) {
    std::lock_guard<std::mutex> lk(sub.mu);
    for (auto& [t, m] : sub.events)
      if (t == type && m == want) return true;
    return false;
  };
  // The first complete view may come before or after all three are in.
  ASSERT_TRUE(signal_.waitFor([&] { return nodesSeen(sub) == std::set<std::uint32_t>{1, 2, 3}; }));
  hub_.kill(3, 1003);
  ASSERT_TRUE(signal_.waitFor([&] { return has(HA_GS_SUBSCRIPTION_DELTA_LEAVE, {3}); }));
  EXPECT_EQ(HA_GS_NOT_SUPPORTED, GSSubscriber(&members_[0]->controller, "Other").subscribe());
  sub.unsubscribe();
}

// A node this node's moxad has not authenticated is not present for the
// domain, whatever its processes announce; it is once it is authenticated.
TEST_F(GroupTest, HostMembershipLeavesOutANodeThatIsNotAdmitted) {
  add(1).controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2});
  add(2);
  add(9);
  HostSubscriber sub(&members_[0]->controller, &signal_);
  ASSERT_EQ(HA_GS_OK, sub.subscribe());
  // Node 2's own follower (no set given) sees node 9.
  HostSubscriber two(&members_[1]->controller, &signal_);
  ASSERT_EQ(HA_GS_OK, two.subscribe());
  ASSERT_TRUE(signal_.waitFor([&] { return nodesSeen(two) == std::set<std::uint32_t>{1, 2, 9}; }));
  ASSERT_TRUE(signal_.waitFor([&] { return nodesSeen(sub) == std::set<std::uint32_t>{1, 2}; }));
  members_[0]->controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2, 9});
  ASSERT_TRUE(signal_.waitFor([&] { return nodesSeen(sub) == std::set<std::uint32_t>{1, 2, 9}; }));
  members_[0]->controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2});
  ASSERT_TRUE(signal_.waitFor([&] { return nodesSeen(sub) == std::set<std::uint32_t>{1, 2}; }));
  two.unsubscribe();
  sub.unsubscribe();
}

// corosync stopped and started again under node 2: its subscriber hears
// that group services died, and once the transport is back (the follower
// tries once a virtual second) a whole view with every node again, while
// node 1 sees node 2 leave and come back.
TEST_F(GroupTest, HostMembershipConnectsAgainAfterTheTransportFailed) {
  add(1);
  add(2);
  HostSubscriber one(&members_[0]->controller, &signal_), two(&members_[1]->controller, &signal_);
  ASSERT_EQ(HA_GS_OK, one.subscribe());
  ASSERT_EQ(HA_GS_OK, two.subscribe());
  // The nodes each subscriber holds now, replayed from its events.
  auto view = [](HostSubscriber& sub) {
    std::lock_guard<std::mutex> lk(sub.mu);
    std::set<std::uint32_t> nodes;
    for (auto& [t, m] : sub.events) {
      if (t == HA_GS_SUBSCRIPTION_MEMBERSHIP) nodes = {m.begin(), m.end()};
      if (t == HA_GS_SUBSCRIPTION_GS_HAS_DIED) nodes.clear();
      if (t == HA_GS_SUBSCRIPTION_DELTA_JOIN) nodes.insert(m.begin(), m.end());
      if (t == HA_GS_SUBSCRIPTION_DELTA_LEAVE)
        for (auto x : m) nodes.erase(x);
    }
    return nodes;
  };
  auto count = [](HostSubscriber& sub, std::uint32_t type) {
    std::lock_guard<std::mutex> lk(sub.mu);
    return std::count_if(sub.events.begin(), sub.events.end(),
                         [&](const auto& e) { return e.first == type; });
  };
  const std::set<std::uint32_t> both{1, 2};
  ASSERT_TRUE(signal_.waitFor([&] { return view(one) == both && view(two) == both; }));
  hub_.kill(2, 1002);
  ASSERT_TRUE(signal_.waitFor([&] {
    return count(two, HA_GS_SUBSCRIPTION_GS_HAS_DIED) == 1 && view(one) == std::set<std::uint32_t>{1};
  }));
  EXPECT_TRUE(view(two).empty());
  hub_.revive(2, 1002);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(view(one) == both && view(two) == both) && std::chrono::steady_clock::now() < end) {
    clock_->advance(std::chrono::seconds(1));
    spinUntil([&] { return view(one) == both && view(two) == both; }, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(both, view(two));
  EXPECT_EQ(both, view(one));
  EXPECT_EQ(2, count(two, HA_GS_SUBSCRIPTION_MEMBERSHIP));
  one.unsubscribe();
  two.unsubscribe();
}

// A bus that sees the deliveries of a provider's group on their way to the
// engine (the follower of "HostMembership" keeps a thread of its own, and
// its deliveries pass unseen).
class WatchingBus : public ForwardingBus, public moxa_gscl::GSBusListener {
 public:
  using ForwardingBus::ForwardingBus;
  int join(const std::string& g, moxa_gscl::GSBusListener* l) override {
    if (g == kGSHostMembershipGroup) return ForwardingBus::join(g, l);
    listener_ = l;
    return ForwardingBus::join(g, this);
  }
  void busConfiguration(const std::vector<moxa_gscl::GSBusAddress>& members,
                        const std::vector<moxa_gscl::GSBusAddress>& joined,
                        const std::vector<moxa_gscl::GSBusLeaver>& left) override {
    listener_->busConfiguration(members, joined, left);
  }

 protected:
  moxa_gscl::GSBusListener* listener_ = nullptr;
};

// Notes the thread that made its last delivery.
class ThreadNotingBus : public WatchingBus {
 public:
  ThreadNotingBus(std::unique_ptr<moxa_gscl::GSBus> inner, std::shared_ptr<std::atomic<std::thread::id>> t)
      : WatchingBus(std::move(inner)), thread_(std::move(t)) {}
  void busDeliver(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) override {
    thread_->store(std::this_thread::get_id());
    listener_->busDeliver(from, data, length);
  }

 private:
  std::shared_ptr<std::atomic<std::thread::id>> thread_;
};

// On a bus with a descriptor no thread of the bus's hands deliveries to the
// dispatch threads: the dispatch thread makes them itself and runs the
// call-backs they bring (here the only one, so the thread that delivered a
// message is the one in its call-back).
TEST_F(GroupTest, APolledBusDeliversOnTheThreadThatRunsTheCallBack) {
  hub_.setPolled(true);
  auto deliverer = std::make_shared<std::atomic<std::thread::id>>();
  moxa_gscl::GSBusFactory inner = hub_.factory(1, 1001);
  GSControllerConfig cfg;
  cfg.nodeNumber = 1;
  cfg.busFactory = [inner, deliverer](const std::string& g) -> std::unique_ptr<moxa_gscl::GSBus> {
    return std::make_unique<ThreadNotingBus>(inner(g), deliverer);
  };
  GSController controller;
  ASSERT_EQ(HA_GS_OK, controller.initialise(cfg));
  RecordingProvider p(&controller, group_.c_str(), &signal_);
  std::thread dispatcher([&] {
    while (controller.dispatch(1) == HA_GS_OK) {
    }
  });
  std::atomic<int> sameThread{0};
  p.setPhaseAction([&](RecordingProvider& self, const GSNotification& n) {
    if (n.requestType == HA_GS_PROVIDER_MESSAGE)
      sameThread += deliverer->load() == std::this_thread::get_id();
    self.vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
  });
  ASSERT_EQ(HA_GS_OK, p.joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return p.count(HA_GS_APPROVED_NOTIFICATION, HA_GS_JOIN) == 1; }));
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(HA_GS_OK, p.send_message("x", 1, HA_GS_N_PHASE, 0));
    ASSERT_TRUE(
        signal_.waitFor([&] { return p.count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == i; }));
  }
  EXPECT_EQ(3, sameThread.load());
  p.goodbyeGroup();
  controller.quit();
  dispatcher.join();
}

// Two providers of one process in two groups, on buses with descriptors:
// while a call-back of the first runs on the dispatch thread that waited on
// the buses, the other dispatch thread takes over the waiting, so the
// second provider's protocol goes on (here the first call-back waits for
// it; without the hand-over it would wait in vain).
TEST_F(GroupTest, WhileOneProvidersCallBackRunsAnotherProvidersBusIsServed) {
  hub_.setPolled(true);
  GSControllerConfig cfg;
  cfg.nodeNumber = 1;
  cfg.busFactory = hub_.factory(1, 1001);
  GSController controller;
  ASSERT_EQ(HA_GS_OK, controller.initialise(cfg));
  RecordingProvider a(&controller, "Group.A", &signal_), b(&controller, "Group.B", &signal_);
  std::thread threads[2];
  for (auto& t : threads)
    t = std::thread([&] {
      while (controller.dispatch(1) == HA_GS_OK) {
      }
    });
  ASSERT_EQ(HA_GS_OK, a.joinGroup());
  ASSERT_EQ(HA_GS_OK, b.joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] { return a.isJoined() && b.isJoined(); }));
  std::atomic<bool> sawB{false};
  a.setPhaseAction([&](RecordingProvider& self, const GSNotification&) {
    ASSERT_EQ(HA_GS_OK, b.send_message("b", 1, HA_GS_N_PHASE, 0));
    sawB = spinUntil([&] { return b.count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; },
                     std::chrono::seconds(20));
    self.vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
  });
  ASSERT_EQ(HA_GS_OK, a.send_message("a", 1, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(
      signal_.waitFor([&] { return a.count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  EXPECT_TRUE(sawB.load());
  a.goodbyeGroup();
  b.goodbyeGroup();
  controller.quit();
  for (auto& t : threads) t.join();
}

// Counts the proposals it delivered, each once the engine took it.
class ProposalCountingBus : public WatchingBus {
 public:
  ProposalCountingBus(std::unique_ptr<moxa_gscl::GSBus> inner, std::shared_ptr<std::atomic<int>> n)
      : WatchingBus(std::move(inner)), count_(std::move(n)) {}
  void busDeliver(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) override {
    listener_->busDeliver(from, data, length);
    if (moxa_gscl::wire::peekKind(data, length) == moxa_gscl::wire::Kind::Propose) ++*count_;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

using qn_test::Gate;

// One provider on two dispatch threads, as in the recovery daemon. While a
// call-back of the leader's runs (here until the test lets it go), the
// other dispatch thread reads its bus: a proposal made meanwhile gets its
// time limit from the leader and ends by it for the others. What that
// reading brought for the leader's provider runs after the call-back, in
// order, never beside it.
TEST_F(GroupTest, WhileTheLeadersCallBackRunsItsBusIsReadAndTimeLimitsRun) {
  hub_.setPolled(true);
  auto proposals = std::make_shared<std::atomic<int>>(0);
  moxa_gscl::GSBusFactory inner = hub_.factory(1, 1001);
  addWithBus(1, [inner, proposals](const std::string& g) -> std::unique_ptr<moxa_gscl::GSBus> {
    return std::make_unique<ProposalCountingBus>(inner(g), proposals);
  });
  add(2);
  joinAll();
  Gate gate;
  std::atomic<bool> held{false}, inside{false}, beside{false};
  p(0).setPhaseAction([&](RecordingProvider& self, const GSNotification& n) {
    if (inside.exchange(true)) beside = true;
    self.vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
    if (n.firstMessage() && *n.firstMessage() == bytes("x")) {
      held = true;
      // The test waits for this on signal_, which only the records tell
      // (ours after the call-back): member 2's approval may be the last.
      signal_.notify();
      gate.wait();
    }
    inside = false;
  });
  p(1).setPhaseAction([](RecordingProvider& self, const GSNotification& n) {
    if (n.firstMessage() && *n.firstMessage() == bytes("x")) self.vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
  });  // never votes on "y"
  ASSERT_EQ(HA_GS_OK, p(1).send_message("x", 1, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor([&] { return held.load(); }));
  // Member 1 voted before it stopped; "x" ends for member 2.
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(1).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  const int before = proposals->load();
  ASSERT_EQ(HA_GS_OK, p(1).send_message("y", 1, HA_GS_N_PHASE, 10));
  // The leader took the proposal (and armed its time limit) while its
  // call-back still runs.
  EXPECT_TRUE(spinUntil([&] { return proposals->load() > before; }, std::chrono::seconds(20)));
  advance(std::chrono::seconds(10));
  EXPECT_TRUE(
      signal_.waitFor([&] { return p(1).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  EXPECT_EQ(0u, p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_PROVIDER_MESSAGE));
  gate.open();
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
  std::vector<int> types;
  std::vector<std::uint64_t> protocols;
  for (const auto& n : p(0).log())
    if (n.requestType == HA_GS_PROVIDER_MESSAGE && n.type != HA_GS_ANNOUNCEMENT_NOTIFICATION) {
      types.push_back(n.type);
      protocols.push_back(n.protocol);
    }
  EXPECT_THAT(types, ElementsAre(HA_GS_N_PHASE_NOTIFICATION, HA_GS_APPROVED_NOTIFICATION,
                                 HA_GS_N_PHASE_NOTIFICATION, HA_GS_REJECTED_NOTIFICATION));
  ASSERT_EQ(4u, protocols.size());
  EXPECT_EQ(protocols[0], protocols[1]);
  EXPECT_EQ(protocols[2], protocols[3]);
  EXPECT_LT(protocols[0], protocols[2]);
  EXPECT_FALSE(beside.load());
}

// The controller alone: a source whose reading posts a task of the owner
// whose call-back runs. The other dispatch thread reads it meanwhile; the
// task runs once the call-back ended, on whichever thread, never beside it.
TEST(GSControllerSources, WhatIsReadDuringAnOwnersCallBackWaitsForIt) {
  GSController controller;
  GSControllerImpl& impl = controller.impl();
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  const int owner = 0;
  std::mutex m;
  std::vector<int> ran;  // the tasks that ran, in order
  std::atomic<int> reads{0}, running{0};
  std::atomic<bool> beside{false};
  Gate gate;
  auto task = [&](int i) {
    if (running.fetch_add(1) != 0) beside = true;
    if (i == 1) gate.wait();
    {
      std::lock_guard<std::mutex> lk(m);
      ran.push_back(i);
    }
    --running;
  };
  impl.addSource(&owner, fd, [&] {
    std::uint64_t v = 0;
    if (::read(fd, &v, sizeof v) != sizeof v) return;
    const int i = ++reads;
    impl.post(&owner, [&task, i] { task(i); });
  });
  struct Dispatchers {
    GSControllerImpl& impl;
    std::thread threads[2];
    ~Dispatchers() {
      impl.quit();
      for (auto& t : threads) t.join();
    }
  } dispatchers{impl, {}};
  for (auto& t : dispatchers.threads)
    t = std::thread([&] {
      while (impl.dispatch(1) == HA_GS_OK) {
      }
    });
  const std::uint64_t one = 1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof one), ::write(fd, &one, sizeof one));
  ASSERT_TRUE(spinUntil([&] { return running.load() == 1; }, std::chrono::seconds(20)));
  // Task 1 runs and waits; each descriptor write is read by the other thread.
  for (int i = 2; i <= 3; ++i) {
    ASSERT_EQ(static_cast<ssize_t>(sizeof one), ::write(fd, &one, sizeof one));
    ASSERT_TRUE(spinUntil([&] { return reads.load() == i; }, std::chrono::seconds(20))) << "read " << i;
  }
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_TRUE(ran.empty());
  }
  gate.open();
  EXPECT_TRUE(spinUntil(
      [&] {
        std::lock_guard<std::mutex> lk(m);
        return ran.size() == 3;
      },
      std::chrono::seconds(20)));
  impl.removeSource(&owner);
  ::close(fd);
  std::lock_guard<std::mutex> lk(m);
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  EXPECT_FALSE(beside.load());
}

// A bus that dies as soon as it joined (corosync gone right after the
// connection was made), once.
class DyingBus : public ForwardingBus {
 public:
  DyingBus(std::unique_ptr<moxa_gscl::GSBus> inner, moxa_gscl::GSLocalHub* hub, std::uint32_t pid,
           std::shared_ptr<std::atomic<bool>> die)
      : ForwardingBus(std::move(inner)), hub_(hub), pid_(pid), die_(std::move(die)) {}
  int join(const std::string& g, moxa_gscl::GSBusListener* l) override {
    const int rc = ForwardingBus::join(g, l);
    if (g != kGSHostMembershipGroup && rc == moxa_gscl::GS_BUS_OK && die_->exchange(false))
      hub_->kill(1, pid_);
    return rc;
  }

 private:
  moxa_gscl::GSLocalHub* hub_;
  std::uint32_t pid_;
  std::shared_ptr<std::atomic<bool>> die_;
};

// The bus a dispatch thread waits on fails at once: the provider hears
// once that group services died, however the dispatch thread and the bus
// thread meet (several rounds, since they race), and joins again once the
// transport is back.
TEST_F(GroupTest, AFailedPolledBusIsAnnouncedOnce) {
  hub_.setPolled(true);
  for (std::uint32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t pid = 2000 + round;
    auto die = std::make_shared<std::atomic<bool>>(true);
    moxa_gscl::GSBusFactory inner = hub_.factory(1, pid);
    moxa_gscl::GSLocalHub* hub = &hub_;
    members_.push_back(std::make_unique<Member>(
        hub_, 1, group_, &signal_, nullptr, pid,
        [inner, hub, pid, die](const std::string& g) -> std::unique_ptr<moxa_gscl::GSBus> {
          return std::make_unique<DyingBus>(inner(g), hub, pid, die);
        }));
    RecordingProvider& provider = *members_.back()->provider;
    auto died = [&] {
      std::size_t n = 0;
      for (const auto& a : provider.of(HA_GS_ANNOUNCEMENT_NOTIFICATION))
        n += a.summary == HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
      return n;
    };
    provider.joinGroup();
    ASSERT_TRUE(signal_.waitFor([&] { return died() >= 1; }));
    hub_.revive(1, pid);
    // The bus thread tries again once a (virtual) second; a real-time bound only.
    int rc = HA_GS_NOT_OK;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rc != HA_GS_OK && std::chrono::steady_clock::now() < end) {
      rc = provider.joinGroup();
      if (rc != HA_GS_OK) {
        clock_->advance(std::chrono::seconds(1));
        std::this_thread::yield();
      }
    }
    ASSERT_EQ(HA_GS_OK, rc);
    // What the failure brought was posted before the new bus joined; the
    // join's approval comes after it.
    ASSERT_TRUE(signal_.waitFor([&] { return provider.isJoined(); }));
    EXPECT_EQ(1u, died());
    members_.pop_back();
  }
}

// goodbye() waits for the provider's running call-back; meanwhile its bus
// brings more (another member failed). The dispatch threads neither read
// that nor spin on the descriptor: they stay idle.
TEST_F(GroupTest, GoodbyeWaitingForACallBackLeavesTheDispatchThreadsIdle) {
  hub_.setPolled(true);
  add(1);
  add(2);
  joinAll();
  Gate gate;
  std::atomic<bool> held{false};
  p(0).setPhaseAction([&](RecordingProvider& self, const GSNotification&) {
    self.vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
    held = true;
    // The test waits for this on signal_, which only the records tell
    // (ours after the call-back): member 2's approval may be the last.
    signal_.notify();
    gate.wait();
  });
  ASSERT_EQ(HA_GS_OK, p(0).send_message("x", 1, HA_GS_N_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor([&] { return held.load(); }));
  std::thread leaving([&] { p(0).goodbyeGroup(); });
  ASSERT_TRUE(spinUntil([&] { return p(0).vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE) == HA_GS_DISCONNECTED; },
                        std::chrono::seconds(20)));
  hub_.kill(2, 1002);
  // The leaving provider's bus is off its controller's dispatch threads (a
  // readable descriptor nobody reads would have one spin on it): they watch
  // no source and have nothing to run. Bounded well within the gate's own
  // bound, which would end the call-back and so the wait.
  GSControllerImpl& impl = members_.at(0)->controller.impl();
  const bool settled = impl.waitSettled(0, std::chrono::seconds(5));
  gate.open();
  leaving.join();
  EXPECT_TRUE(settled);
}

// The controller's timers, armed in any order on the virtual clock: each
// runs once its time came, none before. The timer thread is woken only for
// a timer earlier than the one it waits for, so an earlier one armed while
// it waits must still wake it, and a cancelled one must leave it waiting
// for the next.
TEST(GSControllerTimers, EachRunsWhenItsTimeCame) {
  struct Arm {
    int seconds;
    bool cancel;
  };
  struct Case {
    const char* name;
    std::vector<Arm> arms;
  };
  const Case cases[] = {
      {"earlier armed while a later one waits", {{180, false}, {5, false}}},
      {"later armed while an earlier one waits", {{5, false}, {180, false}}},
      {"the earlier cancelled", {{5, true}, {10, false}}},
      {"several at one time", {{7, false}, {7, false}, {3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qn::ScopedVirtualClock clock;
    GSController controller;
    GSControllerImpl& impl = controller.impl();
    const qn::MonoTime start = clock->now();
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ran;  // the seconds of each timer that ran, in order
    for (const Arm& a : c.arms) {
      const std::uint64_t id = impl.addTimer(start + std::chrono::seconds(a.seconds), [&, s = a.seconds] {
        std::lock_guard<std::mutex> lk(m);
        ran.push_back(s);
        cv.notify_all();
      });
      if (a.cancel) impl.cancelTimer(id);
    }
    // Time moves from one armed time to the next; once the timer thread
    // took its turn, exactly the timers due by then have run.
    std::set<int> steps;
    for (const Arm& a : c.arms) steps.insert(a.seconds);
    int now = 0;
    for (int step : steps) {
      // The timer thread waits for a time (not for a timer to come).
      ASSERT_TRUE(clock->waitForWaiters(1));
      clock->advance(std::chrono::seconds(step - now));
      now = step;
      std::size_t due = 0;
      for (const Arm& a : c.arms) due += !a.cancel && a.seconds <= step;
      std::unique_lock<std::mutex> lk(m);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return ran.size() >= due; }))
          << "at " << step;
      lk.unlock();
      ASSERT_TRUE(clock->waitIdle());
      lk.lock();
      EXPECT_EQ(due, ran.size()) << "at " << step;
    }
  }
}

// On the system clock (whose waits, unlike the virtual clock's, do not
// look again on their own): a timer armed while the thread waits for a
// later one runs at its time, not at the later one's.
TEST(GSControllerTimers, AnEarlierTimerWakesTheThreadWaitingForALaterOne) {
  GSController controller;
  GSControllerImpl& impl = controller.impl();
  std::mutex m;
  std::condition_variable cv;
  bool late = false, early = false;
  const qn::MonoTime hour = qn::clock().now() + std::chrono::hours(1);
  impl.addTimer(hour, [&] {
    std::lock_guard<std::mutex> lk(m);
    late = true;
  });
  // The thread waits for the hour (a safety bound only).
  ASSERT_TRUE(impl.waitTimerThreadWaitsUntil(hour, std::chrono::seconds(20)));
  impl.addTimer(qn::clock().now() + std::chrono::milliseconds(1), [&] {
    std::lock_guard<std::mutex> lk(m);
    early = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  // A safety bound only.
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return early; }));
  EXPECT_FALSE(late);
}

TEST(GSNames, CodesAndVotesHaveTheirNames) {
  EXPECT_STREQ("HA_GS_OK", moxa_gscl::gscl_rc_name(HA_GS_OK));
  EXPECT_STREQ("HA_GS_COLLIDE", moxa_gscl::gscl_rc_name(16));
  EXPECT_STREQ("HA_GS_PROVIDER_APPEARS_TWICE", moxa_gscl::gscl_rc_name(25));
  EXPECT_STREQ("HA_GS_UNKNOWN_RC", moxa_gscl::gscl_rc_name(99));
  EXPECT_STREQ("HA_GS_VOTE_REJECT", moxa_gscl::gscl_vote_name(3));
  EXPECT_STREQ("UNKNOWN_TYPE", moxa_gscl::gscl_vote_name(4));
}

TEST(GSControllerTest, RefusesUseBeforeInitialise) {
  GSController c(0x30018);
  EXPECT_EQ(HA_GS_NO_INIT, c.dispatch(0));
  GSProvider p(&c, "G", 1, "G");
  EXPECT_EQ(HA_GS_NO_INIT, p.joinGroup());
  GSControllerConfig cfg;
  cfg.nodeNumber = kGSServicesProviderId;
  EXPECT_EQ(HA_GS_BAD_PARAMETER, c.initialise(cfg));
  EXPECT_EQ(0x30018u, c.getClientValue());
}

// A case with either kind of bus (see ThreeMembers).
class EitherBus : public GroupTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { hub_.setPolled(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Buses, EitherBus, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
  return i.param ? "Polled" : "Threaded";
});

// corosync stopped and started again under member 2: it hears that group
// services died, is no member any more, and once the transport is back its
// provider may join again (before, every call answered HA_GS_DISCONNECTED).
TEST_P(EitherBus, AMemberWhoseTransportFailedConnectsAgainAndJoins) {
  add(1);
  add(2);
  joinAll();
  hub_.kill(2, 1002);
  ASSERT_TRUE(signal_.waitFor([&] {
    for (const auto& n : p(1).of(HA_GS_ANNOUNCEMENT_NOTIFICATION))
      if (n.summary == HA_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY) return true;
    return false;
  }));
  ASSERT_TRUE(signal_.waitFor([&] { return members(0) == std::vector<std::uint32_t>{1}; }));
  EXPECT_FALSE(p(1).isJoined());
  EXPECT_EQ(HA_GS_NOT_OK, p(1).joinGroup());
  hub_.revive(2, 1002);
  // The bus thread tries again once a (virtual) second; a real-time bound only.
  int rc = HA_GS_NOT_OK;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rc != HA_GS_OK && std::chrono::steady_clock::now() < end) {
    rc = p(1).joinGroup();
    if (rc != HA_GS_OK) {
      clock_->advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
  }
  ASSERT_EQ(HA_GS_OK, rc);
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(1).isJoined() && members(0).size() == 2 && members(1).size() == 2; }));
  EXPECT_THAT(members(1), ElementsAre(1, 2));
  // It takes part in the group's protocols again.
  const char msg[] = "after";
  ASSERT_EQ(HA_GS_OK, p(1).send_message(msg, sizeof msg, HA_GS_1_PHASE, 0));
  ASSERT_TRUE(
      signal_.waitFor([&] { return p(0).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
}

// A partition heals: the side with more members keeps its group; the other
// side's member hears a merge, is no member any more and joins the group
// that stayed (before, two groups of one name went on side by side).
TEST_F(GroupTest, AfterAHealTheSmallerSideLeavesItsGroupAndJoinsTheOther) {
  add(1);
  add(2);
  add(3);
  joinAll();
  hub_.cut(3);
  ASSERT_TRUE(signal_.waitFor([&] {
    return members(0) == std::vector<std::uint32_t>{1, 2} && members(2) == std::vector<std::uint32_t>{3};
  }));
  hub_.heal(3);
  ASSERT_TRUE(signal_.waitFor([&] { return p(2).count(HA_GS_MERGE_NOTIFICATION) == 1; }));
  ASSERT_TRUE(signal_.waitFor([&] { return !p(2).isJoined(); }));
  EXPECT_EQ(0u, p(0).count(HA_GS_MERGE_NOTIFICATION));
  EXPECT_EQ(0u, p(1).count(HA_GS_MERGE_NOTIFICATION));
  int rc = HA_GS_COLLIDE;
  for (int i = 0; i < 100 && rc != HA_GS_OK; ++i) {
    rc = p(2).joinGroup();
    if (rc == HA_GS_COLLIDE) std::this_thread::yield();
  }
  ASSERT_EQ(HA_GS_OK, rc);
  // One group: a message of the healed member reaches everyone.
  expectOneGroupOfThree(2);
}

// A member's group services restart while the others go on: it comes back
// alone, and its provider proposes its join in the group of one it has
// there just as the others' bus reaches it. The others take that proposal
// as a join to their group; then their snapshot tells the lone member that
// it lost the merge, and it drops its group, the join with it. The others
// waited for the joiner's vote until the join's time limit (180 s a
// phase), and no snapshot they sent meanwhile was one the member could
// take: the group took no change, and the member stayed out of it. Time
// does not move here.
TEST_F(GroupTest, AJoinProposedAsTheGroupsMetIsDroppedWhenItsProposerLosesTheMerge) {
  auto held = std::make_shared<HeldMessages>();
  held->release();  // nothing held until the heal
  addWithBus(
      1, [inner = hub_.factory(1, 1001), held](const std::string& g) -> std::unique_ptr<moxa_gscl::GSBus> {
        return std::make_unique<HoldingBus>(inner(g), moxa_gscl::wire::Kind::Sync, held);
      });
  add(2);
  add(3);
  joinAll();
  hub_.cut(3);
  ASSERT_TRUE(signal_.waitFor([&] {
    return members(0) == std::vector<std::uint32_t>{1, 2} && members(2) == std::vector<std::uint32_t>{3};
  }));
  // The lone member leaves its side's group: a group of none, as after its
  // group services restarted.
  ASSERT_EQ(HA_GS_OK, p(2).leaveGroup(0, HA_GS_1_PHASE, 0));
  ASSERT_TRUE(signal_.waitFor([&] { return !p(2).isJoined(); }));
  held->hold();
  hub_.heal(3);
  // The lone member's snapshot reaches the others (theirs is held): they
  // keep their group, and they and it take its join.
  const std::size_t phases0 = p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN);
  const std::size_t phases1 = p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN);
  ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(0).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN) == phases0 + 1 &&
           p(1).count(HA_GS_N_PHASE_NOTIFICATION, HA_GS_JOIN) == phases1 + 1;
  }));
  held->release();
  ASSERT_TRUE(signal_.waitFor([&] { return p(2).count(HA_GS_MERGE_NOTIFICATION) == 1; }));
  // The dropped join ends at once for the others, and the member, brought
  // in step, joins their group.
  ASSERT_TRUE(signal_.waitFor([&] {
    return p(0).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_JOIN) == 1 &&
           p(1).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_JOIN) == 1;
  }));
  std::size_t errors = 0;  // the answers to its joins seen so far
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p(2).isJoined() && std::chrono::steady_clock::now() < bound) {
    const int rc = p(2).joinGroup();
    if (rc == HA_GS_COLLIDE) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(HA_GS_OK, rc) << moxa_gscl::gscl_rc_name(rc);
    auto answers = [&] {
      return p(2).count(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN) +
             p(2).count(HA_GS_REJECTED_NOTIFICATION, HA_GS_JOIN);
    };
    ASSERT_TRUE(signal_.waitFor([&] { return p(2).isJoined() || answers() > errors; }));
    errors = answers();
  }
  // One group that takes changes.
  expectOneGroupOfThree(0);
}

// A join held back until the leader's daemon authenticated its node goes
// once it does, and the bus refuses it for a moment (corosync re-forming
// its membership after a restart). Whatever then ends the joiner's group
// before the bus takes the join, the join still reaches its proposer: it
// goes to the group the joiner is in step with afterwards, or its provider
// hears that it failed and may propose again. Before, a merge the joiner's
// side lost dropped the join unheard, and a process (a resource manager's
// update group) stayed out of its group for good. Time does not move
// unless a case says so.
TEST_F(GroupTest, AReleasedJoinTheBusRefusedEndsForItsProposerWhateverEndsItsGroup) {
  enum class End { Joined, DelayedError };
  struct Case {
    const char* name;
    // What happens while the join waits for the bus.
    std::function<void()> meanwhile;
    // The resend then fails outright (the bus answers this), 0: it does not.
    int resendFails;
    End end;
    int errorCode;  // of the delayed error
  };
  const Case cases[] = {
      {"the joiner's side loses a merge",
       [this] {
         hub_.cut(9);
         hub_.heal(9);
       },
       0, End::Joined, 0},
      {"the resend fails outright", [this] { advance(std::chrono::seconds(1)); },
       moxa_gscl::GS_BUS_UNAVAILABLE, End::DelayedError, HA_GS_NOT_OK},
      {"the joiner's transport fails", [this] { hub_.kill(9, 1009); }, 0, End::DelayedError, HA_GS_COLLIDE},
  };
  int round = 0;
  // One case failing does not keep the others from running.
  auto run = [&](const Case& c) {
    members_.clear();
    group_ = "Test.RefusedJoin." + std::to_string(++round);
    add(1).controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2});
    add(2).controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2});
    joinAll();
    auto refusals = std::make_shared<std::atomic<int>>(0);
    auto failures = std::make_shared<std::atomic<int>>(0);
    addWithBus(
        9, filtered(filtered(hub_.factory(9, 1009), moxa_gscl::wire::Kind::Propose, c.resendFails, failures),
                    moxa_gscl::wire::Kind::Propose, moxa_gscl::GS_BUS_AGAIN, refusals));
    ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
    // Once the leader has a message sent after the joiner came, its
    // snapshot for the joiner is on the bus before anything sent from now
    // on: the joiner holds its join by the set in it, {1, 2}.
    const char msg[] = "after the join";
    ASSERT_EQ(HA_GS_OK, p(0).send_message(msg, sizeof msg, HA_GS_1_PHASE, 0));
    ASSERT_TRUE(signal_.waitFor(
        [&] { return p(0).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) == 1; }));
    EXPECT_FALSE(p(2).isJoined());
    refusals->store(1);
    failures->store(c.resendFails ? 1 : 0);
    members_[0]->controller.setAdmittedNodes(std::vector<std::uint32_t>{1, 2, 9});
    // The released join was refused (a real-time safety bound only).
    ASSERT_TRUE(spinUntil([&] { return refusals->load() == 0; }, std::chrono::seconds(20)));
    c.meanwhile();
    if (c.end == End::Joined) {
      ASSERT_TRUE(signal_.waitFor([&] {
        return p(2).isJoined() && members(0).size() == 3 && members(1).size() == 3 && members(2).size() == 3;
      }));
      EXPECT_THAT(members(2), ElementsAre(1, 2, 9));
      EXPECT_EQ(0u, p(2).count(HA_GS_DELAYED_ERROR_NOTIFICATION));
    } else {
      ASSERT_TRUE(
          signal_.waitFor([&] { return p(2).count(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN) == 1; }));
      EXPECT_EQ(c.errorCode, p(2).of(HA_GS_DELAYED_ERROR_NOTIFICATION, HA_GS_JOIN)[0].errorCode);
      EXPECT_FALSE(p(2).isJoined());
      // Told, its provider proposes again, and the join goes.
      if (c.errorCode == HA_GS_NOT_OK) {
        ASSERT_EQ(HA_GS_OK, p(2).joinGroup());
        ASSERT_TRUE(signal_.waitFor([&] { return p(2).isJoined() && members(0).size() == 3; }));
      }
    }
    EXPECT_EQ(0, failures->load());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
}  // namespace gstest
