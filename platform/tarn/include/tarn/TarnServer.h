// moxad's Tarn server: clients and resource managers connect on a Unix
// socket (mode 0660, "/var/qn/run/moxad/tarn" under QN_ROOT); each
// connection's identity is its peer credentials (SO_PEERCRED), and that
// uid and gid, never what a client says, is the user of its commands.
//
// Resource managers register the classes they serve and publish their
// resources and attribute changes; client commands are routed to the
// manager that serves the command's class (by name, or by the class id a
// handle carries); event registrations are evaluated here
// (tarn::EventEngine). The framework's own classes Quor.PeerDomain and
// Quor.PeerNode are served by the server itself from the domain's nodes and
// a membership source.
//
// A malformed frame closes that connection (the reason is logged) and
// touches no other. A manager that goes away: each request still open on it
// is answered TN_E_RM_UNAVAILABLE and each registration on its classes gets
// an event with that error (the session-lost notice).
//
// Threads: one server thread owns every connection and table; start and
// stop may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarn/MembershipSource.h"

namespace tarn {

struct TarnNode {
  std::uint32_t nodeNumber = 0;
  std::uint64_t nodeId = 0;
  std::string nodeName;
};

struct TarnServerConfig {
  std::string socketPath;  // "" : "/var/qn/run/moxad/tarn" under the root
  std::string clusterName = "IW";
  TarnNode local;
  std::vector<TarnNode> nodes;  // every node of the domain (the local one included)
  std::uint32_t quorumType = 0;
  std::uint32_t critRsrcProtMethod = 0;
  std::string version = "1.0.0.0";
  // Where node membership comes from (null: the interim source, in which
  // only this node is known online). Not owned; must outlive stop().
  MembershipSource* membership = nullptr;
};

class TarnServer {
 public:
  explicit TarnServer(TarnServerConfig config);
  ~TarnServer();
  // Binds the socket and starts serving. False with `*error` set.
  bool start(std::string* error);
  void stop();
  // The socket's path (after start).
  std::string socketPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn
