// The version-update object of one of the manager's classes, as the daemon
// and the classes use it: its readiness (below 0 until the class's
// replicated configuration can be used), the group leader and the members
// of the class's update group.
//
// The real one is TessalyReplicatedVerUpd (TessalyReplicatedVerUpd.h): the
// class's update group, which keeps the class's rows alike on every node.
// TessalyLocalVerUpd is the stand-in on the node's domain definition (for a
// node without group services): ready at once, every node of the domain a
// member, the lowest node number the leader; the class's rows then stay in
// this node's registry.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <moxa_rmf/qn_value.h>

namespace moxa_rmf {
struct RMClassDef;
}
namespace moxa_rmf2v {
class RMAgRccp;
}

namespace tessaly {

class TessalyRmcp;

class TessalyVerUpd {
 public:
  virtual ~TessalyVerUpd() = default;
  virtual int readiness(int arg) = 0;
  virtual std::uint64_t getGroupLeaderNodeId() = 0;
  virtual bool isGroupMember(std::uint32_t nodeNumber) = 0;
  // Whether the object gave the control point the store of the class's
  // rows (else the daemon keeps them in the node's registry).
  virtual bool keepsRows() const { return false; }
  // Makes the class answer listings for the resources this node owns only
  // (every node holds every row when they are replicated); the object must
  // outlive the class control point. Nothing by default.
  virtual void answerForOwnResources(moxa_rmf2v::RMAgRccp* /*rccp*/) {}
};

class TessalyLocalVerUpd : public TessalyVerUpd {
 public:
  explicit TessalyLocalVerUpd(const TessalyRmcp* rmcp);
  int readiness(int) override { return 0; }
  std::uint64_t getGroupLeaderNodeId() override { return leader_; }
  bool isGroupMember(std::uint32_t nodeNumber) override;

 private:
  const TessalyRmcp* rmcp_;
  std::uint64_t leader_ = 0;
};

// Makes the version-update object of a class: the control point, the
// class definition and the group suffix ("-Appl", "-IP").
using TessalyVerUpdFactory = std::function<std::unique_ptr<TessalyVerUpd>(
    TessalyRmcp* rmcp, const moxa_rmf::RMClassDef* classDef, const char* suffix)>;

}  // namespace tessaly
