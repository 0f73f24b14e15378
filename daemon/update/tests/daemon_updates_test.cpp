// The daemon's own objects on one node: the peer group made for the core
// object brings the versioned registry and the update controller with it,
// the controller becomes what the core object and the peer protocol use,
// and a change of the lone member is committed locally and announced.
#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "morvane/core/ZENOR.h"
#include "morvane/peer/GroupProvider.h"
#include "morvane/peer/PeerPayloads.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/update/CodeMigration.h"
#include "morvane/update/PeerUpdHost.h"
#include "morvane/update/UpdController.h"
#include "moxa_rmf/RMVerUpd.h"

namespace {

using DaemonUpdatesTest = updtest::DaemonNodeFixture;

TEST_F(DaemonUpdatesTest, TheCoreObjectUsesTheControllerOverTheDaemonsVersionedRegistry) {
  UpdController* ctl = daemonUpdController();
  ASSERT_NE(nullptr, ctl);
  EXPECT_EQ(static_cast<UpdCtl*>(ctl), gpUpdCtl);
  ASSERT_NE(nullptr, daemonVerUpd());
  EXPECT_EQ(ctl->registry(), daemonVerUpd());
  ASSERT_NE(nullptr, daemonCodeMigration());
  EXPECT_EQ(0u, daemonVerUpd()->getCommittedVersion());
  EXPECT_EQ(0u, core_->getOurCVN());
  // Without the resource classes installed, the control class alone.
  ASSERT_EQ(1u, daemonClusterObjects().size());
  EXPECT_EQ(kControlObjectType, daemonClusterObjects()[0].id);
}

TEST(DaemonClusterObjects, TheInstalledListIsTheOneTheRegistryIsMadeOver) {
  static const moxa_rmf::RMVerUpdObject objects[] = {{0xff, 1, nullptr}, {0xff, 3, nullptr}};
  setDaemonClusterObjects(objects);
  ASSERT_EQ(2u, daemonClusterObjects().size());
  EXPECT_EQ(3u, daemonClusterObjects()[1].id);
  setDaemonClusterObjects({});
  ASSERT_EQ(1u, daemonClusterObjects().size());
  EXPECT_EQ(kControlObjectType, daemonClusterObjects()[0].id);
}

TEST_F(DaemonUpdatesTest, TheLoneMastersChangeIsCommittedLocallyAndAnnounced) {
  joinAlone();
  core_->setInCluster(1);
  ASSERT_TRUE(replicateActiveVersion(0x03020203));
  ASSERT_TRUE(signal_.waitFor([&] { return daemonUpdController()->idle() && provider().inProgress() == 0; }));
  EXPECT_EQ(1u, daemonVerUpd()->getCommittedVersion());
  EXPECT_EQ(1, host_->classCommits.load());
  EXPECT_EQ(0x03020203u, storedActiveVersion());
  // The state proposal told the group (and the status) the new version.
  EXPECT_TRUE(signal_.waitFor([&] { return core_->getOurCVN() == 1; }));
  // Joins are held only while the commit runs.
  EXPECT_FALSE(daemonUpdHost()->joinsHeld());
}

TEST_F(DaemonUpdatesTest, ANodeThatIsNotMasterChangesNothing) {
  // Not joined: no master, so the controller refuses the daemon's own
  // change and nothing is staged or committed.
  core_->setInCluster(1);
  EXPECT_FALSE(replicateActiveVersion(0x03020203));
  EXPECT_EQ(0u, daemonVerUpd()->getCommittedVersion());
  EXPECT_EQ(0, host_->classCommits.load());
}

TEST_F(DaemonUpdatesTest, TheMastersPostMigrationWorkWritesTheActiveVersionThroughTheController) {
  joinAlone();
  core_->setInCluster(1);
  core_->setInMigration(1);
  core_->setAutomation(0);
  const std::uint32_t before = gActiveZENOR_VN.load();
  gActiveZENOR_VN.store(0x03020203);
  core_->postMigrationComplete();
  ASSERT_TRUE(signal_.waitFor([&] { return daemonVerUpd()->getCommittedVersion() == 1; }));
  EXPECT_EQ(0x03020203u, storedActiveVersion());
  EXPECT_FALSE(core_->getInMigration());
  gActiveZENOR_VN.store(before);
}

// A node with its own installed version, the first of its group with an
// empty registry: it takes the highest release it and the framework can
// run, and stores it once the group is configured.
class FirstMemberTest : public updtest::DaemonNodeFixture {
 protected:
  FirstMemberTest() { versionFileText_ = "0x03020104\n"; }
};

TEST_F(FirstMemberTest, TakesTheHighestActiveVersionItCanRunAndStoresItInConfiguration) {
  ASSERT_NE(nullptr, daemonCodeMigration());
  EXPECT_EQ(0x03020104u, daemonCodeMigration()->getZENORInstallVersionNum());
  EXPECT_STREQ("3.2.1.4", daemonCodeMigration()->getZENOR_IVN_STR());
  // The framework's level (group services' default, 3.1.3.0) reaches it.
  EXPECT_TRUE(daemonCodeMigration()->isMOXACompatible(0x03020104));
  EXPECT_EQ(0x03020104u, daemonCodeMigration()->getInitialAVN(false));
  const std::uint32_t before = gActiveZENOR_VN.load();
  joinAlone();
  EXPECT_EQ(0x03020104u, gActiveZENOR_VN.load());
  EXPECT_TRUE(activeVersionToStore());
  EXPECT_EQ(0u, storedActiveVersion());
  // The master enters configuration: the version is written.
  core_->setInCluster(1);
  core_->inConfig();
  core_->inConfig();
  ASSERT_TRUE(signal_.waitFor([&] { return storedActiveVersion() == 0x03020104u; }));
  EXPECT_FALSE(activeVersionToStore());
  gActiveZENOR_VN.store(before);
}

// Members that joined before the master entered configuration serve
// commands only once the group state value says it did: entering it sends
// that value, once.
TEST_F(DaemonUpdatesTest, TheMasterEnteringConfigurationTellsTheGroup) {
  joinAlone();
  auto groupInConfig = [&] {
    std::uint8_t buf[kZENORStateLen];
    const int n = provider().getCState(buf, sizeof buf);
    const auto state = decodeState(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    return state.has_value() && state->InConfig;
  };
  ASSERT_FALSE(groupInConfig());
  core_->inConfig();
  EXPECT_TRUE(core_->isInConfig());
  ASSERT_TRUE(signal_.waitFor([&] { return provider().inProgress() == 0 && groupInConfig(); }));
}

TEST_F(DaemonUpdatesTest, WithoutAWriterNothingWritesTheActiveVersion) {
  joinAlone();
  core_->setInCluster(1);
  setActiveVersionWriter(nullptr);
  EXPECT_FALSE(replicateActiveVersion(0x03020203));
  EXPECT_EQ(0u, daemonVerUpd()->getCommittedVersion());
}

}  // namespace
