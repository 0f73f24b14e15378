// ClusterNodes: N simulated nodes of one peer domain on one private
// corosync. Node k (1..N) is a root folder with its domain definition
// (cluster name, local node k, all N nodes on 127.0.0.1) written through
// moxa_rmf2v::writeDomainDefinition under QN_ROOT=<root>, and optionally its
// moxad, started inside the corosync's namespace with QN_ROOT set.
//
// Machines apart (MachinesApart): node k runs on machine k, each with its
// own corosync and address; its processes enter that machine's network and
// mount namespaces, and the domain definition lists the machines' addresses.
//
// Fault helpers: killMoxad (kill -9), stopNode (SIGTERM and wait), and the
// corosync's own kill9()/restart().
//
// Ownership: the roots live under the corosync harness's temp folder, so
// make the nodes after their PrivateCorosync and end them before it; the
// moxads are ended (kill -9) by the destructor. Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qn_cluster/ChildProcess.h"
#include "qn_cluster/PrivateCorosync.h"

namespace qn_cluster {

class ClusterNodes {
 public:
  ClusterNodes(PrivateCorosync& corosync, std::string clusterName, int count);
  // Node k (1-based) on machines[k-1] at addresses[k-1], its root
  // <rootParent>/node<k>. The machines outlive the nodes.
  ClusterNodes(std::vector<PrivateCorosync*> machines, std::vector<std::string> addresses,
               const std::string& rootParent, std::string clusterName);
  ~ClusterNodes();

  // Makes the roots and writes every node's domain definition.
  bool create(std::string* error);
  int count() const { return count_; }
  // The root of node `number` (1-based).
  const std::string& root(int number) const { return roots_.at(number - 1); }

  // Starts the node's moxad (`moxadPath` plus `args`) with QN_ROOT=root;
  // its standard error goes to <root>/moxad.err.
  bool startMoxad(int number, const std::string& moxadPath, std::string* error,
                  const std::vector<std::string>& args = {});
  // Starts any program as a process of the node (QN_ROOT=root).
  bool spawnOnNode(int number, const std::vector<std::string>& argv, ChildProcess* out, std::string* error);
  // Runs a program as a process of the node to its end, its error output
  // joined to its output. False when it did not end within `guard` (it is
  // then killed); `*status` gets its wait status when it ended.
  bool runOnNode(int number, const std::vector<std::string>& argv, std::chrono::milliseconds guard,
                 std::string* output, int* status, std::string* error);
  ChildProcess& moxad(int number) { return moxads_.at(number - 1); }
  void killMoxad(int number);
  // SIGTERM to the node's moxad and waits for its end; returns the status.
  int stopNode(int number);

 private:
  bool spawnNode(int number, SpawnOptions options, ChildProcess* out, std::string* error);

  std::vector<PrivateCorosync*> hosts_;  // per node
  std::vector<std::string> addresses_;   // per node
  bool apart_ = false;
  std::string clusterName_;
  int count_;
  std::vector<std::string> roots_;
  std::vector<ChildProcess> moxads_;
};

}  // namespace qn_cluster
