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
#include "tarn/QUIV.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 60s;  // every wait; a minute of real time at most
constexpr std::uint32_t kHasQuorum = 0;
constexpr std::uint32_t kNoQuorum = 2;
constexpr std::uint32_t kOnline = 1;
constexpr std::uint32_t kOffline = 2;
constexpr std::uint64_t kNodeIdBase = 0x1000;  // the harness's node ids

struct DomainView {
  std::uint32_t quorum = 99;
  std::map<std::uint32_t, std::uint32_t> opState;  // node number -> OpState
  bool operator==(const DomainView&) const = default;
};

std::string text(const DomainView& v) {
  std::ostringstream o;
  o << "quorum=" << v.quorum;
  for (auto [n, s] : v.opState) o << " node" << n << "=" << s;
  return o.str();
}

class MachinesApartMoxad : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QN_ROOT"); }

  // A session to the moxad under `root`, once it serves (its socket is a
  // file under the root, so the test reaches it from outside the machine).
  static std::unique_ptr<QUIVSessionV1> open(const std::string& root) {
    setenv("QN_ROOT", root.c_str(), 1);
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      try {
        return std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0, TN_SESSION_OPTS_SR_SCOPE);
      } catch (const QUIVNoSessionV1&) {
      }
      qn::clock().sleepFor(50ms);
    }
    ADD_FAILURE() << "no moxad serves under " << root;
    return nullptr;
  }

  static DomainView query(QUIVSessionV1& s) {
    DomainView v;
    const char* q[] = {"OpQuorumState"};
    QUIVQueryDynamicSelectAttrsRequestV1 dq("Quor.PeerDomain", nullptr, q, 1);
    QUIVQueryResourceResponseV1 dr;
    s.submitRequest(&dq, &dr);
    if (dr.getResponseCount() == 1 && dr.getResponse(0)->tn_attr_count == 1)
      v.quorum = dr.getResponse(0)->tn_attrs[0].tn_at_value.u32;
    const char* o[] = {"OpState"};
    QUIVQueryDynamicSelectAttrsRequestV1 nq("Quor.PeerNode", nullptr, o, 1);
    QUIVQueryResourceResponseV1 nr;
    s.submitRequest(&nq, &nr);
    for (std::uint32_t i = 0; i < nr.getResponseCount(); ++i) {
      const tn_query_resp_t* r = nr.getResponse(i);
      if (r->tn_error.tn_errnum != 0 || r->tn_attr_count != 1) continue;
      const auto number = static_cast<std::uint32_t>(cu_get_resource_node_id_1(&r->tn_rsrc_hndl) - kNodeIdBase);
      v.opState[number] = r->tn_attrs[0].tn_at_value.u32;
    }
    return v;
  }

  static bool waitView(QUIVSessionV1& s, const DomainView& want, const std::string& what) {
    DomainView seen;
    const auto deadline = qn::clock().now() + kBound;
    for (;;) {
      seen = query(s);
      if (seen == want) return true;
      if (qn::clock().now() >= deadline) break;
      qn::clock().sleepFor(50ms);
    }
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
    ASSERT_TRUE(qn_cluster::MachinesApart::runIn(m.machine(k), {"/usr/sbin/corosync-cpgtool", "-e"}, &error, &groups))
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
