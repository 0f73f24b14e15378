/*
 * Builds a cluster of separate machines on one host: each machine is a PrivateCorosync with its
 * own namespaces, joined by a veth pair to a bridge in the namespace of one more PrivateCorosync,
 * the switch, whose corosync is not started here. start() works in a fixed order: bridge, key,
 * links and settings, node roots, corosyncs, quorum. Afterwards the network is changed from the
 * switch's side alone, by cut and heal on one link or by split and join between bridges, and
 * waitQuorum shows what a machine makes of it.
 */
#include "qn_cluster/MachinesApart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "moxa_rmf2v/DomainDefinition.h"
#include "qn/clock.h"
#include "TempFolder.h"

namespace qn_cluster {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kKeygen[] = "/usr/sbin/corosync-keygen";
constexpr char kShell[] = "/bin/sh";
// The bridge that holds every link after start() and join(); split() puts others beside it, named
// br0-1, br0-2 and so on.
constexpr char kBridge[] = "br0";
constexpr char kMachineLink[] = "eth0";
constexpr auto kPoll = std::chrono::milliseconds(50);

// The switch's end of machine k's link, m1 for machine 1. link() creates it and cut, heal, split
// and join find it again by this name.
std::string switchLink(int k) { return "m" + std::to_string(k); }

bool copyKey(const std::string& from, const std::string& to, std::string* error) {
  std::ifstream in(from, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string key = bytes.str();
  // An empty key counts as a failure, so no machine is given a file without a key in it.
  if (!in || key.empty()) {
    *error = "cannot read the key " + from;
    return false;
  }
  // The key is secret: readable by root alone on every machine.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
  // open() applies its mode only to a file that it creates, so fchmod sets 0400 on one that was
  // already there too.
  bool ok = fd >= 0 && ::fchmod(fd, 0400) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  if (fd >= 0) ::close(fd);
  if (!ok) *error = "cannot write the key " + to + ": " + std::strerror(errno);
  return ok;
}

}  // namespace

// Being quorate is not enough: with four machines, three are already quorate with 3 votes, while a
// caller waiting for all asks for 4.
bool quorateWith(const QuorumView& v, std::uint32_t votes) {
  return v.answered && v.quorate && v.totalVotes == votes;
}

MachinesApart::MachinesApart(std::string clusterName, int machines, std::string tempParent)
    : clusterName_(std::move(clusterName)) {
  dir_ = makeTempFolder(std::move(tempParent), "qn-machines");
  // switch_ stays null then, and start() reports the missing folder.
  if (dir_.empty()) return;
  switch_ = std::make_unique<PrivateCorosync>(clusterName_ + "-switch", dir_);
  for (int k = 1; k <= machines; ++k)
    machines_.push_back(std::make_unique<PrivateCorosync>(clusterName_, dir_));
}

MachinesApart::~MachinesApart() {
  // Processes of the nodes first, then the corosyncs and their namespaces
  // (each machine's end of its link goes with its namespace, and the
  // switch's end with it), then the switch with its bridge. Every corosync
  // is asked to end before the first is waited for: each takes about a
  // second to shut down.
  nodes_.reset();
  for (auto& m : machines_) m->askToStop();
  machines_.clear();
  switch_.reset();
  // Comes last, because the folders of the switch and the machines lie inside dir_.
  removeTempFolder(dir_);
}

std::string MachinesApart::address(int machine) { return kSubnet + std::to_string(machine); }

// Succeeds only when the command exits with 0. A given `output` is filled also when the command
// fails, but not when it runs out of time. The status in the error text is the raw wait status, so
// an exit code of 1 reads as 256.
bool MachinesApart::runIn(PrivateCorosync& ns, const std::vector<std::string>& argv, std::string* error,
                          std::string* output, std::chrono::milliseconds guard) {
  SpawnOptions o;
  // Its error output joins its output, so a failure says why.
  o.argv = {kShell, "-c", "exec \"$@\" 2>&1", "sh"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  ChildProcess p;
  if (!ns.spawn(o, &p, error)) return false;
  p.closeInput();
  std::string text;
  const bool ended = p.waitEnd(&text, guard);
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  if (!ended) {
    *error = command + ": no end in time";
    return false;
  }
  if (output) *output = text;
  if (!WIFEXITED(p.status()) || WEXITSTATUS(p.status()) != 0) {
    *error = command + ": status " + std::to_string(p.status()) + ": " + text;
    return false;
  }
  return true;
}

bool MachinesApart::makeKey(std::string* error) {
  // corosync-keygen reads /dev/urandom; it runs in the switch's namespace
  // like everything else the harness starts.
  if (!runIn(*switch_, {kKeygen, "-k", keyPath()}, error)) return false;
  if (::chmod(keyPath().c_str(), 0400) != 0) {
    *error = "chmod " + keyPath() + ": " + std::strerror(errno);
    return false;
  }
  // The machines encrypt their traffic with this key, so each needs the same bytes; start() passes
  // the path of the copy to setMachine.
  for (auto& m : machines_)
    if (!copyKey(keyPath(), m->dir() + "/authkey", error)) return false;
  return true;
}

bool MachinesApart::link(int k, std::string* error) {
  PrivateCorosync& m = machine(k);
  // The namespace has to exist before the pair is made, since ip is told where to put the far end
  // by the pid of a process inside it.
  if (!m.prepareNamespace(error)) return false;
  const std::string peer = switchLink(k);
  // The pair is made inside the switch's namespace with its other end put
  // straight into the machine's: it never exists in the host's.
  return runIn(*switch_,
               {kIp, "link", "add", peer, "type", "veth", "peer", "name", kMachineLink, "netns",
                std::to_string(m.namespacePid())},
               error) &&
         runIn(*switch_, {kIp, "link", "set", peer, "master", kBridge}, error) &&
         runIn(*switch_, {kIp, "link", "set", peer, "up"}, error) &&
         runIn(m, {kIp, "addr", "add", address(k) + "/" + std::to_string(kPrefixLength), "dev", kMachineLink},
               error) &&
         runIn(m, {kIp, "link", "set", kMachineLink, "up"}, error);
}

bool MachinesApart::start(std::string* error, std::chrono::milliseconds guard) {
  if (dir_.empty() || !switch_) {
    *error = "no temp folder";
    return false;
  }
  // nodes_ is set before the corosyncs are launched, so a start that failed after that point also
  // counts as started and cannot be repeated on this object.
  if (nodes_) {
    *error = "already started";
    return false;
  }
  // The bridge has to be there before link() can attach anything to it.
  if (!switch_->prepareNamespace(error) ||
      !runIn(*switch_, {kIp, "link", "add", kBridge, "type", "bridge"}, error) ||
      !runIn(*switch_, {kIp, "link", "set", kBridge, "up"}, error) || !makeKey(error))
    return false;
  // The lists are completed first, because the configuration of each machine names all of them.
  std::vector<CorosyncNode> list;
  std::vector<PrivateCorosync*> hosts;
  std::vector<std::string> addresses;
  for (int k = 1; k <= count(); ++k) {
    list.push_back(CorosyncNode{static_cast<std::uint32_t>(k), "node" + std::to_string(k), address(k)});
    hosts.push_back(&machine(k));
    addresses.push_back(address(k));
  }
  for (int k = 1; k <= count(); ++k) {
    if (!link(k, error)) return false;
    // Has to precede launch(), which writes the configuration file from these settings.
    machine(k).setMachine(static_cast<std::uint32_t>(k), list, machine(k).dir() + "/authkey");
  }
  nodes_ = std::make_unique<ClusterNodes>(hosts, addresses, dir_, clusterName_);
  if (!nodes_->create(error)) return false;
  const qn::MonoTime deadline = qn::clock().now() + guard;
  // All waits below share one deadline: with a guard of 20 s of which 12 are used, the next wait
  // gets 8.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qn::clock().now());
  };
  // Side by side: each corosync takes more than half a second to serve.
  for (int k = 1; k <= count(); ++k)
    if (!machine(k).launch(error)) return false;
  // For a machine with a node list, ready means only that its corosync answers; that all have
  // found each other is checked in the next loop.
  for (int k = 1; k <= count(); ++k)
    if (!machine(k).waitReady(left(), error)) return false;
  const auto all = static_cast<std::uint32_t>(count());
  for (int k = 1; k <= count(); ++k) {
    QuorumView v;
    if (!waitQuorum(
            k, [all](const QuorumView& q) { return quorateWith(q, all); }, left(), &v)) {
      *error = "machine " + std::to_string(k) + " not quorate with all " + std::to_string(all) +
               " machines in time (votes " + std::to_string(v.totalVotes) + "; see " + machine(k).logPath() +
               ")";
      return false;
    }
  }
  return true;
}

// Has the moxa program define the domain in place of ClusterNodes::create. The nodes are called
// n1, n2 here, not node1, node2, and each gets its address as n1=address and its root as --root-of
// n1=root.
bool MachinesApart::createDomain(const std::string& moxaProgram, std::string* error) {
  if (!nodes_) {
    *error = "not started";
    return false;
  }
  std::vector<std::string> argv = {moxaProgram, "domain", "create", clusterName_};
  for (int k = 1; k <= count(); ++k) argv.push_back("n" + std::to_string(k) + "=" + address(k));
  argv.insert(argv.end(), {"--local", "n1"});
  for (int k = 1; k <= count(); ++k) {
    argv.insert(argv.end(), {"--root-of", "n" + std::to_string(k) + "=" + nodes_->root(k)});
    const std::string definition = nodes_->root(k) + moxa_rmf2v::kDomainDefinitionPath;
    // start() left a definition in every root; it is removed so that the command finds none. One
    // that is already gone is no error.
    if (::unlink(definition.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + definition + ": " + std::strerror(errno);
      return false;
    }
  }
  std::string output;
  int status = 0;
  // One run on node 1 serves all nodes, since every root lies under dir_.
  if (!nodes_->runOnNode(1, argv, std::chrono::seconds(60), &output, &status, error)) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "moxa domain create: status " + std::to_string(status) + ": " + output;
    return false;
  }
  return true;
}

// Only the switch's end goes down: the machine's interface keeps its address and loses its
// carrier, much as when a cable is pulled.
bool MachinesApart::cut(int k, std::string* error) {
  return runIn(*switch_, {kIp, "link", "set", switchLink(k), "down"}, error);
}

// A link that is down stays attached to its bridge, so a healed machine returns to the side it was
// on.
bool MachinesApart::heal(int k, std::string* error) {
  return runIn(*switch_, {kIp, "link", "set", switchLink(k), "up"}, error);
}

// The machines of sides[0] are not moved. For {{1, 2}, {3}}, m3 goes to br0-1 while m1 and m2 stay
// where they are, which is br0 unless an earlier split moved them; join() puts them back there.
bool MachinesApart::split(const std::vector<std::vector<int>>& sides, std::string* error) {
  for (std::size_t i = 1; i < sides.size(); ++i) {
    const std::string bridge = kBridge + std::string("-") + std::to_string(i);
    // A failing "show" only means that the bridge does not exist yet, so its text is dropped.
    std::string ignored;
    // Made at the first split into this many sides, kept for later ones.
    if (!runIn(*switch_, {kIp, "link", "show", bridge}, &ignored) &&
        (!runIn(*switch_, {kIp, "link", "add", bridge, "type", "bridge"}, error) ||
         !runIn(*switch_, {kIp, "link", "set", bridge, "up"}, error)))
      return false;
    for (int k : sides[i])
      if (!runIn(*switch_, {kIp, "link", "set", switchLink(k), "master", bridge}, error)) return false;
  }
  return true;
}

// Attaches every link to br0 again, wherever it was; a link that was cut stays down until heal().
bool MachinesApart::join(std::string* error) {
  for (int k = 1; k <= count(); ++k)
    if (!runIn(*switch_, {kIp, "link", "set", switchLink(k), "master", kBridge}, error)) return false;
  return true;
}

// The namespaces and the link outlive the corosync, so startCorosync brings it back on the same
// network.
void MachinesApart::killCorosync(int k) { machine(k).kill9(); }

bool MachinesApart::startCorosync(int k, std::string* error, std::chrono::milliseconds guard) {
  return machine(k).start(error, guard);
}

bool MachinesApart::waitQuorum(int k, const std::function<bool(const QuorumView&)>& want,
                               std::chrono::milliseconds guard, QuorumView* last) {
  const qn::MonoTime deadline = qn::clock().now() + guard;
  for (;;) {
    // Asks before looking at the clock, so even a spent guard gives one view, and `last` holds the
    // view that decided the result.
    const QuorumView v = quorum(k);
    if (last) *last = v;
    if (want(v)) return true;
    if (qn::clock().now() >= deadline) return false;
    qn::clock().sleepFor(kPoll);
  }
}

}  // namespace qn_cluster
