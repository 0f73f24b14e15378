// The classes moxad serves itself, "Quor.PeerDomain" (the domain: one
// resource) and "Quor.PeerNode" (each node of the domain, whichever node
// asks), served like any resource manager's classes: class definitions, a
// class control point each and a resource control point per resource, in a
// control point of the framework inside moxad's process, linked to the Tarn
// server over a connection of the server's own (a socket pair). The
// framework's dispatcher checks each command's access and its values
// against the class definitions and answers it; the link publishes the
// resources and their changes to the server's event engine. The server only
// routes them differently: every node holds every resource of these two
// classes, so their commands are answered on the node asked, never sent on.
//
// What the classes hold comes from the server's configuration (the domain's
// nodes, the version, the quorum settings) and its membership view (each
// node's state, the domain's quorum). Clients read them; every change
// (definitions, attribute values, online, offline, reset) is refused with
// TN_E_NOT_AUTHORIZED, after the access check.
//
// Threads: the control point's command threads run the commands and publish
// view changes; the server's thread never waits for them (a write to its own
// connection would wait for itself). start and stop from one thread;
// viewChanged and registrationRefusal from any.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarn/MembershipSource.h"
#include "tarn/TarnServer.h"
#include "tarn/TarnWire.h"

namespace moxa_rmf2v {
class RMAccessPolicy;
}

namespace tarn {

inline constexpr const char* kPeerDomainClass = "Quor.PeerDomain";
inline constexpr const char* kPeerNodeClass = "Quor.PeerNode";
inline constexpr std::uint16_t kPeerDomainClassId = 0x0001;
inline constexpr std::uint16_t kPeerNodeClassId = 0x0002;
// The name the framework's control point says hello with (and that the
// class listings give as the classes' resource manager).
inline constexpr const char* kFrameworkManagerName = "moxad";

// The policy of the domain's groups, read the way the resource managers'
// link reads it: the domain definition's groups, or the usual ones.
std::shared_ptr<const moxa_rmf2v::RMAccessPolicy> domainAccessPolicy();

class FrameworkClasses {
 public:
  // Makes the control point and the classes' resources (nothing is served
  // yet). Throws what the framework's control point throws when it cannot
  // be made.
  explicit FrameworkClasses(const TarnServerConfig& config);
  ~FrameworkClasses();
  FrameworkClasses(const FrameworkClasses&) = delete;
  FrameworkClasses& operator=(const FrameworkClasses&) = delete;

  // Starts the command service and links the classes to the server over
  // `fd` (taken over), checked against `access` (null: the domain
  // definition's groups). The server must serve the other end already.
  // False with `*error` set.
  bool start(int fd, std::shared_ptr<const moxa_rmf2v::RMAccessPolicy> access, std::string* error);
  // Ends the link and the command service (the destructor does too).
  void stop();
  // The membership the states come from; published later, on a command
  // thread. The latest view given wins, whatever order the threads take.
  void viewChanged(const MembershipView& view);
  // Event registrations are evaluated by the server, not by a control
  // point: null when `cmd`'s caller may register on class `cls`, else the
  // refusal to answer, decided by the classes' dispatcher.
  std::optional<wire::AnswerRecord> registrationRefusal(const wire::Command& cmd,
                                                        const std::string& cls) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn
