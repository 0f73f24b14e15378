// Node membership and quorum of moxad from corosync: three simulated nodes
// (three roots, three moxads) on one private corosync gain and lose quorum
// as their moxads stop, as Quor.PeerDomain and Quor.PeerNode show through
// Tarn; without corosync the setting decides between the peer links and
// not starting at all.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <cu_handle.h>

#include "qn/clock.h"
#include "qn_cluster/ClusterNodes.h"
#include "qn_cluster/PrivateCorosync.h"
#include "tarn/QUIV.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 30s;  // only keeps a broken test from hanging
constexpr std::uint32_t kHasQuorum = 0;
constexpr std::uint32_t kNoQuorum = 2;
constexpr std::uint32_t kOnline = 1;
constexpr std::uint32_t kOffline = 2;
constexpr std::uint64_t kNodeIdBase = 0x1000;  // the harness's node ids

// What one moxad shows of its domain.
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

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

class MoxadQuorum : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QN_ROOT"); }

  // A session to the moxad under `root`, once it serves.
  std::unique_ptr<QUIVSessionV1> open(const std::string& root) {
    setenv("QN_ROOT", root.c_str(), 1);
    const auto deadline = qn::clock().now() + kGuard;
    while (qn::clock().now() < deadline) {
      try {
        return std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                               TN_SESSION_OPTS_SR_SCOPE);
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
    if (dr.getResponseCount() == 1 && dr.getResponse(0)->tn_attr_count == 1) {
      v.quorum = dr.getResponse(0)->tn_attrs[0].tn_at_value.u32;
    }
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

  // Waits until the moxad shows `want` (membership changes take a moment
  // to travel through corosync).
  static void expectView(QUIVSessionV1& s, const DomainView& want, const char* what) {
    DomainView seen;
    const auto deadline = qn::clock().now() + kGuard;
    while (qn::clock().now() < deadline) {
      seen = query(s);
      if (seen == want) return;
      qn::clock().sleepFor(50ms);
    }
    ADD_FAILURE() << what << ": want " << text(want) << ", seen " << text(seen);
  }
};

TEST_F(MoxadQuorum, ThreeNodesOnCorosyncKeepQuorumWithOneStoppedAndLoseItWithTwo) {
  qn_cluster::PrivateCorosync corosync("mxquorum");
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  qn_cluster::ClusterNodes nodes(corosync, "dom3", 3);
  ASSERT_TRUE(nodes.create(&error)) << error;
  // Node 1 insists on corosync: it would not start without it.
  writeFile(nodes.root(1) + "/var/qn/cfg/moxad.conf", "membership corosync\n");
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(nodes.startMoxad(k, MOXAD_PROGRAM, &error)) << error;
  auto s1 = open(nodes.root(1));
  auto s2 = open(nodes.root(2));
  ASSERT_TRUE(s1 && s2);

  const DomainView all{kHasQuorum, {{1, kOnline}, {2, kOnline}, {3, kOnline}}};
  expectView(*s1, all, "all three");
  expectView(*s2, all, "all three, seen from node 2");

  EXPECT_EQ(WEXITSTATUS(nodes.stopNode(3)), 0);
  const DomainView two{kHasQuorum, {{1, kOnline}, {2, kOnline}, {3, kOffline}}};
  expectView(*s1, two, "node 3 stopped");
  expectView(*s2, two, "node 3 stopped, seen from node 2");

  s2->close();
  nodes.killMoxad(2);
  expectView(*s1, DomainView{kNoQuorum, {{1, kOnline}, {2, kOffline}, {3, kOffline}}}, "nodes 2 and 3 stopped");

  // Node 3 comes back: two of three again.
  ASSERT_TRUE(nodes.startMoxad(3, MOXAD_PROGRAM, &error)) << error;
  expectView(*s1, DomainView{kHasQuorum, {{1, kOnline}, {2, kOffline}, {3, kOnline}}}, "node 3 back");
  s1->close();
}

TEST_F(MoxadQuorum, WithoutCorosyncTheSettingDecides) {
  qn_cluster::PrivateCorosync corosync("mxnone");
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  ASSERT_TRUE(corosync.stop(&error)) << error;  // a namespace where corosync cannot be reached
  qn_cluster::ClusterNodes nodes(corosync, "dom1", 1);
  ASSERT_TRUE(nodes.create(&error)) << error;
  const std::string conf = nodes.root(1) + "/var/qn/cfg/moxad.conf";

  // Default: the peer links count (here only the node itself: quorum of one).
  ASSERT_TRUE(nodes.startMoxad(1, MOXAD_PROGRAM, &error)) << error;
  auto s = open(nodes.root(1));
  ASSERT_TRUE(s);
  expectView(*s, DomainView{kHasQuorum, {{1, kOnline}}}, "fallen back to the peer links");
  s->close();
  EXPECT_EQ(WEXITSTATUS(nodes.stopNode(1)), 0);

  // Forced to corosync: moxad does not start, and says why.
  writeFile(conf, "membership corosync\n");
  ASSERT_TRUE(nodes.startMoxad(1, MOXAD_PROGRAM, &error)) << error;
  std::string line;
  EXPECT_FALSE(nodes.moxad(1).readLine(&line, kGuard));  // ends without a word on its output
  const int st = nodes.stopNode(1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(readFile(nodes.root(1) + "/moxad.err").find("membership source does not run"), std::string::npos)
      << readFile(nodes.root(1) + "/moxad.err");

  // A malformed setting stops moxad too, naming the file and line.
  writeFile(conf, "membership always\n");
  ASSERT_TRUE(nodes.startMoxad(1, MOXAD_PROGRAM, &error)) << error;
  EXPECT_FALSE(nodes.moxad(1).readLine(&line, kGuard));
  EXPECT_EQ(WEXITSTATUS(nodes.stopNode(1)), 1);
  EXPECT_NE(readFile(nodes.root(1) + "/moxad.err").find("moxad.conf: line 1:"), std::string::npos);
}

}  // namespace
