// Machines apart: three corosyncs, each in a namespace of its own joined by
// a private switch, form one membership; a machine cut off loses quorum
// while the other two keep it; heals and corosync restarts bring it back.
// Every check reads votequorum on the machine itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qn/clock.h"
#include "qn_cluster/DomainSteps.h"
#include "qn_cluster/MachinesApart.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster::MachinesApart;
using qn_cluster::quorateWith;
using qn_cluster::QuorumView;

constexpr auto kBound = 60s;  // every wait; a minute of real time at most

std::string text(const QuorumView& v) {
  std::ostringstream o;
  o << "connected=" << v.connected << " quorate=" << v.quorate << " votes=" << v.totalVotes
    << " expected=" << v.expectedVotes << " quorum=" << v.quorum;
  return o.str();
}

bool notQuorate(const QuorumView& v) { return v.answered && !v.quorate; }

// What `ip -o <object> show` prints inside a namespace.
std::string ipShow(qn_cluster::PrivateCorosync& ns, const char* object) {
  std::string out, error;
  if (!MachinesApart::runIn(ns, {"/usr/sbin/ip", "-o", object, "show"}, &error, &out)) return error;
  return out;
}

// The UDP sockets bound inside a namespace (`ss -uln`).
std::string ipShowUdp(qn_cluster::PrivateCorosync& ns) {
  std::string out, error;
  if (!MachinesApart::runIn(ns, {"/usr/bin/ss", "-H", "-u", "-l", "-n"}, &error, &out)) return error;
  return out;
}

// The links of the host's own network namespace, names and addresses.
std::string hostNetwork() {
  std::ifstream in("/proc/net/dev");
  std::ostringstream o;
  std::string line;
  while (std::getline(in, line)) o << line.substr(0, line.find(':')) << "\n";
  std::ifstream a("/proc/net/if_inet6");
  o << a.rdbuf();
  return o.str();
}

void expectQuorum(MachinesApart& m, int k, std::uint32_t votes, const char* what) {
  QuorumView v;
  EXPECT_TRUE(m.waitQuorum(
      k, [votes](const QuorumView& q) { return quorateWith(q, votes); }, kBound, &v))
      << what << ": machine " << k << ": " << text(v);
}

void expectNoQuorum(MachinesApart& m, int k, const char* what) {
  QuorumView v;
  EXPECT_TRUE(m.waitQuorum(k, notQuorate, kBound, &v)) << what << ": machine " << k << ": " << text(v);
}

// The steps of one set of machines: each starts once all three are
// quorate together and leaves them so.
void threeMachinesFormOneEncryptedQuorateMembership(MachinesApart& m) {
  for (int k = 1; k <= 3; ++k) {
    const QuorumView v = m.quorum(k);
    EXPECT_TRUE(quorateWith(v, 3)) << "machine " << k << ": " << text(v);
    EXPECT_EQ(v.nodeId, static_cast<std::uint32_t>(k));
    EXPECT_EQ(v.expectedVotes, 3u);
    EXPECT_EQ(v.quorum, 2u);
    // Its only link beyond loopback is its own address on the switch.
    const std::string a = ipShow(m.machine(k), "addr");
    EXPECT_NE(a.find("inet " + MachinesApart::address(k) + "/24"), std::string::npos) << a;
    EXPECT_EQ(a.find("inet 10."), std::string::npos) << a;
    // corosync listens on its machine's address, UDP 5405 (its default).
    const std::string udp = ipShowUdp(m.machine(k));
    EXPECT_NE(udp.find(MachinesApart::address(k) + ":5405"), std::string::npos) << udp;
    // The key every machine reads is root's alone.
    struct stat st;
    ASSERT_EQ(::stat((m.machine(k).dir() + "/authkey").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    std::ifstream conf(m.machine(k).configPath());
    std::ostringstream c;
    c << conf.rdbuf();
    EXPECT_NE(c.str().find("crypto_cipher: aes256"), std::string::npos);
    EXPECT_NE(c.str().find("crypto_hash: sha256"), std::string::npos);
  }
  // The switch holds the bridge and one link end per machine.
  std::istringstream links(ipShow(m.switchNamespace(), "link"));
  int ports = 0;
  for (std::string line; std::getline(links, line);)
    if (line.find(": m") != std::string::npos && line.find("master br0") != std::string::npos) ++ports;
  EXPECT_EQ(ports, 3);
  // The switch itself has no IPv4 address but loopback's: it only forwards.
  const std::string switchAddresses = ipShow(m.switchNamespace(), "addr");
  EXPECT_EQ(switchAddresses.find("inet "), switchAddresses.find("inet 127.0.0.1/8")) << switchAddresses;
  EXPECT_EQ(switchAddresses.rfind("inet "), switchAddresses.find("inet 127.0.0.1/8")) << switchAddresses;
}

void cutMachineLosesQuorumTheOtherTwoKeepItAndAHealJoinsAllThree(MachinesApart& m) {
  std::string error;
  for (int round = 1; round <= 2; ++round) {
    const qn::MonoTime cutAt = qn::clock().now();
    ASSERT_TRUE(m.cut(3, &error)) << error;
    expectNoQuorum(m, 3, "cut off");
    const auto detected = std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - cutAt);
    // The detection time of the default token settings, for docs/cluster.md.
    std::cout << "round " << round << ": the cut-off machine lost quorum " << detected.count()
              << " ms after the cut\n";
    ::testing::Test::RecordProperty("detection_ms_round" + std::to_string(round),
                                    static_cast<int>(detected.count()));
    expectQuorum(m, 1, 2, "the other two");
    expectQuorum(m, 2, 2, "the other two");
    EXPECT_EQ(m.quorum(3).totalVotes, 1u);

    const qn::MonoTime healAt = qn::clock().now();
    ASSERT_TRUE(m.heal(3, &error)) << error;
    for (int k = 1; k <= 3; ++k) expectQuorum(m, k, 3, "healed");
    std::cout << "round " << round << ": all three quorate together "
              << std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - healAt).count()
              << " ms after the heal\n";
  }
  // The effective timings behind the detection time (default settings).
  for (const char* key : {"runtime.config.totem.token", "runtime.config.totem.consensus"}) {
    std::string out;
    ASSERT_TRUE(MachinesApart::runIn(m.machine(1), {"/usr/sbin/corosync-cmapctl", "-g", key}, &error, &out))
        << error;
    std::cout << out;
  }
}

void killedCorosyncRestartsIntoTheMembership(MachinesApart& m) {
  std::string error;
  m.killCorosync(2);
  EXPECT_FALSE(m.machine(2).running());
  expectQuorum(m, 1, 2, "machine 2's corosync killed");
  expectQuorum(m, 3, 2, "machine 2's corosync killed");
  ASSERT_TRUE(m.startCorosync(2, &error)) << error;
  for (int k = 1; k <= 3; ++k) expectQuorum(m, k, 3, "machine 2's corosync restarted");
}

// Most of a case on machines apart is their set-up and tear-down: the
// three run as steps of one set of machines, the membership's first
// forming first. Each step's failures name it.
TEST(MachinesApart, FormCutHealAndRestartOneSetOfMachines) {
  MachinesApart m("apart1");
  std::string error;
  ASSERT_TRUE(m.start(&error)) << error;
  const auto step = [&m](const char* name, void (*body)(MachinesApart&)) {
    const auto allThree = [&m] {
      for (int k = 1; k <= 3; ++k) {
        QuorumView v;
        ASSERT_TRUE(m.waitQuorum(
            k, [](const QuorumView& q) { return quorateWith(q, 3); }, kBound, &v))
            << "machine " << k << ": " << text(v);
      }
    };
    qn_cluster::runStep(name, allThree, [&m, body] { body(m); });
  };
  ASSERT_NO_FATAL_FAILURE(
      step("ThreeMachinesFormOneEncryptedQuorateMembership", threeMachinesFormOneEncryptedQuorateMembership));
  ASSERT_NO_FATAL_FAILURE(step("CutMachineLosesQuorumTheOtherTwoKeepItAndAHealJoinsAllThree",
                               cutMachineLosesQuorumTheOtherTwoKeepItAndAHealJoinsAllThree));
  ASSERT_NO_FATAL_FAILURE(
      step("KilledCorosyncRestartsIntoTheMembership", killedCorosyncRestartsIntoTheMembership));
}

// On machines of its own: what is left after they end is the point.
TEST(MachinesApart, NodesRunOnTheirMachinesAndNothingIsLeftAfterwards) {
  const std::string hostBefore = hostNetwork();
  std::string dir;
  std::vector<pid_t> pids;
  {
    MachinesApart m("apart4");
    std::string error;
    ASSERT_TRUE(m.start(&error)) << error;
    dir = m.dir();
    EXPECT_EQ(hostNetwork(), hostBefore);
    // A node's process sees its root and its machine's address, and its
    // /run is the machine's own (where that corosync keeps its lock file).
    for (int k = 1; k <= 3; ++k) {
      qn_cluster::ChildProcess p;
      ASSERT_TRUE(m.nodes().spawnOnNode(
          k, {"/bin/sh", "-c", "echo $QN_ROOT; /usr/sbin/ip -o -4 addr show dev eth0; cat /run/corosync.pid"},
          &p, &error))
          << error;
      std::string root, addr, lock;
      ASSERT_TRUE(p.readLine(&root));
      ASSERT_TRUE(p.readLine(&addr));
      ASSERT_TRUE(p.readLine(&lock));
      EXPECT_EQ(root, m.nodes().root(k));
      EXPECT_NE(addr.find(MachinesApart::address(k) + "/24"), std::string::npos) << addr;
      EXPECT_EQ(lock, std::to_string(m.machine(k).corosyncPid()));
      pids.push_back(m.machine(k).corosyncPid());
      pids.push_back(m.machine(k).namespacePid());
    }
    pids.push_back(m.switchNamespace().namespacePid());
    // A machine's partition leaves the host's network as it was.
    ASSERT_TRUE(m.cut(1, &error)) << error;
    EXPECT_EQ(hostNetwork(), hostBefore);
  }
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "process " << p << " still there";
  struct stat st;
  EXPECT_NE(::stat(dir.c_str(), &st), 0) << dir;
  EXPECT_EQ(hostNetwork(), hostBefore);
}

}  // namespace
