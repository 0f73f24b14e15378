// MachinesApart: N simulated machines on one host, each with a corosync of
// its own, for tests of partitions, heals and corosync restarts.
//
// Layout (all made by the harness, all gone with it):
//  - a "switch" namespace (network and mount, no corosync) holding the
//    bridge "br0" and one veth end per machine, "m<k>";
//  - machine k (1..N): a PrivateCorosync whose namespace holds the other
//    veth end, "eth0", with 192.0.2.<k>/24 (a documentation range) and no
//    route beyond that subnet. Its corosync lists all N machines (node id
//    k, name "node<k>", knet, aes256/sha256 with the shared key,
//    votequorum with one vote per machine);
//  - the key: <dir>/authkey made by corosync-keygen -k, copied to each
//    machine's folder with mode 0400;
//  - nodes(): node k's root <dir>/node<k> with the domain definition that
//    lists the machines' addresses; its moxad (and anything spawned for the
//    node) enters machine k's network and mount namespaces.
//
// Network safety: every link, address and packet lives in the namespaces
// above. The host's own namespace is never changed: the veth pairs are made
// inside the switch namespace (one end moved straight into the machine's),
// and every `ip` command runs inside one of the harness's namespaces.
//
// Faults: cut()/heal() set the switch's end of a machine's link down/up
// (the machine loses carrier; nothing reaches it or leaves it);
// killCorosync() is kill -9 of the machine's corosync, startCorosync()
// starts it again with the same configuration.
//
// Cleanup: the destructor ends the nodes' processes, the corosyncs and the
// namespace holders (which takes the links and the bridge with them) and
// removes the temp folder. Holders and corosyncs carry PR_SET_PDEATHSIG, so
// a crashed test leaves no namespace or process behind (only the folder).
// Create it on the thread that lives as long as it (a test's main thread).
//
// Thread safety: one thread at a time. Needs root. Every wait is bounded by
// its `guard` and polls through qn::clock() (so needs the system clock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qn_cluster/ClusterNodes.h"
#include "qn_cluster/PrivateCorosync.h"

namespace qn_cluster {

class MachinesApart {
 public:
  // The subnet of the machines' addresses (a documentation range).
  static constexpr char kSubnet[] = "192.0.2.";
  static constexpr int kPrefixLength = 24;

  // `tempParent` holds the harness's temp folder ("" for $TMPDIR or /tmp).
  explicit MachinesApart(std::string clusterName, int machines = 3, std::string tempParent = "");
  ~MachinesApart();
  MachinesApart(const MachinesApart&) = delete;
  MachinesApart& operator=(const MachinesApart&) = delete;

  // Makes the switch, the machines, their links and the key, starts every
  // corosync and waits (up to `guard`) until every machine sees all N in
  // its membership and quorate. Call once.
  bool start(std::string* error, std::chrono::milliseconds guard = std::chrono::seconds(60));

  int count() const { return static_cast<int>(machines_.size()); }
  const std::string& dir() const { return dir_; }
  std::string keyPath() const { return dir_ + "/authkey"; }
  // "192.0.2.<k>".
  static std::string address(int machine);
  // Machine k's corosync and namespaces (1-based).
  PrivateCorosync& machine(int k) { return *machines_.at(static_cast<std::size_t>(k - 1)); }
  // The switch's namespaces (the bridge and the switch's link ends).
  PrivateCorosync& switchNamespace() { return *switch_; }
  // Node roots and moxads, one node per machine (made by start()).
  ClusterNodes& nodes() { return *nodes_; }

  // Makes the domain as an administrator does: replaces the nodes' domain
  // definitions with those of `moxa domain create <cluster> n1=192.0.2.1 ...
  // --root-of nK=<root of node K> ...` (run as node 1), which adds the
  // certificates for the peer links (TCP 7430). Node k is then named "n<k>".
  // Call after start(), before the moxads start.
  bool createDomain(const std::string& moxaProgram, std::string* error);

  // Takes machine k off the switch / puts it back.
  bool cut(int k, std::string* error);
  bool heal(int k, std::string* error);
  // A partition into sides: the machines of sides[0] stay on the switch's
  // bridge, those of each further side go to a bridge of that side's own
  // (each side hears only itself; a machine named nowhere stays with the
  // first). join() puts every machine back on the one bridge.
  bool split(const std::vector<std::vector<int>>& sides, std::string* error);
  bool join(std::string* error);
  // kill -9 of machine k's corosync / its start again (waits until it
  // serves its clients, not for quorum).
  void killCorosync(int k);
  bool startCorosync(int k, std::string* error, std::chrono::milliseconds guard = std::chrono::seconds(60));

  // votequorum's view on machine k.
  QuorumView quorum(int k) { return machine(k).quorum(); }
  // Polls machine k's view until `want` holds or `guard` passes; `*last`
  // gets the last view seen.
  bool waitQuorum(int k, const std::function<bool(const QuorumView&)>& want, std::chrono::milliseconds guard,
                  QuorumView* last = nullptr);

  // Runs `argv` inside `ns` (network namespace) to its end, bounded by
  // `guard`; false with `*error` (its output included) unless it exits 0.
  static bool runIn(PrivateCorosync& ns, const std::vector<std::string>& argv, std::string* error,
                    std::string* output = nullptr,
                    std::chrono::milliseconds guard = std::chrono::seconds(20));

 private:
  bool makeKey(std::string* error);
  bool link(int k, std::string* error);

  std::string clusterName_;
  std::string dir_;
  std::unique_ptr<PrivateCorosync> switch_;
  std::vector<std::unique_ptr<PrivateCorosync>> machines_;
  std::unique_ptr<ClusterNodes> nodes_;
};

// Whether the view is quorate with exactly `votes` machines' votes in the
// membership.
bool quorateWith(const QuorumView& v, std::uint32_t votes);

}  // namespace qn_cluster
