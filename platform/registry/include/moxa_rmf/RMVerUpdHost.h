// What the versioned registry updater (moxa_rmf2v::RMVerUpd, platform/
// registry) needs of a resource manager: the tree it writes into and the
// commit call-backs. The resource manager's control point (RMRmcp) is one,
// so a program hands its control point to the updater:
//     RMVerUpd(objects, count, rmcp, clusterName, nullptr)
// Tests of the updater use a fake.
//
// Header only, the registry's own: the framework (qn_rmf), which links the
// registry, implements it.
#pragma once

#include <cstdint>

#include "moxa_rmf/qn_value.h"

namespace moxa_rmf {

struct RMClassDef;  // a class definition (moxa_rmf/RMClassRecords.h)
class RMTree;       // the registry tree (platform/registry, moxa_rmf/RMTree.h)

// One row of the updater's object list.
struct RMVerUpdObject {
  std::uint32_t type;           // 0xff for the cluster-wide objects
  std::uint32_t id;             // the object type the staging calls name
  const RMClassDef* pClassDef;  // the class whose tables hold the object
};

// The call-backs run after a commit, on every node that commits, once per
// change that the commit made, in the order of the buffer:
//   newResourceCommitted: a row was added (values: as they were staged, in
//     that order);
//   chgResourceCommitted: columns of a row changed (values: as staged);
//   delResourceCommitted: a row was removed;
//   chgClassCommitted: columns of the class row changed (values: as staged).
// For a whole-configuration buffer the changes are the differences between
// the store before and after it, per object in list order: the class row's
// changed columns, the removed rows, then the added rows (every column they
// hold) and the changed rows (the changed columns), in id order; a column
// that lost its value is given as a read would show it. Values are valid
// only during the call (the updater frees them afterwards); the control
// point makes or removes its resource control points from them. A call-back
// should not throw; an exception that leaves one is caught, counted
// (RMVerUpd::getCallbackFailures) and the remaining call-backs still run:
// the commit itself stands.
class RMVerUpdHost {
 public:
  virtual ~RMVerUpdHost() = default;
  // The tree of cluster `clusterName` that the updater writes into. It must
  // stay open while the updater lives. Called once, by the constructor; a
  // null answer makes the constructor throw.
  virtual RMTree* verUpdTree(const char* clusterName) = 0;
  virtual void newResourceCommitted(const RMVerUpdObject& object, const qn_resource_handle& handle,
                                    const rm_attribute_value* values, std::uint32_t count) = 0;
  virtual void chgResourceCommitted(const RMVerUpdObject& object, const qn_resource_handle& handle,
                                    const rm_attribute_value* values, std::uint32_t count) = 0;
  virtual void delResourceCommitted(const RMVerUpdObject& object, const qn_resource_handle& handle) = 0;
  virtual void chgClassCommitted(const RMVerUpdObject& object, const rm_attribute_value* values,
                                 std::uint32_t count) = 0;
};

}  // namespace moxa_rmf
