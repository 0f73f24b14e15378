// The recovery daemons' group and equivalency classes on three machines
// apart, driven only with `moxa`: an equivalency of the peer nodes chosen
// by a selection string and a resource group are defined on a node that is
// not the master (the definitions go to the master and commit on all
// three), a request submitted on a group answers its token, and every node
// lists the same request; the stored registries of the three agree.
// Where the members build their objects from the commits (operational flag
// 0x40), a group with a 150-byte name (defined with the 2621-077 warning)
// and an equivalency are rebuilt on every node after all three daemons are
// killed and started again: the three object dumps agree, before and
// after; the groups' OpState is listed on every node.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::jsonNumber;
using qn_cluster_test::kBound;

class MachinesApartGroups : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartGroups() : MachinesApartDaemons("qngrp") {}
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    MachinesApartDaemons::SetUp();
  }

  // `moxa rsrc ls -c Quor.ResourceGroup OpState` on node k: a listing
  // without an error, or the last answer after kBound.
  std::string groupStates(int k) {
    EXPECT_TRUE(until(k, {"rsrc", "ls", "-c", "Quor.ResourceGroup", "OpState"},
                      [](const std::string& out) { return out.find("OpState") != std::string::npos; }))
        << "node " << k << ": " << last_;
    EXPECT_EQ(last_.find("0x10008"), std::string::npos) << "node " << k << ": " << last_;
    return last_;
  }

  // The two steps below share one domain: each starts from a settled domain
  // (the daemons started before the first) and makes objects of its own
  // names.
  void anEquivalencyOfNodesBySelectionHasTheNodesAndIsAGroupsAllowedNode();
  void definitionsAndRequestsOnANonMasterReachEveryNode();

  bool listed(int k, const char* cls, const std::string& name) {
    const auto deadline = qn::clock().now() + 20s;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, {"rsrc", "ls", "-c", cls, "Name"}, &st) && exitedZero(st) &&
          last_.find(name) != std::string::npos)
        return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }
};

void MachinesApartGroups::definitionsAndRequestsOnANonMasterReachEveryNode() {
  // An equivalency of every peer node, chosen by a selection, defined on
  // node 2: the master defines it, all three list it.
  int st = 0;
  ASSERT_TRUE(until(2,
                    {"rsrc", "mk", "-c", "Quor.Equivalency", "Name=allnodes", "MemberClass=Quor.PeerNode",
                     "SelectString=Name like 'n%'"},
                    [](const std::string&) { return true; }))
      << last_;
  std::cout << "rsrc mk -c Quor.Equivalency on node 2: " << last_ << std::endl;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(listed(k, "Quor.Equivalency", "allnodes")) << "node " << k << ": " << last_;

  // A group on node 3.
  ASSERT_TRUE(until(3, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=web"}, [](const std::string&) {
    return true;
  })) << last_;
  std::cout << "rsrc mk -c Quor.ResourceGroup on node 3: " << last_ << std::endl;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(listed(k, "Quor.ResourceGroup", "web")) << "node " << k << ": " << last_;

  // A request on the group, asked on node 2, answers its token; every node
  // lists the same request.
  ASSERT_TRUE(moxa(2,
                   {"action", "-c", "Quor.ResourceGroup", "-s", "Name==\"web\"", "SubmitRequest",
                    "Priority:uint32=0", "Action:uint32=1", "Source:text=Operator", "Nodes:uint64[]={}",
                    "UserID:text=root", "Comments:text=cluster test"},
                   &st))
      << last_;
  EXPECT_TRUE(exitedZero(st)) << last_;
  // The answer is {Token, ReturnCode}: 16 bytes and 0.
  EXPECT_NE(last_.find("SubmitRequest [0x"), std::string::npos) << last_;
  EXPECT_NE(last_.find(", 0]"), std::string::npos) << last_;
  std::string lists[4];
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(until(k, {"action", "-c", "Quor.ResourceGroup", "-s", "Name==\"web\"", "ListRequest"},
                      [](const std::string& out) { return !out.empty(); }))
        << "node " << k << ": " << last_;
    lists[k] = last_;
  }
  std::cout << "ListRequest on node 1: " << lists[1] << std::endl;
  // The listed request is the one submitted ("Operator" is its source).
  EXPECT_NE(lists[1].find("4f70657261746f72"), std::string::npos) << lists[1];
  EXPECT_EQ(lists[1], lists[2]);
  EXPECT_EQ(lists[1], lists[3]);
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
}

// On the first master of a new domain: an equivalency of the peer nodes
// chosen by a selection has the three nodes as members, and serves as a
// group's allowed node.
void MachinesApartGroups::anEquivalencyOfNodesBySelectionHasTheNodesAndIsAGroupsAllowedNode() {
  ASSERT_TRUE(until(1,
                    {"rsrc", "mk", "-c", "Quor.Equivalency", "Name=peers", "MemberClass=Quor.PeerNode",
                     "SelectString=Name like 'n%'"},
                    [](const std::string&) { return true; }))
      << last_;
  // Its members are the three nodes (three handles, two separators).
  EXPECT_TRUE(until(1, {"rsrc", "ls", "-c", "Quor.Equivalency", "Name", "ValidSelectResources"},
                    [](const std::string& out) {
                      const std::optional<std::string> v = listedValue(out, "peers");
                      return v && std::count(v->begin(), v->end(), ',') == 2;
                    }))
      << last_;
  std::string handle;
  ASSERT_TRUE(until(1, {"rsrc", "ls", "-c", "Quor.Equivalency", "Name", "ResourceHandle"},
                    [&](const std::string& out) {
                      handle = listedValue(out, "peers").value_or("");
                      return !handle.empty();
                    }))
      << last_;
  int st = 0;
  ASSERT_TRUE(
      moxa(1, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=onpeers", "AllowedNode=" + handle}, &st))
      << last_;
  EXPECT_TRUE(exitedZero(st)) << last_;
  EXPECT_EQ(last_.find("2621-051"), std::string::npos) << last_;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(listed(k, "Quor.ResourceGroup", "onpeers")) << "node " << k << ": " << last_;
}

// On a domain of its own: the members build their objects from the
// commits from its start on. With the flag set on a domain that already
// held groups, the members' dumps before the restart lacked the groups
// committed before it (the master's had them; after the restart all three
// did).
TEST_F(MachinesApartGroups, AfterAllDaemonsRestartEveryNodeRebuildsTheStoredGroupsAndEquivalencies) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  // The members build their objects from the commits.
  ASSERT_NO_FATAL_FAILURE(setOperationalFlag(2, 0x40));
  int st = 0;

  // An equivalency of the peer nodes and a group with a 150-byte name,
  // defined on node 3: the name draws the 2621-077 warning, and the group
  // is defined. (moxa takes no handle on its command line, so the group
  // runs on the default equivalency of all peer nodes.)
  ASSERT_TRUE(until(3,
                    {"rsrc", "mk", "-c", "Quor.Equivalency", "Name=peers", "MemberClass=Quor.PeerNode",
                     "SelectString=Name like 'n%'"},
                    [](const std::string& out) { return out.find("defined: ") != std::string::npos; }))
      << last_;
  const std::string longName(150, 'g');
  ASSERT_TRUE(moxa(3, {"rsrc", "mk", "-c", "Quor.ResourceGroup", "Name=" + longName}, &st)) << last_;
  std::cout << "rsrc mk of the 150-byte group on node 3: " << last_ << std::endl;
  EXPECT_TRUE(exitedZero(st)) << last_;
  EXPECT_NE(last_.find("Resource of Quor.ResourceGroup defined: 0x"), std::string::npos) << last_;
  EXPECT_NE(last_.find("2621-077 Resource name \"" + longName + "\" is longer than 64 characters."),
            std::string::npos)
      << last_;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(listed(k, "Quor.ResourceGroup", longName)) << "node " << k << ": " << last_;

  // The groups' dynamic attributes are listed on every node (the master's
  // values, which its engine gives), the same everywhere.
  std::string opStates[4];
  for (int k = 1; k <= 3; ++k) opStates[k] = groupStates(k);
  std::cout << "rsrc ls -c Quor.ResourceGroup OpState on node 1: " << opStates[1] << std::endl;
  EXPECT_NE(opStates[1].find("OpState\n"), std::string::npos) << opStates[1];
  EXPECT_EQ(opStates[1], opStates[2]);
  EXPECT_EQ(opStates[1], opStates[3]);

  // Before the restart the three hold the same objects.
  std::string before[4];
  for (int k = 1; k <= 3; ++k)
    before[k] = dumpUntil(k, [&](const std::string& d) { return d.find(longName) != std::string::npos; });
  std::cout << "object dump of node 1 before the restart:" << before[1] << std::endl;
  EXPECT_NE(before[1].find("Name: '" + longName + "'"), std::string::npos) << before[1];
  EXPECT_NE(before[1].find("Name: 'peers'"), std::string::npos) << before[1];
  EXPECT_EQ(before[1], before[2]) << qn_cluster_test::firstDifference(before[1], before[2]);
  EXPECT_EQ(before[1], before[3]) << qn_cluster_test::firstDifference(before[1], before[3]);

  // All three killed; moxad starts each again.
  ASSERT_NO_FATAL_FAILURE(killAllDaemonsAndAwaitTheirReturn());

  // Every node rebuilt the group and the equivalency: the three dumps
  // agree with each other and with the one before the restart.
  std::string after[4];
  for (int k = 1; k <= 3; ++k) {
    after[k] = dumpUntil(k, [&](const std::string& d) { return d == before[1]; });
    EXPECT_EQ(after[k], before[1]) << "node " << k << ": "
                                   << qn_cluster_test::firstDifference(before[1], after[k]);
  }
  // And the groups' states are listed on every node as before.
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(groupStates(k), opStates[1]) << "node " << k;
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
}

// Both steps on one domain whose daemons node 1 leads from the start: the
// equivalency first, on the first master of the new domain.
TEST_F(MachinesApartGroups, EquivalenciesDefinitionsAndRequestsOfOneDomain) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  const auto settled = [this] { untilDaemonsSettled(); };
  ASSERT_NO_FATAL_FAILURE(
      stepOnSettled("AnEquivalencyOfNodesBySelectionHasTheNodesAndIsAGroupsAllowedNode", settled,
                    [this] { anEquivalencyOfNodesBySelectionHasTheNodesAndIsAGroupsAllowedNode(); }));
  ASSERT_NO_FATAL_FAILURE(stepOnSettled("DefinitionsAndRequestsOnANonMasterReachEveryNode", settled,
                                        [this] { definitionsAndRequestsOnANonMasterReachEveryNode(); }));
}

}  // namespace
