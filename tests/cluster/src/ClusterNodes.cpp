/*
 * Lays out the nodes of a test cluster, each with a root folder and a domain definition of its
 * own, and starts programs on them through the PrivateCorosync that hosts the node. Nodes are
 * numbered from 1, while the vectors of hosts, addresses, roots and moxads are indexed from 0.
 * create() has to come before startMoxad, whose error file lies in the node's root. Programs are
 * started through spawnNode, which adds QN_ROOT to their environment.
 */
#include "qn_cluster/ClusterNodes.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "moxa_rmf2v/DomainDefinition.h"

namespace qn_cluster {
namespace {

constexpr char kRootVariable[] = "QN_ROOT";
constexpr char kNodeAddress[] = "127.0.0.1";
// A node's id is this base plus its number, so node 2 is 0x1002. kHarnessNodeIdBase in
// TarnDomainView.h turns ids back into numbers and has to stay equal to it.
constexpr std::uint64_t kNodeIdBase = 0x1000;

// Sets QN_ROOT for the life of the object (harness set-up, one thread).
class ScopedRoot {
 public:
  explicit ScopedRoot(const std::string& root) {
    // The old value is copied, since setenv may replace the storage that getenv points into.
    if (const char* old = std::getenv(kRootVariable)) old_ = old;
    ::setenv(kRootVariable, root.c_str(), 1);
  }
  ~ScopedRoot() {
    if (old_)
      ::setenv(kRootVariable, old_->c_str(), 1);
    else
      ::unsetenv(kRootVariable);
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

// All nodes share one corosync and the loopback address; only their roots differ.
ClusterNodes::ClusterNodes(PrivateCorosync& corosync, std::string clusterName, int count)
    : hosts_(static_cast<std::size_t>(count), &corosync),
      addresses_(static_cast<std::size_t>(count), kNodeAddress),
      clusterName_(std::move(clusterName)),
      count_(count) {
  moxads_.resize(static_cast<std::size_t>(count));
  for (int k = 1; k <= count; ++k) roots_.push_back(corosync.dir() + "/node" + std::to_string(k));
}

// One corosync per node. count_ is read from hosts_ after the move, so the class has to declare
// hosts_ before count_.
ClusterNodes::ClusterNodes(std::vector<PrivateCorosync*> machines, std::vector<std::string> addresses,
                           const std::string& rootParent, std::string clusterName)
    : hosts_(std::move(machines)),
      addresses_(std::move(addresses)),
      apart_(true),
      clusterName_(std::move(clusterName)),
      count_(static_cast<int>(hosts_.size())) {
  // A short list of addresses is filled up with loopback, a long one is cut.
  addresses_.resize(hosts_.size(), kNodeAddress);
  moxads_.resize(hosts_.size());
  for (int k = 1; k <= count_; ++k) roots_.push_back(rootParent + "/node" + std::to_string(k));
}

ClusterNodes::~ClusterNodes() {
  for (auto& m : moxads_) m.kill9();
}

bool ClusterNodes::create(std::string* error) {
  moxa_rmf2v::DomainDefinition domain;
  domain.clusterName = clusterName_;
  for (int k = 1; k <= count_; ++k) {
    moxa_rmf2v::DomainNode n;
    n.number = static_cast<std::uint32_t>(k);
    n.id = kNodeIdBase + static_cast<std::uint64_t>(k);
    n.name = "node" + std::to_string(k);
    n.address = addresses_[static_cast<std::size_t>(k - 1)];
    domain.nodes.push_back(n);
  }
  for (int k = 1; k <= count_; ++k) {
    const std::string& r = roots_[static_cast<std::size_t>(k - 1)];
    // Only the last folder of the path is made, so its parent has to exist; a root left by an
    // earlier call is accepted.
    if (::mkdir(r.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot make " + r;
      return false;
    }
    // The definitions differ only in the local node's number, set here before each is written
    // under its own root.
    domain.localNodeNumber = static_cast<std::uint32_t>(k);
    ScopedRoot scoped(r);
    if (!moxa_rmf2v::writeDomainDefinition(domain, error)) return false;
  }
  return true;
}

bool ClusterNodes::spawnNode(int number, SpawnOptions options, ChildProcess* out, std::string* error) {
  if (number < 1 || number > count_) {
    *error = "no node " + std::to_string(number);
    return false;
  }
  options.env.emplace_back(kRootVariable, root(number));
  options.enterMountNamespace = apart_;
  return hosts_[static_cast<std::size_t>(number - 1)]->spawn(options, out, error);
}

bool ClusterNodes::spawnOnNode(int number, const std::vector<std::string>& argv, ChildProcess* out,
                               std::string* error) {
  SpawnOptions o;
  o.argv = argv;
  return spawnNode(number, std::move(o), out, error);
}

bool ClusterNodes::runOnNode(int number, const std::vector<std::string>& argv,
                             std::chrono::milliseconds guard, std::string* output, int* status,
                             std::string* error) {
  // The shell takes "sh" as $0 and the rest as "$@". Through exec the program replaces the shell,
  // so the status, and the kill after the guard, concern the program itself.
  std::vector<std::string> all = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
  all.insert(all.end(), argv.begin(), argv.end());
  ChildProcess p;
  if (!spawnOnNode(number, all, &p, error)) return false;
  p.closeInput();
  if (!p.waitEnd(output, guard)) {
    *error = argv.front() + ": no end within the bound";
    return false;
  }
  *status = p.status();
  return true;
}

bool ClusterNodes::startMoxad(int number, const std::string& moxadPath, std::string* error,
                              const std::vector<std::string>& args) {
  if (number < 1 || number > count_) {
    *error = "no node " + std::to_string(number);
    return false;
  }
  SpawnOptions o;
  o.argv.push_back(moxadPath);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stderrPath = root(number) + "/moxad.err";
  // A moxad still in this slot is killed by the assignment, but only after the new one has
  // started; stop it first if two must not overlap.
  return spawnNode(number, std::move(o), &moxads_.at(static_cast<std::size_t>(number - 1)), error);
}

void ClusterNodes::killMoxad(int number) { moxads_.at(static_cast<std::size_t>(number - 1)).kill9(); }

int ClusterNodes::stopNode(int number) {
  return moxads_.at(static_cast<std::size_t>(number - 1)).terminate();
}

}  // namespace qn_cluster
