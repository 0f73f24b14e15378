// The recovery daemons' group and equivalency classes on three machines
// apart, driven only with `moxa`: an equivalency of the peer nodes chosen
// by a selection string and a resource group are defined on a node that is
// not the master (the definitions go to the master and commit on all
// three), a request submitted on a group answers its token, and every node
// lists the same request; the stored registries of the three agree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::kBound;

class MachinesApartGroups : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartGroups() : MachinesApartDaemons("qngrp") {}
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    MachinesApartDaemons::SetUp();
  }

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

TEST_F(MachinesApartGroups, DefinitionsAndRequestsOnANonMasterReachEveryNode) {
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(until(k, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; })) << last_;
    ASSERT_TRUE(untilGroup(k, k, 1)) << "node " << k << ":\n" << last_;
  }
  ASSERT_TRUE(until(1, {"ctl", "status", "Quor.Morvane"}, [](const std::string& out) {
    return out.find("In Config State      : TRUE") != std::string::npos;
  })) << last_;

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

}  // namespace
