#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "group_harness.h"
#include "morvane/update/OldConfigFiles.h"

namespace {

using namespace updtest;

class ThreeMembers : public GroupFixture {
 protected:
  void SetUp() override {
    for (std::uint32_t n : {1u, 2u, 3u}) add(n);
    for (std::size_t i = 0; i < 3; ++i) joinAndWait(i);
    ASSERT_TRUE(m(0).core.isMaster());
  }
  void TearDown() override {
    EXPECT_TRUE(signal_.waitFor([&] { return allIdle(); }));
  }
  void expectSameEverywhere(const std::vector<std::string>& commits) {
    ASSERT_TRUE(signal_.waitFor([&] { return allIdle(); }));
    // A member's final callback may still run after its provider counts
    // the protocol ended.
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(signal_.waitFor([&] { return m(i).reg.commits() == commits; })) << "member " << i;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(m(0).reg.dump(), m(i).reg.dump()) << "member " << i;
      EXPECT_EQ(commits, m(i).reg.commits()) << "member " << i;
    }
  }
};

TEST_F(ThreeMembers, TwoConcurrentCommandUpdatesSerialiseByStampAndCommitOnceEverywhere) {
  std::atomic<int> rcA{-1}, rcB{-1};
  long stampA = 0, stampB = 0;
  std::thread a([&] { rcA = m(0).commandAdd(1, &stampA); });
  std::thread b([&] { rcB = m(0).commandAdd(2, &stampB); });
  a.join();
  b.join();
  EXPECT_EQ(UPD_SUCCESSFUL_RC, rcA.load());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, rcB.load());
  EXPECT_NE(stampA, stampB);
  const bool aFirst = stampA < stampB;
  expectSameEverywhere(aFirst ? std::vector<std::string>{"new 1", "new 2"}
                              : std::vector<std::string>{"new 2", "new 1"});
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(2u, m(i).reg.upd().getCommittedVersion()) << i;
    EXPECT_TRUE(signal_.waitFor([&] { return m(i).core.ourCVN() == 2; })) << i;
  }
  EXPECT_TRUE(peertest::Exits::get().all().empty());
}

TEST_F(ThreeMembers, ARejectingPeerFailsTheUpdateAndNothingIsCommittedAnywhere) {
  m(2).core.rejectApply = true;
  EXPECT_EQ(UPD_FAILED_RC, m(0).commandAdd(1));
  expectSameEverywhere({});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(0u, m(i).reg.upd().getCommittedVersion()) << i;
  // The controller goes on: the next change, with every peer willing, is in.
  m(2).core.rejectApply = false;
  EXPECT_EQ(UPD_SUCCESSFUL_RC, m(0).commandAdd(2));
  expectSameEverywhere({"new 2"});
}

TEST_F(ThreeMembers, AMemberThatNeverVotesIsEndedByTheGroupsTimeLimitAndTheUpdateFails) {
  m(2).callbacks.hang = true;
  std::atomic<int> rc{-1};
  const int answered0 = m(0).callbacks.answered.load();
  const int answered1 = m(1).callbacks.answered.load();
  std::thread owner([&] { rc = m(0).commandAdd(1); });
  // Virtual time passes the group's time limit once, when the two willing
  // members have voted (their votes are on the bus, which delivers them
  // before the leader's time-out message) and the hanging member has
  // swallowed the phase. Time moved earlier would find a slow member late
  // too, and moved further it would run out the limit of the expel that
  // follows: either puts out a member that was only slow.
  bool advanced = false;
  ASSERT_TRUE(signal_.waitFor([&] { return rc.load() != -1; },
                              [&] {
                                if (advanced || m(2).callbacks.swallowed.load() == 0 ||
                                    m(0).callbacks.answered.load() == answered0 ||
                                    m(1).callbacks.answered.load() == answered1 || clock_->waiters() == 0)
                                  return;
                                clock_->advance(std::chrono::seconds(Attr{}.timeLimit + 1));
                                advanced = true;
                              }));
  owner.join();
  EXPECT_EQ(UPD_FAILED_RC, rc.load());
  m(2).callbacks.hang = false;
  expectSameEverywhere({});
  // The master's controller is free again.
  EXPECT_TRUE(m(0).ctl.idle());
  EXPECT_FALSE(m(0).ctl.updatesInvalid());
  // The member that missed its vote is put out of the group and ends
  // itself (here the exit is only recorded); it knows it is out, so it
  // hears no later change as though it were current.
  ASSERT_TRUE(signal_.waitFor([&] { return peertest::Exits::get().has(4); }));
  ASSERT_TRUE(signal_.waitFor(
      [&] { return allIdle() && m(0).provider->getMemberCt() == 2 && m(1).provider->getMemberCt() == 2; }));
  ASSERT_EQ(UPD_SUCCESSFUL_RC, m(0).commandAdd(2));
  ASSERT_TRUE(signal_.waitFor([&] { return allIdle(); }));
  // No member goes on as joined without the change.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(signal_.waitFor([&] {
      return !m(i).core.isJoined() || m(i).reg.commits() == std::vector<std::string>{"new 2"};
    })) << "member "
        << i << " joined but behind: " << m(i).reg.commits().size() << " commits";
  EXPECT_FALSE(m(2).core.isJoined());
  EXPECT_EQ(0u, m(2).reg.upd().getCommittedVersion());
  // As after its restart, it joins again and takes the whole configuration;
  // then every member holds every later change.
  joinAndWait(2);
  ASSERT_EQ(UPD_SUCCESSFUL_RC, m(0).commandAdd(3));
  expectSameEverywhere({"new 2", "new 3"});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(2u, m(i).reg.upd().getCommittedVersion()) << "member " << i;
}

TEST_F(ThreeMembers, ABoundTarnUpdateContinuesThroughBeginAndEndWhileACommandHoldsTheSlot) {
  gSteps.clear();
  setTarnStep(CHG_SUBMITREQUEST, &recordingStep);
  int group = 0;
  UpdController& ctl = m(0).ctl;
  UpdObj* cmd = ctl.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl.bgnUpdate(cmd));
  UpdObj* bound = ctl.newUpdObj(Tarn_UPD, &group);
  bound->setTarnParms(CHG_SUBMITREQUEST, &group, nullptr, nullptr);
  EXPECT_EQ(UPD_QUEUED_RC, ctl.bgnUpdate(bound));
  stageAdd(m(0).reg.upd(), 1);
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl.endUpdate(cmd));
  EXPECT_TRUE(gSteps.all().empty());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl.CMDComplete(cmd));
  ctl.deleteUpdObj(cmd);
  ASSERT_TRUE(signal_.waitFor([&] { return gSteps.all().size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"begin UPD_OWNED_RC", "end UPD_SENT_RC", "done UPD_SUCCESSFUL_RC"}),
            gSteps.all());
  expectSameEverywhere({"new 1", "new 50"});
  setTarnStep(CHG_SUBMITREQUEST, nullptr);
}

// A member that was away while changes were made takes the whole
// configuration when it joins again.
class CatchUpGroup : public GroupFixture {};

TEST_F(CatchUpGroup, AMemberDownWhileChangesWereMadeCatchesUpAtJoin) {
  for (std::uint32_t n : {1u, 2u, 3u}) add(n);
  joinAndWait(0);
  joinAndWait(1);
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(UPD_SUCCESSFUL_RC, m(0).commandAdd(n));
  ASSERT_TRUE(signal_.waitFor([&] { return allIdle(); }));
  EXPECT_EQ(0u, m(2).reg.upd().getCommittedVersion());
  joinAndWait(2);
  ASSERT_TRUE(signal_.waitFor([&] { return allIdle() && m(2).reg.upd().getCommittedVersion() == 3; }));
  EXPECT_EQ(m(0).reg.dump(), m(2).reg.dump());
  EXPECT_EQ((std::vector<std::string>{"new 1", "new 2", "new 3"}), m(2).reg.commits());
  // It then takes part in the next change like the others.
  ASSERT_EQ(UPD_SUCCESSFUL_RC, m(0).commandAdd(4));
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(signal_.waitFor([&] { return m(i).reg.upd().getCommittedVersion() == 4; })) << i;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m(0).reg.dump(), m(i).reg.dump()) << i;
}

// A joiner whose configuration is newer than the group's replaces the
// group's; a member whose configuration it replaced keeps that one as an
// old configuration file named after the replaced version.
TEST_F(CatchUpGroup, AJoinersNewerConfigurationReplacesTheGroupsWhichIsKeptAsAnOldConfiguration) {
  add(1);
  add(2);
  commitAlone(m(0).reg, 1);
  for (std::uint32_t n = 2; n <= 4; ++n) commitAlone(m(1).reg, n);
  ASSERT_EQ(1u, m(0).reg.upd().getCommittedVersion());
  ASSERT_EQ(3u, m(1).reg.upd().getCommittedVersion());
  const std::vector<std::uint8_t> replaced = m(0).reg.dump();
  joinAndWait(0);
  joinAndWait(1);
  // The final callback commits, then takes the group's version.
  ASSERT_TRUE(signal_.waitFor(
      [&] { return allIdle() && m(0).reg.upd().getCommittedVersion() == 3 && m(0).core.ourCVN() == 3; }));
  EXPECT_EQ(m(1).reg.dump(), m(0).reg.dump());
  const std::string base = dir_.file("oldConfig1");
  ASSERT_EQ(std::vector<std::uint64_t>{1}, savedOldConfigs(base));
  std::ifstream in(oldConfigFileName(base, 1), std::ios::binary);
  const std::vector<std::uint8_t> kept((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  EXPECT_EQ(replaced, kept);
  // The joiner's own configuration was not replaced: it keeps none.
  EXPECT_TRUE(savedOldConfigs(dir_.file("oldConfig2")).empty());
  EXPECT_TRUE(peertest::Exits::get().all().empty());
}

}  // namespace
