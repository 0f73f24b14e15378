// The control points of the relationship class "Quor.ManagedRelationship".
//
// Commands (define, undefine, attribute change) are carried out on the
// master, each as one command update of the update controller; the master
// changes its relationship objects itself once the update committed. The
// other nodes build theirs from the registry at start-up (createRsrc) and,
// while bit 0x40 of the stored operational flags is set, also from the
// commits: a committed row is built (or brought up to the row) as the
// rebuild does it, without ever rewriting the row, and a deleted row's
// relationship is undefined. Failures there reach only the trace.
//
// Start-up rebuild (createRsrc): every stored row is checked again and its
// ManagedRelationship built or brought up to the row. A stored row is
// deleted, or its target list rewritten, only by the master while the
// start-up load holds its update (zenor_config::loadHoldsUpdate), and only
// when an end is known to be gone (the core object's not-existing list);
// anywhere else the row is left as it is and the control point is marked
// as without a valid source. Failures of the rebuild reach only the trace.
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h. The relationship
// object is owned by the object model; a control point finds it by its own
// handle in the core object's relationship list (with a reference held for
// the operation), so an object that went is never used.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

class ManagedRelationship;
namespace moxa_rmf {
class RMRowSet;
}

namespace morvane_rsrc {
namespace rel {
class RowValues;
}

// Persistent resource attribute ids of the class.
enum RelAttr : rm_attribute_id_t {
  kRelHandle = 0,
  kRelVariety = 1,
  kRelSource = 2,
  kRelTarget = 3,
  kRelRelationship = 4,
  kRelConditional = 5,
  kRelName = 6,
  kRelAttrCount = 7,
};

class ManagedRelationshipRccp : public RsrcRccp {
 public:
  ManagedRelationshipRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);

  // Define and undefine on the master as one command update each; the
  // response is answered and completed on every way out.
  void defineResource(moxa_rmf2v::RMDefineResourceResponse* response, const rm_attribute_value* values,
                      std::uint32_t count, const qn_structured_data* options) override;
  void undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                         std::uint32_t count, const qn_structured_data* options) override;
  // Nothing on the master (its command changed its objects) nor on a node
  // whose stored flags lack 0x40; see the file comment otherwise.
  void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) override;
  void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options) override;

  // The start-up rebuild of every stored relationship (see the file
  // comment). Never throws.
  void createRsrc() override;
  // The rebuild with the rules it applies given: `mayRewrite` says whether
  // stored rows may be deleted or rewritten (the master inside the load's
  // update). createRsrc() calls it with what the daemon says.
  void rebuild(bool mayRewrite);

 protected:
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ManagedRelationshipRccp::createRCP"; }
  const char* createStep() const override { return "new ManagedRelationshipRcp"; }

 private:
  // One stored row of the rebuild.
  void rebuildRow(const moxa_rmf::RMRowSet* rows, std::uint32_t row, bool mayRewrite);
  // The object of one row's values built or brought up to them; `row` only
  // names the row in the trace.
  void applyRow(const rel::RowValues& values, std::uint32_t row, bool mayRewrite);
};

class ManagedRelationshipRcp : public RsrcRcp {
 public:
  ManagedRelationshipRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                         std::uint32_t variety);

  // An attribute change on the master as one command update; a change
  // that leaves the relationship without supporters removes it (row,
  // object and this control point) in a second update.
  void setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                          std::uint32_t count) override;
  // The master changed its object inside the command: nothing here.
  void chgResourceCommitted(const rm_attribute_value*, std::uint32_t, const qn_structured_data*) override {}
  // Id 1 (ConfigValidity): keeps a copy of the text and reports it; other
  // ids are ignored.
  void setDynAttrValue(rm_attribute_id_t id, const rm_attribute_value* value);

  // The bound object: a hint only (the operations look the object up by
  // the own handle); set when the object is made, cleared when it goes.
  ManagedRelationship* getpRel() const { return pRel.load(); }
  void setpRel(ManagedRelationship* rel) { pRel.store(rel); }
  bool getValidSource() const { return validSource.load(); }
  void setValidSource(bool v) { validSource.store(v); }
  std::string getConfigValidity();

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;
  bool tracesName() const override { return false; }

 private:
  std::atomic<ManagedRelationship*> pRel{nullptr};
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
  std::atomic<bool> validSource{true};
};

}  // namespace morvane_rsrc
