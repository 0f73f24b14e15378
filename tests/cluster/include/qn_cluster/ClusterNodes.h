// ClusterNodes: N simulated nodes of one peer domain on one private
// corosync. Node k (1..N) is a root folder with its domain definition
// (cluster name, local node k, all N nodes on 127.0.0.1) written through
// moxa_rmf2v::writeDomainDefinition under QN_ROOT=<root>, and optionally its
// moxad, started inside the corosync's namespace with QN_ROOT set.
//
// Fault helpers: killMoxad (kill -9), stopNode (SIGTERM and wait), and the
// corosync's own kill9()/restart().
//
// Ownership: the roots live under the corosync harness's temp folder, so
// make the nodes after their PrivateCorosync and end them before it; the
// moxads are ended (kill -9) by the destructor. Thread safety: one thread at a time.
#pragma once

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
  bool spawnOnNode(int number, const std::vector<std::string>& argv, ChildProcess* out,
                   std::string* error);
  ChildProcess& moxad(int number) { return moxads_.at(number - 1); }
  void killMoxad(int number);
  // SIGTERM to the node's moxad and waits for its end; returns the status.
  int stopNode(int number);

 private:
  PrivateCorosync& corosync_;
  std::string clusterName_;
  int count_;
  std::vector<std::string> roots_;
  std::vector<ChildProcess> moxads_;
};

}  // namespace qn_cluster
