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
#include "qn_cluster/TarnDomainView.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 30s;  // only keeps a broken test from hanging
using qn_cluster::DomainView;
constexpr std::uint32_t kHasQuorum = qn_cluster::kViewHasQuorum;
constexpr std::uint32_t kNoQuorum = qn_cluster::kViewNoQuorum;
constexpr std::uint32_t kOnline = qn_cluster::kViewOnline;
constexpr std::uint32_t kOffline = qn_cluster::kViewOffline;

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

  static std::unique_ptr<QUIVSessionV1> open(const std::string& root) {
    auto s = qn_cluster::openTarnSession(root, kGuard);
    if (!s) ADD_FAILURE() << "no moxad serves under " << root;
    return s;
  }

  // Waits until the moxad shows `want` (membership changes take a moment
  // to travel through corosync).
  static void expectView(QUIVSessionV1& s, const DomainView& want, const char* what) {
    DomainView seen;
    if (!qn_cluster::waitDomainView(s, want, kGuard, &seen)) {
      ADD_FAILURE() << what << ": want " << text(want) << ", seen " << text(seen);
    }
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
  expectView(*s1, DomainView{kNoQuorum, {{1, kOnline}, {2, kOffline}, {3, kOffline}}},
             "nodes 2 and 3 stopped");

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
