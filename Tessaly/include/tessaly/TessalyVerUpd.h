// The version-update object of one of the manager's classes, as the daemon
// and the classes use it: its readiness (below 0 until the class's
// replicated configuration can be used), the group leader and the members
// of the class's update group.
//
// TessalyLocalVerUpd is the stand-in on the node's domain definition: ready
// at once, every node of the domain a member, the lowest node number the
// leader; the class's rows then stay in this node's registry.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace moxa_rmf {
struct RMClassDef;
}

namespace tessaly {

class TessalyRmcp;

class TessalyVerUpd {
 public:
  virtual ~TessalyVerUpd() = default;
  virtual int readiness(int arg) = 0;
  virtual std::uint64_t getGroupLeaderNodeId() = 0;
  virtual bool isGroupMember(std::uint32_t nodeNumber) = 0;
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
