// Equal versions that name other content, on three machines apart with the
// recovery daemons and the test resource manager:
//  - a recovery daemon whose store holds a change of its own at the
//    version the others reached with another change (as a member may that
//    committed what the others aborted) joins again: it takes the group's
//    configuration, and every node's stored tables are the same;
//  - a manager whose class's group has no majority refuses a change saying
//    "no quorum" in its own message, not as an unexpected error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn_cluster/RegistryTables.h"

namespace {

using qn_cluster_test::exitedZero;
using qn_cluster_test::kAnswerBound;

class MachinesApartEqualVersion : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartEqualVersion() : MachinesApartDaemons("qneqv") {}
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    MachinesApartDaemons::SetUp();
  }

  // The steps below share one domain, each from a settled domain.
  void aManagerWithoutAMajoritySaysNoQuorumInItsOwnMessage();
  void aDaemonStaleAtAnEqualVersionTakesTheGroupsConfiguration();

  // The row "committed_version:<cls>" of a node's stored tables.
  static std::string versionRow(const std::string& tables, const std::string& cls) {
    const std::string name = qn_cluster::registryText("committed_version:" + cls);
    const std::size_t at = tables.find(name);
    if (at == std::string::npos) return "";
    return tables.substr(at, tables.find('\n', at) - at);
  }
};

void MachinesApartEqualVersion::aDaemonStaleAtAnEqualVersionTakesTheGroupsConfiguration() {
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=kept"})) << last_;
  std::string why;
  ASSERT_TRUE(untilRegistriesAgree(&why)) << "before: " << why;

  // Node 3's daemon away, the others commit a group; node 3's store gets a
  // change of its own at the same version.
  int st = 0;
  ASSERT_TRUE(moxa(3, {"ctl", "stop", "Quor.Morvane"}, &st) && exitedZero(st)) << last_;
  ASSERT_TRUE(untilGroup(1, 2, 1)) << last_;
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=later"})) << last_;
  ASSERT_TRUE(qn_cluster::plantRegistryChange(m_.nodes().root(3), cluster_, "kept", "planted3", &why,
                                              "Quor.ResourceGroup"))
      << why;
  std::string t1, t3;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(1), cluster_, &t1, &why)) << why;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(3), cluster_, &t3, &why)) << why;
  ASSERT_FALSE(versionRow(t1, "Quor.ResourceGroup").empty()) << t1;
  ASSERT_EQ(versionRow(t1, "Quor.ResourceGroup"), versionRow(t3, "Quor.ResourceGroup"))
      << "the plant is not at the others' version";
  ASSERT_NE(t1, t3);

  ASSERT_TRUE(untilZero(3, {"ctl", "start", "Quor.Morvane"})) << last_;
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilJoinedAndInConfig(k)) << "node " << k << ": " << last_;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  EXPECT_FALSE(registryHolds(3, "planted3", &why)) << why;
  EXPECT_TRUE(registryHolds(3, "kept", &why)) << why;
  EXPECT_TRUE(registryHolds(3, "later", &why)) << why;
}

// The test resource managers of nodes 1 and 2 stopped: node 3's is alone
// in its class's group of three. Its refusal is its own message and says
// why; nothing reads "unexpected error".
void MachinesApartEqualVersion::aManagerWithoutAMajoritySaysNoQuorumInItsOwnMessage() {
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(untilManagerSays(k, "with 3 members")) << last_;
  stopManager(1);
  stopManager(2);
  ASSERT_TRUE(untilManagerSays(3, "changes are refused: no quorum")) << last_;
  int st = 0;
  ASSERT_TRUE(moxa(
      3, {"rsrc", "mk", "-c", "Quor.Test", "Name=alone", "ResourceType=0", "NodeIDs=n3", "-n", "n3"}, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << last_;
  EXPECT_NE(last_.find("2662-026 The change was not made: no quorum: 1 of the domain's 3 nodes"),
            std::string::npos)
      << last_;
  EXPECT_EQ(last_.find("unexpected error"), std::string::npos) << last_;
  // The domain whole again for the next step.
  ASSERT_NO_FATAL_FAILURE(startManager(1));
  ASSERT_NO_FATAL_FAILURE(startManager(2));
}

// Both steps on one domain: the managers' step before the daemons start
// (as it ran on a domain of its own), then the daemons' step.
TEST_F(MachinesApartEqualVersion, AManagerAndADaemonWithoutTheOthersOfOneDomain) {
  ASSERT_NO_FATAL_FAILURE(stepOnSettled("AManagerWithoutAMajoritySaysNoQuorumInItsOwnMessage",
                                        [this] { aManagerWithoutAMajoritySaysNoQuorumInItsOwnMessage(); }));
  ASSERT_NO_FATAL_FAILURE(stepOnSettled(
      "ADaemonStaleAtAnEqualVersionTakesTheGroupsConfiguration",
      [this] {
        ASSERT_NO_FATAL_FAILURE(untilDomainSettled());
        ASSERT_NO_FATAL_FAILURE(startDaemons());
      },
      [this] { aDaemonStaleAtAnEqualVersionTakesTheGroupsConfiguration(); }));
}

}  // namespace
