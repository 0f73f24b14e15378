// A moxad per machine apart: each reads its machine's corosync, and what it
// shows through Tarn (Quor.PeerNode OpState, Quor.PeerDomain
// OpQuorumState) follows a partition and a heal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include <cu_handle.h>

#include "qn/clock.h"
#include "qn_cluster/MachinesApart.h"
#include "qn_cluster/TarnDomainView.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 60s;  // every wait; a minute of real time at most
using qn_cluster::DomainView;
constexpr std::uint32_t kHasQuorum = qn_cluster::kViewHasQuorum;
constexpr std::uint32_t kNoQuorum = qn_cluster::kViewNoQuorum;
constexpr std::uint32_t kOnline = qn_cluster::kViewOnline;
constexpr std::uint32_t kOffline = qn_cluster::kViewOffline;

class MachinesApartMoxad : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QN_ROOT"); }

  static std::unique_ptr<QUIVSessionV1> open(const std::string& root) {
    auto s = qn_cluster::openTarnSession(root, kBound);
    if (!s) ADD_FAILURE() << "no moxad serves under " << root;
    return s;
  }

  static bool waitView(QUIVSessionV1& s, const DomainView& want, const std::string& what) {
    DomainView seen;
    if (qn_cluster::waitDomainView(s, want, kBound, &seen)) return true;
    ADD_FAILURE() << what << ": want " << text(want) << ", seen " << text(seen);
    return false;
  }
};

TEST_F(MachinesApartMoxad, EachMoxadFollowsItsMachinesQuorumThroughACutAndAHeal) {
  qn_cluster::MachinesApart m("apartmx");
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  for (int k = 1; k <= 3; ++k) {
    // corosync or nothing: a moxad that fell back to the peer links would
    // show another membership.
    std::ofstream(m.nodes().root(k) + "/var/qn/cfg/moxad.conf") << "membership corosync\n";
    ASSERT_TRUE(m.nodes().startMoxad(k, MOXAD_PROGRAM, &error)) << error;
  }
  std::unique_ptr<QUIVSessionV1> s[4];
  for (int k = 1; k <= 3; ++k) {
    s[k] = open(m.nodes().root(k));
    ASSERT_TRUE(s[k]);
  }
  const DomainView all{kHasQuorum, {{1, kOnline}, {2, kOnline}, {3, kOnline}}};
  for (int k = 1; k <= 3; ++k) waitView(*s[k], all, "machine " + std::to_string(k) + ", all three");
  // Where a moxad takes its membership from shows in corosync itself: its
  // process is a member of the domain's node group.
  for (int k = 1; k <= 3; ++k) {
    std::string groups;
    ASSERT_TRUE(
        qn_cluster::MachinesApart::runIn(m.machine(k), {"/usr/sbin/corosync-cpgtool", "-e"}, &error, &groups))
        << error;
    EXPECT_NE(groups.find("qn.apartmx.nodes"), std::string::npos) << groups;
    EXPECT_NE(groups.find(std::to_string(m.nodes().moxad(k).pid())), std::string::npos) << groups;
  }

  const qn::MonoTime cutAt = qn::clock().now();
  ASSERT_TRUE(m.cut(3, &error)) << error;
  waitView(*s[3], DomainView{kNoQuorum, {{1, kOffline}, {2, kOffline}, {3, kOnline}}}, "machine 3 cut off");
  std::cout << "moxad on the cut-off machine reported no quorum "
            << std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - cutAt).count()
            << " ms after the cut\n";
  const DomainView two{kHasQuorum, {{1, kOnline}, {2, kOnline}, {3, kOffline}}};
  waitView(*s[1], two, "machine 1, machine 3 cut off");
  waitView(*s[2], two, "machine 2, machine 3 cut off");

  ASSERT_TRUE(m.heal(3, &error)) << error;
  for (int k = 1; k <= 3; ++k) waitView(*s[k], all, "machine " + std::to_string(k) + ", healed");
  for (int k = 1; k <= 3; ++k) s[k]->close();
}

}  // namespace
