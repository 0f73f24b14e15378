// moxad's Tarn server: clients and resource managers connect on a Unix
// socket ("/var/qn/run/moxad/tarn" under QN_ROOT, mode 0660, open to root
// and the members of `socketGroups`, docs/access.md); each
// connection's identity is its peer credentials (SO_PEERCRED), and that
// uid and gid, never what a client says, is the user of its commands.
//
// Resource managers register the classes they serve and publish their
// resources and attribute changes; client commands are routed to the
// manager that serves the command's class (by name, or by the class id a
// handle carries); event registrations are evaluated here
// (tarn::EventEngine). The framework's own classes Quor.PeerDomain and
// Quor.PeerNode are served by a framework control point inside the server's
// process, linked over a connection of the server's own like any manager
// (its dispatcher checks access and answers), from the domain's nodes and a
// membership source; their commands are answered on the node asked.
//
// A malformed frame closes that connection (the reason is logged) and
// touches no other. So does a frame begun and not whole within
// `frameDeadline`, a connection whose hello has not come within that same
// deadline, and a connection that ends inside a frame. While the process
// holds all but `descriptorReserve` descriptors of its limit, only root and
// the administrators group are accepted. A user holds
// at most `connectionsPerUid` connections at once (root: `connectionsRoot`);
// more are closed at accept, each with a log line. When the process runs
// out of descriptors, new connections are accepted and closed at once (one
// log line when it starts, one when it ends) rather than left to spin the
// server. A manager that goes away: each request still open on it
// is answered TN_E_RM_UNAVAILABLE and each registration on its classes gets
// an event with that error (the session-lost notice).
//
// Other nodes: a command for a resource of another node (by the node id its
// handle carries, or the node number a definition names) goes to that
// node's moxad over the peer link; enumerations, selection queries, class
// definitions and selection registrations go to every node and their
// answers are merged; a registration made through another node gets a
// local id, and its events come back through it. A peer link that goes
// down answers what was open on it with TN_E_NODE_UNREACHABLE and tells the
// registrations through it with an event carrying that error; when that node
// can be asked again, its part of every live registration that covers it is
// made again there, evaluated at once (docs/formats/tarn-wire.md).
//
// Threads: one server thread owns every connection and table; start and
// stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cu_handle.h>

#include "tarn/MembershipSource.h"
#include "tarn/PeerLink.h"

namespace moxa_rmf2v {
class RMAccessPolicy;
}

namespace tarn {

struct TarnNode {
  std::uint32_t nodeNumber = 0;
  std::uint64_t nodeId = 0;
  std::string nodeName;
};

struct TarnServerConfig {
  std::string socketPath;  // "" : "/var/qn/run/moxad/tarn" under the root
  // The groups whose members may connect (the domain's client group, then
  // its administrators group): the first owns the socket file, each other
  // one gets an entry in its access list. Empty: root only. What a caller
  // may do once connected is the managers' check, per command.
  std::vector<std::uint32_t> socketGroups;
  std::string clusterName = "IW";
  TarnNode local;
  std::vector<TarnNode> nodes;  // every node of the domain (the local one included)
  std::uint32_t quorumType = 0;
  std::uint32_t critRsrcProtMethod = 0;
  std::string version = "1.0.0.0";
  // Where node membership comes from (null: the interim source: this node
  // and every node whose moxad answers over the peer link are online, and
  // the domain has quorum when more than half are). Not owned; must outlive
  // stop().
  MembershipSource* membership = nullptr;
  // When `membership` cannot start: true: the interim source is used
  // instead and the system log says so; false: start() fails.
  bool membershipFallback = true;
  // The links to the other nodes' moxads (false: none; commands for other
  // nodes are answered TN_E_NODE_UNREACHABLE).
  bool usePeerLink = false;
  PeerLinkConfig peerLink;
  // How long a command's part sent to another node may stay unanswered;
  // then that node counts as not answering (TN_E_NODE_UNREACHABLE) and the
  // command is answered with what the other nodes gave. A node outside the
  // membership view is not asked at all.
  std::uint32_t peerAnswerMs = 10000;
  // A frame whose first byte came this long ago and that is still not
  // whole closes its connection (on qn::clock()).
  std::chrono::milliseconds frameDeadline{10000};
  // Connections one user may hold at once (0: no limit); root's limit.
  std::size_t connectionsPerUid = 64;
  std::size_t connectionsRoot = 0;
  // The last descriptors of the process's limit are kept for root and the
  // administrators group: anybody else's connection is refused (logged)
  // while the process holds all but these (0: no reserve).
  std::size_t descriptorReserve = 64;
  // Reports a manager that came back may have held for classes it does not
  // serve yet (see the server); one that holds more is closed and logged.
  std::size_t heldReportsPerManager = 262144;
  // Who may query and change the server's own classes (null: the domain
  // definition's groups, read at start, as the resource managers read them);
  // the framework's dispatcher applies it.
  std::shared_ptr<const moxa_rmf2v::RMAccessPolicy> access;
};

class TarnServer {
 public:
  explicit TarnServer(TarnServerConfig config);
  ~TarnServer();
  // Binds the socket and starts serving. False with `*error` set; a start
  // that fails part way leaves nothing behind (no descriptor, socket file,
  // thread, running membership source or peer link), so it may be retried.
  bool start(std::string* error);
  void stop();
  // The socket's path (after start).
  std::string socketPath() const;
  // Waits until another node `node` can be asked (`answers`: its peer link
  // is up and it is in the membership view) or cannot, as this server sees
  // it; false when that is still not so after `bound`. Any thread.
  bool waitForPeer(std::uint32_t node, bool answers, std::chrono::milliseconds bound) const;
  // Waits until a manager here has published the resource `handle` to
  // this server (its events are served here); false after `bound`, or
  // when the server is not started. Any thread.
  bool waitForResource(const qn_resource_handle& handle, std::chrono::milliseconds bound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn
