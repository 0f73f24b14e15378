// PrivateCorosync: a single-node corosync of its own for a test, inside its
// own network namespace, so that tests run side by side on one host.
//
// corosync's client sockets are abstract local sockets, which belong to a
// network namespace; its lock file is the fixed "/var/run/corosync.pid". So
// the harness keeps a small holder process that owns a new network namespace
// (loopback up) and a new mount namespace in which the harness's own run
// folder is mounted over /run. corosync runs in both; everything that talks
// to it needs the network namespace only:
//  - spawn() starts a program in it (the child enters with setns(2) between
//    fork and exec, as nsenter --net does);
//  - enterNamespace() moves the calling thread into it (threads it creates
//    afterwards start there too); leaveNamespace() moves it back.
// The configuration (knet on 127.0.0.1, votequorum, log file and state
// folder under the harness's temp folder) is written by formatConfig().
//
// Cleanup: the destructor stops corosync and the holder and removes the
// temp folder. The holder and corosync carry PR_SET_PDEATHSIG(SIGKILL), so
// they also end when the test process dies; create the harness on a thread
// that lives as long as it (the main thread of a test).
//
// Thread safety: one thread at a time. Needs root (namespaces, mounts).
// Waits for readiness poll through qn::clock() and so need the system clock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qn_cluster/ChildProcess.h"

namespace qn_cluster {

// One machine of a corosync node list.
struct CorosyncNode {
  std::uint32_t nodeId = 0;
  std::string name;
  std::string address;
};

struct CorosyncConfig {
  std::string clusterName = "qntest";
  std::string stateDir;  // corosync's state folder (ring id files)
  std::string logFile;
  std::string transport = "knet";  // knet or udpu
  std::string address = "127.0.0.1";
  std::uint32_t nodeId = 1;
  // Further machines in the node list (ids nodeId+1.., addresses 127.0.0.2..)
  // that never come: votequorum then expects their votes too, as on a
  // partitioned multi-machine cluster.
  int absentMachines = 0;
  // When not empty, the node list is exactly these machines (nodeId names
  // the local one; address and absentMachines are unused).
  std::vector<CorosyncNode> nodes;
  // When not empty, knet encrypts (aes256) and authenticates (sha256) every
  // packet with this key; otherwise crypto is off (one host only).
  std::string keyFile;
};

// What votequorum tells a client of one corosync.
struct QuorumView {
  bool connected = false;  // a client connected and learnt the local node id
  bool answered = false;   // votequorum answered
  bool quorate = false;
  std::uint32_t nodeId = 0;
  std::uint32_t totalVotes = 0;  // votes of the machines in the membership
  std::uint32_t expectedVotes = 0;
  std::uint32_t quorum = 0;  // votes needed
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Where the child's standard error goes ("" keeps the test's).
  std::string stderrPath;
  // Whether the child enters the mount namespace too (where /run is the
  // harness's own), as a process of a machine apart does.
  bool enterMountNamespace = false;
};

class PrivateCorosync {
 public:
  // `tempParent` holds the harness's temp folder ("" for $TMPDIR or /tmp).
  explicit PrivateCorosync(std::string clusterName = "qntest", std::string tempParent = "");
  ~PrivateCorosync();
  PrivateCorosync(const PrivateCorosync&) = delete;
  PrivateCorosync& operator=(const PrivateCorosync&) = delete;

  // Creates the namespaces (first time), writes the configuration, starts
  // corosync and waits until it is ready (clients connect, quorate).
  bool start(std::string* error, std::chrono::milliseconds guard = std::chrono::seconds(30));
  // start() in two halves, so that several machines' corosyncs start side
  // by side: launch() writes the configuration and starts corosync,
  // waitReady() waits as start() does.
  bool launch(std::string* error);
  bool waitReady(std::chrono::milliseconds guard, std::string* error);
  // Machines the next start() lists that never come (see CorosyncConfig);
  // start() then waits for corosync without waiting for quorum.
  void setAbsentMachines(int count) { absentMachines_ = count; }
  // Makes the next start() one machine of several: the node list `nodes`
  // (the local one is `localNodeId`), crypto with `keyFile`. start() then
  // waits for corosync to serve its clients, not for quorum.
  void setMachine(std::uint32_t localNodeId, std::vector<CorosyncNode> nodes, std::string keyFile);
  // Creates the namespaces without starting corosync (start() does it too),
  // so that links can be set up in them first.
  bool prepareNamespace(std::string* error) { return makeNamespace(error); }
  // The process that holds the namespaces (-1 before they exist).
  pid_t namespacePid() const { return holder_; }
  // votequorum's view, asked from a thread inside the namespace.
  QuorumView quorum() const;
  // SIGTERM to corosync and waits for its end.
  bool stop(std::string* error);
  // SIGTERM to corosync without waiting (the destructor then waits): the
  // corosyncs of several machines shut down side by side.
  void askToStop() { corosync_.askToEnd(); }
  bool restart(std::string* error);
  // kill -9 of corosync (a crash).
  void kill9();
  bool running();

  pid_t corosyncPid() const { return corosync_.pid(); }
  const std::string& dir() const { return dir_; }
  std::string configPath() const;
  std::string logPath() const;
  // "/proc/<holder>/ns/net" while the namespace exists.
  std::string netnsPath() const;

  // Starts a program inside the namespace with pipes to its standard input
  // and output. The child ends with the thread that started it
  // (PR_SET_PDEATHSIG): spawn from a thread that outlives it.
  bool spawn(const SpawnOptions& options, ChildProcess* out, std::string* error);
  // Moves the calling thread into the namespace / back to where it was.
  bool enterNamespace(std::string* error);
  void leaveNamespace();

  static std::string formatConfig(const CorosyncConfig& config);

 private:
  bool makeNamespace(std::string* error);
  void cleanupSharedMemory(pid_t pid);

  std::string clusterName_;
  int absentMachines_ = 0;
  std::uint32_t localNodeId_ = 1;
  std::vector<CorosyncNode> machineNodes_;
  std::string keyFile_;
  std::string dir_;
  pid_t holder_ = -1;
  int holderPipe_ = -1;  // the holder ends when this closes
  int netFd_ = -1;
  int mntFd_ = -1;
  int savedNetFd_ = -1;
  ChildProcess corosync_;
};

}  // namespace qn_cluster
