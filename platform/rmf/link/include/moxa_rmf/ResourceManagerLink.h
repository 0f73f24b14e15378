// The resource manager's side of Tarn: connects a control point to its
// node's moxad, registers the classes it serves, and serves the commands
// moxad routes to it through the control point's dispatcher (RMDispatcher),
// on the control point's command threads. Attribute changes the control
// points publish (RMEventSink) go to moxad, which evaluates the event
// registrations; definitions and undefinitions too.
//
// Use: after the control point exists (and before or after its command
// service starts):
//     std::string error;
//     auto link = tarn::ResourceManagerLink::connect(rmcp, {"Quor.Test"}, &error);
// The link installs itself as the control point's event sink and, unless
// the control point has one, gives it an RMSession (getRMSession) for its
// own client requests. Destroy the link before the control point; moxad
// answers the requests still open with TN_E_RM_UNAVAILABLE.
//
// A request from moxad that does not decode is answered with TN_E_PROTOCOL
// under its tag (and said in the system log); one too short to carry a tag
// ends the connection, the reason in the system log, and moxad answers the
// requests still open on it with TN_E_RM_UNAVAILABLE.
//
// Closing waits for the control points' calls already under way through the
// link (its event sink), so none reaches a link that is gone.
//
// A control point that cannot run an online, offline or reset here but knows
// the node that can (an aggregate run by its group's leader) refuses with an
// error of id TN_E_RUNS_ON_NODE whose last argument is an int, that node's
// number (RMRunsOnNode reads it); the link answers TN_E_RUNS_ON_NODE with the
// node in the record's id, and moxad sends the command there, once.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cu_error.h>

namespace moxa_rmf2v {
class RMRmcp;
class RMAccessPolicy;
}  // namespace moxa_rmf2v

namespace tarn {

class ClientSession;
class ResourceManagerLinkImpl;

// The node a refusal of id TN_E_RUNS_ON_NODE names (its last argument, an
// int above 0); 0 for any other error, or one that names no node.
std::uint32_t RMRunsOnNode(const cu_error_t* error);

class ResourceManagerLink {
 public:
  // Null with `*error` set when moxad cannot be reached, a class has no
  // class control point, or moxad refuses a class (served by another
  // manager of this node).
  static std::unique_ptr<ResourceManagerLink> connect(moxa_rmf2v::RMRmcp* rmcp,
                                                      const std::vector<std::string>& classNames,
                                                      std::string* error);
  // The same over a session already open (a control point inside moxad's
  // own process, on a connection the server made for it), checked against
  // `access` (null: nobody is refused) instead of the domain definition's
  // groups. The control point gets no client session of its own.
  static std::unique_ptr<ResourceManagerLink> connect(
      moxa_rmf2v::RMRmcp* rmcp, const std::vector<std::string>& classNames,
      std::unique_ptr<ClientSession> session, std::shared_ptr<const moxa_rmf2v::RMAccessPolicy> access,
      std::string* error);
  ~ResourceManagerLink();
  // Ends the link (the destructor does it too).
  void close();
  bool isConnected() const;

 private:
  explicit ResourceManagerLink(std::unique_ptr<ResourceManagerLinkImpl> impl);
  std::unique_ptr<ResourceManagerLinkImpl> impl_;
};

}  // namespace tarn
