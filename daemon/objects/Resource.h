// A managed resource, in the form the object base, the registry and the
// resource trees need: its resource type, whether it is managed, the nested
// group it stands for, its node and its own link lists (NODELIST,
// MOVEFROMNODES). Thread safety as ResBase.
#pragma once

#include <atomic>

#include "ResBase.h"

class Node;

// How a resource is placed: on one node (fixed), on one of several
// (floating), on several at once (concurrent); a group's companion resource
// is none of these.
enum ResourceType : std::uint32_t {
  RSRC_FIXED = 0,
  RSRC_FLOATING = 1,
  RSRC_CONCURRENT = 2,
  RSRC_GROUP_COMPANION = 3,
};

class Resource : public ResBase {
 public:
  explicit Resource(std::uint32_t type = RSRC_FIXED);
  ~Resource() override;

  std::uint32_t getType() const { return its_ResType.load(); }
  void setType(std::uint32_t type) { its_ResType.store(type); }
  bool isMgdRes() const { return its_MgdRes.load(); }
  void setMgdRes(bool v) { its_MgdRes.store(v); }
  // The nested group this resource stands for, or null.
  RG* RsrcToRG() const { return its_RsrcToRG.load(); }
  void setRsrcToRG(RG* group) { its_RsrcToRG.store(group); }
  Node* getNode() const { return its_pNode.load(); }
  void setNode(Node* node) { its_pNode.store(node); }
  // Cancels the resource's running time-outs; none in this form.
  virtual void cancelALLTimeOuts() {}

  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;
  // A copy of NODELIST leaves out nodes being removed from the cluster.
  bool copyKeeps(ObjChg_t type, ResBase* element) override;

 private:
  std::atomic<std::uint32_t> its_ResType;
  std::atomic<bool> its_MgdRes{false};
  std::atomic<RG*> its_RsrcToRG{nullptr};
  std::atomic<Node*> its_pNode{nullptr};
};
