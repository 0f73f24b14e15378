/*
 * Drives UpdController over a real registry with a recording host that stands in for the peer
 * group, so each test plays the missing parts itself. The fixture joins a registry, a work runner,
 * the host and the controller. Commands pass through begin, staging, end and CMDComplete, and the
 * results are read back from the registry's commits and from the states, deltas and logs the host
 * recorded. Where an operation blocks, it runs on a second thread while the test thread gives the
 * votes, completes the first command or cancels. The last tests cover the saved configuration
 * files and the transfer of a whole configuration through the UpdCtl interface.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "morvane/objects/Root.h"
#include "morvane/update/OldConfigFiles.h"
#include "update_harness.h"
#include "qn_test/case_print.h"

namespace {

using namespace updtest;

// One member alone: the controller over its own registry and a recording
// host.
class SingleNode : public ::testing::Test {
 protected:
  SingleNode() : reg_(dir_.file("n1.db")), host_(&runner_), ctl_(&reg_.upd(), &reg_.tree(), &host_) {
    host_.base = dir_.file("oldConfig");
  }
  // The body runs before the members are destroyed, so queued work items, which reach into the
  // controller, get their chance to finish while it still exists.
  ~SingleNode() override {
    EXPECT_TRUE(eventually([&] { return runner_.idle(); }));
  }

  // The whole command contract for one new row; answers endUpdate's code.
  int commandAdd(std::uint32_t n) {
    UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
    int rc = ctl_.bgnUpdate(u);
    // Any code but UPD_OWNED_RC means the slot was not given, so nothing may be staged or ended;
    // the object only goes back to its pool.
    if (rc != UPD_OWNED_RC) {
      ctl_.deleteUpdObj(u);
      return rc;
    }
    stageAdd(reg_.upd(), n);
    rc = ctl_.endUpdate(u);
    // CMDComplete is called after a failed end as well, but its code is compared only after a
    // successful one.
    const int done = ctl_.CMDComplete(u);
    if (rc == UPD_SUCCESSFUL_RC) {
      EXPECT_EQ(UPD_SUCCESSFUL_RC, done);
    }
    ctl_.deleteUpdObj(u);
    return rc;
  }

  // The declaration order matters: members are built from top to bottom and destroyed in reverse.
  // The directory must exist before the registry opens its file in it, and the registry and host
  // must outlive the controller that keeps pointers to them.
  TempDir dir_;
  Registry reg_;
  WorkRunner runner_;
  RecordingHost host_;
  UpdController ctl_;
};

TEST_F(SingleNode, CommitsLocallyAndAnnouncesTheVersionWithAStateProposal) {
  EXPECT_EQ(UPD_SUCCESSFUL_RC, commandAdd(1));
  // The registry starts at version 0, so the first commit makes version 1, and that is the one
  // version announced.
  EXPECT_EQ(std::vector<std::uint64_t>{1}, host_.states());
  EXPECT_TRUE(host_.deltas().empty());
  EXPECT_EQ(std::vector<std::string>{"new 1"}, reg_.commits());
  EXPECT_EQ(1u, reg_.upd().getCommittedVersion());
  // The hold that preventJoin placed on joins during the local commit is released exactly once.
  EXPECT_EQ(1, host_.allowJoins.load());
  EXPECT_TRUE(ctl_.idle());
  // A join under way: the change goes to the group instead.
  host_.joinRunning = true;
  UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(u));
  stageAdd(reg_.upd(), 2);
  // With the change out to the group, endUpdate blocks until the votes are in. It therefore runs
  // on its own thread, while this one plays the peer protocol.
  std::thread owner([&] { EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.endUpdate(u)); });
  ASSERT_TRUE(eventually([&] { return host_.deltas().size() == 1; }));
  const auto sent = host_.deltas()[0];
  // The bytes passed back are exactly those the host was given, because the controller recognises
  // its own message by comparing buffers. The null vote applies the change; the approve vote that
  // follows commits it and lets the owner's endUpdate return.
  EXPECT_EQ(UPD_VOTE_APPROVE, ctl_.applyUpd(3, sent.data(), static_cast<std::uint32_t>(sent.size()),
                                            UPD_VOTE_NULL, nullptr, false));
  EXPECT_EQ(UPD_VOTE_APPROVE, ctl_.applyUpd(3, sent.data(), static_cast<std::uint32_t>(sent.size()),
                                            UPD_VOTE_APPROVE, nullptr, false));
  owner.join();
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.CMDComplete(u));
  ctl_.deleteUpdObj(u);
  EXPECT_EQ((std::vector<std::string>{"new 1", "new 2"}), reg_.commits());
  // Still only version 1: the second change travelled as a message, so no state proposal announced
  // it.
  EXPECT_EQ(std::vector<std::uint64_t>{1}, host_.states());
}

TEST_F(SingleNode, AnUpdateWithoutChangesSucceedsAndSendsNothing) {
  UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(u));
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.endUpdate(u));
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.CMDComplete(u));
  // The first CMDComplete ended the command's hold on the slot, so a second one for the same
  // update is refused.
  EXPECT_EQ(UPD_INVALID_RC, ctl_.CMDComplete(u));
  ctl_.deleteUpdObj(u);
  EXPECT_TRUE(host_.states().empty());
  EXPECT_TRUE(host_.deltas().empty());
  EXPECT_EQ(0u, reg_.upd().getCommittedVersion());
}

TEST_F(SingleNode, RefusedOffTheMasterOrWhileUpdatesAreNotAllowed) {
  host_.master = false;
  EXPECT_EQ(UPD_INVALID_RC, commandAdd(1));
  host_.master = true;
  host_.allowed = false;
  EXPECT_EQ(UPD_INVALID_RC, commandAdd(1));
  host_.allowed = true;
  EXPECT_EQ(UPD_SUCCESSFUL_RC, commandAdd(1));
}

// A side of a partition without the configuration quorum commits nothing:
// a command is refused when it begins, or at its end when the quorum went
// meanwhile (nothing staged is kept); a request bound to its object is
// refused; the daemon's own update waits and goes out once the quorum is
// back.
TEST_F(SingleNode, WithoutTheConfigurationQuorumNothingIsCommitted) {
  host_.quorate = false;
  EXPECT_EQ(UPD_INVALID_RC, commandAdd(1));

  host_.quorate = true;
  UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(u));
  stageAdd(reg_.upd(), 2);
  // The quorum goes after the begin was granted, so the refusal has to come from endUpdate. No
  // CMDComplete follows, yet the daemon's own update further down gets the slot at once: the
  // refused end has freed it.
  host_.quorate = false;
  EXPECT_EQ(UPD_INVALID_RC, ctl_.endUpdate(u));
  ctl_.deleteUpdObj(u);

  gSteps.clear();
  setTarnStep(CHG_SUBMITREQUEST, &recordingStep);
  // Only the address counts: a non-null object is what makes an update bound.
  int object = 0;
  UpdObj* bound = ctl_.newUpdObj(Tarn_UPD, &object);
  bound->setTarnParms(CHG_SUBMITREQUEST, &object, nullptr, nullptr);
  const int boundRc = ctl_.bgnUpdate(bound);
  EXPECT_EQ(UPD_INVALID_RC, boundRc);
  if (boundRc == UPD_OWNED_RC) ctl_.cancelUpd(bound);  // frees the slot for the rest
  setTarnStep(CHG_SUBMITREQUEST, nullptr);
  ctl_.deleteUpdObj(bound);

  UpdObj* own = ctl_.newUpdObj(Tarn_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(own));
  stageAdd(reg_.upd(), 3);
  // The staged change stays with the controller after UPD_PENDING_RC, so the update object can be
  // deleted while the change still waits to go out.
  EXPECT_EQ(UPD_PENDING_RC, ctl_.endUpdate(own));
  ctl_.deleteUpdObj(own);
  EXPECT_TRUE(reg_.commits().empty());
  EXPECT_EQ(0u, reg_.upd().getCommittedVersion());
  EXPECT_TRUE(host_.states().empty());

  host_.quorate = true;
  // With the quorum back, startUpdates commits the held change. It becomes version 1, as nothing
  // was committed before it, and row 2 of the refused command does not appear.
  ctl_.startUpdates();
  EXPECT_EQ(std::vector<std::string>{"new 3"}, reg_.commits());
  EXPECT_EQ(std::vector<std::uint64_t>{1}, host_.states());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, commandAdd(4));
}

TEST_F(SingleNode, EndWithAnUpdateOfAnEarlierStampIsIncorrectAndChangesNothing) {
  EXPECT_EQ(UPD_SUCCESSFUL_RC, commandAdd(1));
  UpdObj* old = ctl_.newUpdObj(COMMAND_UPD);
  // The stamp is set by hand to that of the first command, already completed. The update begun
  // next gets stamp 2, so ending the old one does not match the current update.
  old->setStamp(1);
  UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(u));
  EXPECT_EQ(2, u->getStamp());
  stageAdd(reg_.upd(), 2);
  // The refusal must leave row 2 staged and the version at 1, so that the rightful owner can still
  // end its update and reach version 2.
  EXPECT_EQ(UPD_INCORRECT_RC, ctl_.endUpdate(old));
  EXPECT_EQ(1u, reg_.upd().getCommittedVersion());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.endUpdate(u));
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.CMDComplete(u));
  ctl_.deleteUpdObj(u);
  ctl_.deleteUpdObj(old);
  EXPECT_EQ(2u, reg_.upd().getCommittedVersion());
}

TEST_F(SingleNode, ASecondCommandBlocksInBeginAndGoesOnWithTheNextStampAfterCMDComplete) {
  UpdObj* first = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(first));
  std::atomic<int> secondRc{-1};
  std::atomic<long> secondStamp{0};
  std::thread second([&] {
    UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
    secondRc = ctl_.bgnUpdate(u);
    secondStamp = u->getStamp();
    stageAdd(reg_.upd(), 2);
    EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.endUpdate(u));
    EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.CMDComplete(u));
    ctl_.deleteUpdObj(u);
  });
  // Waiting for the queue to hold one entry proves that the second command is really blocked in
  // bgnUpdate before the first goes on.
  ASSERT_TRUE(eventually([&] { return ctl_.queued() == 1; }));
  stageAdd(reg_.upd(), 1);
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.endUpdate(first));
  // Ended but not completed: the slot stays with the first command.
  EXPECT_EQ(1u, ctl_.queued());
  // The value -1 is no controller code, so it shows that bgnUpdate has not returned yet.
  EXPECT_EQ(-1, secondRc.load());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.CMDComplete(first));
  ctl_.deleteUpdObj(first);
  second.join();
  EXPECT_EQ(UPD_OWNED_RC, secondRc.load());
  EXPECT_EQ(2, secondStamp.load());
  EXPECT_EQ((std::vector<std::string>{"new 1", "new 2"}), reg_.commits());
  EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), host_.states());
}

TEST_F(SingleNode, CancelWhileStagingDropsTheChangesAndFreesTheSlot) {
  UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(u));
  stageAdd(reg_.upd(), 1);
  // A cancelled update needs no CMDComplete: the controller is idle afterwards. Row 1 must not
  // turn up in the commit of the next command.
  EXPECT_EQ(UPD_CANCEL_RC, ctl_.cancelUpd(u));
  ctl_.deleteUpdObj(u);
  EXPECT_TRUE(ctl_.idle());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, commandAdd(2));
  EXPECT_EQ(std::vector<std::string>{"new 2"}, reg_.commits());
}

TEST_F(SingleNode, AQueuedCommandIsCancelledWithTheOthers) {
  UpdObj* first = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(first));
  std::atomic<int> secondRc{-1};
  std::thread second([&] {
    UpdObj* u = ctl_.newUpdObj(COMMAND_UPD);
    secondRc = ctl_.bgnUpdate(u);
    ctl_.deleteUpdObj(u);
  });
  ASSERT_TRUE(eventually([&] { return ctl_.queued() == 1; }));
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.endUpdate(first));
  // A null update names none in particular: the queued command is woken with UPD_CANCEL_RC, and
  // the slot still held by the ended first command is freed too, so the controller ends up idle
  // without a CMDComplete.
  EXPECT_EQ(UPD_CANCEL_RC, ctl_.cancelUpd(nullptr));
  second.join();
  EXPECT_EQ(UPD_CANCEL_RC, secondRc.load());
  ctl_.deleteUpdObj(first);
  EXPECT_TRUE(ctl_.idle());
}

TEST_F(SingleNode, AfterARegistryExceptionEveryCommandIsRefusedAndTheSystemLogNamesTheCause) {
  // Something else left a change applied: the controller's own apply
  // fails in the registry.
  void* whole = nullptr;
  std::uint32_t n = 0;
  // The buffer is allocated by the registry and owned by the caller, which releases it with free.
  // Applying it without a commit or abort leaves the registry in the state that makes the next
  // apply throw.
  reg_.upd().bldChanges(&whole, &n);
  reg_.tree().mountTree();
  reg_.upd().applyUpdates(whole, n);
  std::free(whole);
  // The command that meets the exception gets UPD_FAILED_RC, since it had begun; the later ones
  // are refused at their begin with UPD_INVALID_RC and add no further log entry.
  EXPECT_EQ(UPD_FAILED_RC, commandAdd(1));
  EXPECT_TRUE(ctl_.updatesInvalid());
  ASSERT_EQ(1u, host_.logs().size());
  EXPECT_NE(std::string::npos, host_.logs()[0].find("local commit")) << host_.logs()[0];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(UPD_INVALID_RC, commandAdd(2));
  EXPECT_EQ(1u, host_.logs().size());
  // This undoes the stray apply and its mount, so the registry itself could work again. The
  // controller still refuses, because its mark is not lifted by a recovered registry.
  reg_.upd().abortUpdates();
  reg_.tree().unmountTree();
  EXPECT_EQ(UPD_INVALID_RC, commandAdd(2));
  EXPECT_TRUE(reg_.commits().empty());
}

TEST_F(SingleNode, ABoundUpdateWaitsForTheSlotAndContinuesThroughItsWorkItems) {
  gSteps.clear();
  setTarnStep(CHG_SUBMITREQUEST, &recordingStep);
  int object = 0;
  UpdObj* cmd = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(cmd));
  UpdObj* bound = ctl_.newUpdObj(Tarn_UPD, &object);
  bound->setTarnParms(CHG_SUBMITREQUEST, &object, nullptr, nullptr);
  EXPECT_EQ(UPD_QUEUED_RC, ctl_.bgnUpdate(bound));
  stageAdd(reg_.upd(), 1);
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.endUpdate(cmd));
  // The command has ended but still owns the slot, so the bound update's BGN_DONE item must not
  // have run yet.
  EXPECT_TRUE(gSteps.all().empty());
  EXPECT_EQ(UPD_SUCCESSFUL_RC, ctl_.CMDComplete(cmd));
  ctl_.deleteUpdObj(cmd);
  ASSERT_TRUE(eventually([&] { return runner_.idle() && gSteps.all().size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"begin UPD_OWNED_RC", "end UPD_SUCCESSFUL_RC"}), gSteps.all());
  // Row 50 is not staged in this test; it comes from the step, which stages and ends the bound
  // update on the timer worker. The bound object is not deleted here, as it returns to its pool
  // after its last item.
  EXPECT_EQ((std::vector<std::string>{"new 1", "new 50"}), reg_.commits());
  EXPECT_TRUE(ctl_.idle());
  setTarnStep(CHG_SUBMITREQUEST, nullptr);
}

// The trees of a bound update's change: one root, held by the list.
Root* gTree = nullptr;
// TarnTrees is a plain function pointer and cannot capture, hence the global tree. The tree is
// listed only when upRef succeeded, so each entry carries one reference to be dropped later.
// Recording the code shows that the call comes when the update's result is final.
void treesOfChange(UpdObj* u, std::list<Root*>& trees) {
  gSteps.add(std::string("trees ") + updRcName(u->getRC()));
  if (gTree->upRef(false, false)) trees.push_back(gTree);
}

// The steps are the exact record expected from both the step and treesOfChange, in order; their
// number also tells the test how long to wait.
struct TreesCase {
  const char* name;
  bool refusedAtBegin;  // this node stops being master while it waits
  std::vector<std::string> steps;
};

void PrintTo(const TreesCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "refusedAtBegin", c.refusedAtBegin, "steps", c.steps);
}

class BoundTrees : public SingleNode, public ::testing::WithParamInterface<TreesCase> {};

TEST_P(BoundTrees, TheChangedTreesGoBackToTheEngineOnceTheUpdateHasItsCode) {
  const TreesCase& c = GetParam();
  gSteps.clear();
  Root root(nullptr);
  gTree = &root;
  const unsigned refs = root.getRefCt();
  setTarnStep(CHG_SUBMITREQUEST, &recordingStep, &treesOfChange);
  int object = 0;
  // A command holds the slot: the bound update waits for it.
  UpdObj* cmd = ctl_.newUpdObj(COMMAND_UPD);
  ASSERT_EQ(UPD_OWNED_RC, ctl_.bgnUpdate(cmd));
  UpdObj* bound = ctl_.newUpdObj(Tarn_UPD, &object);
  bound->setTarnParms(CHG_SUBMITREQUEST, &object, nullptr, nullptr);
  EXPECT_EQ(UPD_QUEUED_RC, ctl_.bgnUpdate(bound));
  // Mastership is lost only after the bound update was queued, so the refusal happens when the
  // slot passes to it. The command's own codes are not checked, since they may differ between the
  // cases.
  if (c.refusedAtBegin) host_.master = false;
  stageAdd(reg_.upd(), 1);
  ctl_.endUpdate(cmd);
  ctl_.CMDComplete(cmd);
  ctl_.deleteUpdObj(cmd);
  ASSERT_TRUE(eventually([&] { return runner_.idle() && gSteps.all().size() >= c.steps.size(); }));
  EXPECT_EQ(c.steps, gSteps.all()) << c.name;
  // An unchanged count means that the reference taken for the list was dropped again, after
  // success and refusal alike.
  EXPECT_EQ(refs, root.getRefCt()) << c.name;
  setTarnStep(CHG_SUBMITREQUEST, nullptr);
  host_.master = true;
  gTree = nullptr;
}

// In the committed case the trees follow the END_DONE step. In the refused case nothing was begun,
// so there is no end step and the trees follow BGN_DONE directly.
INSTANTIATE_TEST_SUITE_P(
    Updates, BoundTrees,
    ::testing::Values(TreesCase{"committed",
                                false,
                                {"begin UPD_OWNED_RC", "end UPD_SUCCESSFUL_RC", "trees UPD_SUCCESSFUL_RC"}},
                      TreesCase{"refused", true, {"begin UPD_INVALID_RC", "trees UPD_INVALID_RC"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleNode, ThePoolGrowsBeyondItsFirstTwenty) {
  std::vector<UpdObj*> taken;
  for (int i = 0; i < 25; ++i) taken.push_back(ctl_.newUpdObj(COMMAND_UPD));
  for (std::size_t i = 0; i < taken.size(); ++i)
    for (std::size_t j = i + 1; j < taken.size(); ++j) ASSERT_NE(taken[i], taken[j]);
  for (UpdObj* u : taken) ctl_.deleteUpdObj(u);
  // Objects go back in the order they were taken and the first comes out again, so the pool reuses
  // returned objects instead of growing further.
  EXPECT_EQ(taken[0], ctl_.newUpdObj(COMMAND_UPD));
}

// A member that receives configurations with save keeps what it replaced.
TEST_F(SingleNode, TwoSavesInARowWriteTwoFilesNamedAfterTheReplacedVersions) {
  TempDir otherDir;
  Registry source(otherDir.file("src.db"));
  // In the first round the receiver goes from version 0 to 1 and saves 0; in the second it goes
  // from 1 to 2 and saves 1. The files are therefore named 0 and 1, not 1 and 2.
  for (std::uint32_t v = 1; v <= 2; ++v) {
    commitAlone(source, v);
    const auto whole = source.dump();
    const auto len = static_cast<std::uint32_t>(whole.size());
    ASSERT_EQ(UPD_VOTE_APPROVE, ctl_.applyUpd(2, whole.data(), len, UPD_VOTE_NULL, nullptr, true));
    ASSERT_EQ(UPD_VOTE_APPROVE, ctl_.applyUpd(2, whole.data(), len, UPD_VOTE_APPROVE, nullptr, true));
  }
  EXPECT_EQ((std::vector<std::uint64_t>{0, 1}), savedOldConfigs(host_.base));
  EXPECT_EQ(host_.base + ".0_1", ctl_.oldConfigName(1));
  // The high word is 1 and the low word 2, which gives the suffix ".1_2".
  EXPECT_EQ(host_.base + ".1_2", ctl_.oldConfigName((1ull << 32) | 2));
  EXPECT_EQ(source.dump(), reg_.dump());
}

TEST(OldConfigFiles, AtMostSixteenAreKeptTheOldestRemovedFirst) {
  TempDir dir;
  const std::string base = dir.file("oldConfig");
  // Shifting by 31 spreads the versions over both words: 1 becomes "0_2147483648", 2 becomes "1_0"
  // and 20 becomes "10_0". The order must come from the numbers, since as text "10_0" sorts before
  // "2_0". Of 20 files 16 stay, so versions 1 to 4 go and the lowest left is 5 shifted.
  for (std::uint64_t v = 1; v <= 20; ++v) ASSERT_TRUE(writeOldConfig(base, v << 31, {1, 2, 3}, 16));
  const auto kept = savedOldConfigs(base);
  ASSERT_EQ(16u, kept.size());
  EXPECT_EQ(5ull << 31, kept.front());
  EXPECT_EQ(20ull << 31, kept.back());
  // The directory does not exist, so the file cannot be opened and the write reports failure.
  EXPECT_FALSE(writeOldConfig(dir.file("missing/oldConfig"), 1, {1}, 16));
}

}  // namespace

namespace {

// The peer protocol's adapter reaches the controller through the shell's
// seam (gpUpdCtl): the whole configuration, the applied version and the
// apply-commit steps.
TEST_F(SingleNode, TheShellSeamCarriesTheConfigurationTransfer) {
  ASSERT_EQ(UPD_SUCCESSFUL_RC, commandAdd(1));
  UpdCtl* seam = &ctl_;
  std::vector<std::uint8_t> whole;
  ASSERT_TRUE(seam->getConfig(&whole));
  std::uint64_t applied = 0;
  ASSERT_TRUE(seam->getAppliedCVN(&applied));
  EXPECT_EQ(1u, applied);
  TempDir other;
  Registry receiver(other.file("r.db"));
  RecordingHost host(&runner_);
  // A second controller with its own registry and host plays the receiving node, so its commits
  // and contents can be compared with the sender's.
  UpdController second(&receiver.upd(), &receiver.tree(), &host);
  UpdCtl* secondSeam = &second;
  const auto n = static_cast<std::uint32_t>(whole.size());
  EXPECT_EQ(UPD_VOTE_APPROVE, secondSeam->applyUpd(2, whole.data(), n, UPD_VOTE_NULL, false));
  EXPECT_EQ(UPD_VOTE_APPROVE, secondSeam->applyUpd(2, whole.data(), n, UPD_VOTE_APPROVE, false));
  EXPECT_EQ(reg_.dump(), receiver.dump());
  EXPECT_EQ(std::vector<std::string>{"new 1"}, receiver.commits());
  // The shell's least form refuses what it is given.
  UpdCtl least;
  EXPECT_EQ(UPD_VOTE_REJECT, least.applyUpd(2, whole.data(), n, UPD_VOTE_NULL, false));
  EXPECT_FALSE(least.getConfig(&whole));
}

}  // namespace
