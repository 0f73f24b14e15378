/*
 * Runs code migration across three joined members, each with its own CodeMigration whose hooks
 * write what they were asked into a list. The first member proposes a version through its peer and
 * the outcome arrives later, so the tests wait on signal_ before they compare lists or versions.
 * One proposal is refused by a member; the other is approved while a change runs.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "group_harness.h"

namespace {

using namespace updtest;

// One member's migration rules and what its hooks were asked.
struct MemberMigration {
  std::mutex m;
  std::vector<std::string> calls;
  std::uint32_t active = 0x03010000;
  std::unique_ptr<CodeMigration> rules;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m);
    calls.push_back(s);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(m);
    return calls;
  }
  std::uint32_t activeNow() {
    std::lock_guard<std::mutex> lk(m);
    return active;
  }
};

class MigrationGroup : public GroupFixture {
 protected:
  void SetUp() override {
    const std::uint32_t installed[] = {0x03020203, 0x03020203, 0x03020000};
    for (std::uint32_t n : {1u, 2u, 3u}) {
      Member& x = add(n);
      MemberMigration& mm = mig_[n - 1];
      CodeMigration::Hooks h;
      h.moxaActiveVersion = [] { return 0x03010300u; };
      h.activeVersion = [&mm] { return mm.activeNow(); };
      h.setActiveVersion = [&mm](std::uint32_t v) {
        {
          // The block ends before add() locks the same mutex: std::mutex is not recursive, so it
          // must not be held across that call.
          std::lock_guard<std::mutex> lk(mm.m);
          mm.active = v;
        }
        mm.add("active " + versionText(v));
      };
      h.updAutomation = [&mm](int on) { mm.add("automation " + std::to_string(on)); };
      h.setInMigration = [&mm](int on) { mm.add("migrating " + std::to_string(on)); };
      // Adds no line to the list, so the expected lists below have no entry for the proposal.
      h.sendMigrate = [&x](const std::vector<std::uint8_t>& payload) {
        x.peer.sendMsg(x.peer.newMessage(MIGRATE_MSGID, payload));
      };
      h.postMigrationComplete = [&mm] { mm.add("post"); };
      mm.rules = std::make_unique<CodeMigration>(installed[n - 1], versionText(installed[n - 1]).c_str(), h);
      x.core.setMigration(mm.rules.get());
    }
    for (std::size_t i = 0; i < 3; ++i) joinAndWait(i);
  }
  void TearDown() override {
    // mig_ is destroyed before the base class part, while the cores hold plain pointers into it:
    // wait until work is over, then detach the rules.
    EXPECT_TRUE(signal_.waitFor([&] { return allIdle(); }));
    for (std::size_t i = 0; i < 3; ++i) m(i).core.setMigration(nullptr);
  }
  MemberMigration mig_[3];
};

TEST_F(MigrationGroup, AMemberThatCannotRunTheProposedVersionRejectsAndAutomationComesBackOn) {
  EXPECT_TRUE(mig_[0].rules->completeMigration(0, 0x03020203).empty());
  ASSERT_TRUE(signal_.waitFor([&] { return mig_[0].all().size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{"automation 0", "migrating 1", "automation 1", "migrating 0"}),
            mig_[0].all());
  for (auto& mm : mig_) EXPECT_EQ(0x03010000u, mm.activeNow());
}

TEST_F(MigrationGroup, AVersionEveryMemberCanRunBecomesActiveEverywhereWhileChangesGoOn) {
  // A change runs at the same time: whichever protocol comes second waits
  // its turn, and the migration keeps its version.
  std::thread change([&] { EXPECT_EQ(UPD_SUCCESSFUL_RC, m(0).commandAdd(1)); });
  EXPECT_TRUE(mig_[0].rules->completeMigration(0, 0x03020000).empty());
  change.join();
  for (auto& mm : mig_) ASSERT_TRUE(signal_.waitFor([&] { return mm.activeNow() == 0x03020000u; }));
  ASSERT_TRUE(signal_.waitFor([&] { return mig_[0].all().back() == "post"; }));
  // Members that did not propose only switch: they get no automation, migrating or post line.
  EXPECT_EQ((std::vector<std::string>{"active 3.2.0.0"}), mig_[1].all());
  EXPECT_EQ((std::vector<std::string>{"active 3.2.0.0"}), mig_[2].all());
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(signal_.waitFor([&] { return m(i).reg.commits() == std::vector<std::string>{"new 1"}; }))
        << i;
}

}  // namespace
