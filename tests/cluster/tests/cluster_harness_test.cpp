/*
 * Tests the cluster harness itself against real corosync processes, each in a network namespace of
 * its own. The tests take PrivateCorosync through start, stop, kill and destruction, then put
 * ClusterNodes on top of a started one to check the nodes' roots, definitions and daemons. A child
 * process reports what it sees on its output, and the test compares those lines with what the
 * harness claims.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>

#include "moxa_rmf2v/DomainDefinition.h"
#include "qn_cluster/ClusterNodes.h"
#include "qn_cluster/PrivateCorosync.h"

namespace {

using qn_cluster::ChildProcess;
using qn_cluster::PrivateCorosync;

// The cluster name the corosync of a namespace reports to a client there.
std::string clusterNameSeenIn(PrivateCorosync& c) {
  // Failures come back as text in place of the name, so the caller's comparison fails and prints
  // the reason.
  ChildProcess p;
  std::string error, line;
  qn_cluster::SpawnOptions o;
  o.argv = {"/usr/sbin/corosync-cmapctl", "-g", "totem.cluster_name"};
  if (!c.spawn(o, &p, &error)) return "spawn: " + error;
  if (!p.readLine(&line)) return "no output";
  return line;
}

// Signal 0 only checks for existence. The pid > 0 guard matters because kill() takes 0 and
// negative values as process groups. A zombie still counts as existing, so a false result also
// means the child was reaped.
bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(ClusterHarness, TwoCorosyncsSideBySideStartStopTwice) {
  auto a = std::make_unique<PrivateCorosync>("harness-a");
  auto b = std::make_unique<PrivateCorosync>("harness-b");
  std::string error;
  // The second round starts the same two objects again, so stop() must leave nothing behind that
  // blocks a later start().
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(a->start(&error)) << error;
    ASSERT_TRUE(b->start(&error)) << error;
    EXPECT_NE(a->netnsPath(), b->netnsPath());
    EXPECT_EQ(clusterNameSeenIn(*a), "totem.cluster_name (str) = harness-a");
    EXPECT_EQ(clusterNameSeenIn(*b), "totem.cluster_name (str) = harness-b");
    ASSERT_TRUE(a->stop(&error)) << error;
    EXPECT_FALSE(a->running());
    // Stopping one corosync must not take the other down with it.
    EXPECT_TRUE(b->running());
    ASSERT_TRUE(b->stop(&error)) << error;
  }
}

TEST(ClusterHarness, DestructorEndsCorosyncAndRemovesItsFolder) {
  // Copied out of the object, because both are checked after its destructor has run.
  pid_t corosync = -1;
  std::string dir;
  {
    PrivateCorosync c("harness-c");
    std::string error;
    ASSERT_TRUE(c.start(&error)) << error;
    corosync = c.corosyncPid();
    dir = c.dir();
    EXPECT_TRUE(processExists(corosync));
  }
  EXPECT_FALSE(processExists(corosync));
  struct stat st;
  EXPECT_NE(::stat(dir.c_str(), &st), 0);
}

TEST(ClusterHarness, KilledCorosyncRestarts) {
  PrivateCorosync c("harness-d");
  std::string error;
  ASSERT_TRUE(c.start(&error)) << error;
  // start() must work straight after a kill, with no stop() between; restart() is then tried on a
  // running corosync.
  c.kill9();
  EXPECT_FALSE(c.running());
  ASSERT_TRUE(c.start(&error)) << error;
  EXPECT_EQ(clusterNameSeenIn(c), "totem.cluster_name (str) = harness-d");
  ASSERT_TRUE(c.restart(&error)) << error;
  EXPECT_TRUE(c.running());
}

TEST(ClusterHarness, NodesHaveTheirOwnDomainDefinitions) {
  PrivateCorosync c("harness-e");
  std::string error;
  ASSERT_TRUE(c.start(&error)) << error;
  qn_cluster::ClusterNodes nodes(c, "dom3", 3);
  ASSERT_TRUE(nodes.create(&error)) << error;
  // Node numbers begin at 1. The domain's name, "dom3", is separate from the corosync's own,
  // "harness-e", which the spawned process reads further down.
  for (int k = 1; k <= 3; ++k) {
    auto r = moxa_rmf2v::readDomainDefinitionFile(nodes.root(k) + moxa_rmf2v::kDomainDefinitionPath);
    ASSERT_EQ(r.status, moxa_rmf2v::DomainReadStatus::Ok) << r.error;
    EXPECT_EQ(r.domain.clusterName, "dom3");
    EXPECT_EQ(r.domain.localNodeNumber, static_cast<std::uint32_t>(k));
    EXPECT_EQ(r.domain.nodes.size(), 3u);
  }
  // A node's process runs in the namespace with the node's root.
  ChildProcess p;
  // $QN_ROOT is expanded by the child's shell, so the first line shows the environment it was
  // given and the second the corosync it reaches.
  ASSERT_TRUE(nodes.spawnOnNode(
      2, {"/bin/sh", "-c", "echo $QN_ROOT; /usr/sbin/corosync-cmapctl -g totem.cluster_name"}, &p, &error))
      << error;
  std::string line;
  ASSERT_TRUE(p.readLine(&line));
  EXPECT_EQ(line, nodes.root(2));
  ASSERT_TRUE(p.readLine(&line));
  EXPECT_EQ(line, "totem.cluster_name (str) = harness-e");
}

TEST(ClusterHarness, NodeDaemonsRunUnderTheirRootsAndFaultHelpersEndThem) {
  PrivateCorosync c("harness-f");
  std::string error;
  ASSERT_TRUE(c.start(&error)) << error;
  qn_cluster::ClusterNodes nodes(c, "dom2", 2);
  ASSERT_TRUE(nodes.create(&error)) << error;
  // A stand-in daemon: writes to its error file, then says where it runs
  // (so the error line is there once the root is read), ends cleanly on
  // SIGTERM.
  const std::vector<std::string> args = {
      "-c", "trap 'exit 0' TERM; echo oops >&2; echo \"$QN_ROOT\"; while :; do sleep 0.05; done"};
  for (int k = 1; k <= 2; ++k) ASSERT_TRUE(nodes.startMoxad(k, "/bin/sh", &error, args)) << error;
  // Reading the line also synchronises: the script sets its trap before it echoes, so the later
  // stop cannot arrive ahead of the handler.
  for (int k = 1; k <= 2; ++k) {
    std::string line;
    ASSERT_TRUE(nodes.moxad(k).readLine(&line));
    EXPECT_EQ(line, nodes.root(k));
  }
  nodes.killMoxad(1);
  EXPECT_FALSE(nodes.moxad(1).running());
  // WTERMSIG has a meaning only when WIFSIGNALED holds, hence the order.
  EXPECT_TRUE(WIFSIGNALED(nodes.moxad(1).status()) && WTERMSIG(nodes.moxad(1).status()) == SIGKILL);
  int st = nodes.stopNode(2);
  // The script loops forever, so exit status 0 can only come from its TERM trap; a daemon ended by
  // SIGKILL would fail here.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  struct stat errFile;
  ASSERT_EQ(::stat((nodes.root(2) + "/moxad.err").c_str(), &errFile), 0);
  EXPECT_GT(errFile.st_size, 0);
}

}  // namespace
