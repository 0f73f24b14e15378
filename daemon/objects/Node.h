// A peer node, in the form the registry and the resource trees need: its
// number, 64-bit id, peer-group state, whether it is being removed from the
// cluster, and the fixed resources on it (RESOURCES). Thread safety as
// ResBase.
#pragma once

#include <atomic>
#include <cstdint>

#include "ResBase.h"

class Node : public ResBase {
 public:
  Node(std::uint32_t nodeNum, std::uint64_t nodeId);
  ~Node() override;

  std::uint32_t getNodeNum() const { return its_NodeNum; }
  std::uint64_t getNodeID() const { return its_NodeID; }
  node_state_t getState() const { return its_State.load(); }
  void setState(node_state_t s) { its_State.store(s); }
  bool getNodeDeletion() const { return its_NodeDeletion.load(); }
  void setNodeDeletion(bool v) { its_NodeDeletion.store(v); }

  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;

 private:
  const std::uint32_t its_NodeNum;
  const std::uint64_t its_NodeID;
  std::atomic<node_state_t> its_State{NODE_UNKNOWN};
  std::atomic<bool> its_NodeDeletion{false};
};
