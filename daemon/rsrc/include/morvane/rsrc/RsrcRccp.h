// The frame of the daemon's class control points: what all six classes do
// alike (resource control points made from their values, enumeration,
// handle validation, the stored-data check, refresh), and the attribute
// family of a class (read, change, report, notification and monitoring of
// class attributes, class actions).
//
// Every operation answers each identifier once, through its response, and
// then completes the response once; an error is packaged, traced, handed to
// the response and released at once. Enabling notification and starting
// monitoring are answered only on the master; elsewhere the response is
// redirected to the master and nothing changes here.
//
// Ownership: the class control point owns its class table and, for the
// classes with resources, its resource table; both are opened by the
// constructor and closed by the destructor. The framework owns the
// resource control points made by createRCP. `core` must outlive it.
//
// Thread safety: the operations run on the framework's command threads, the
// reports also on whatever thread reports a changed value; the flag bits
// are the framework's (locked), the tables serialise themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"

namespace moxa_rmf {
class RMCachedTable;
class RMTree;
}  // namespace moxa_rmf

namespace morvane_rsrc {

class RsrcCore;
class RsrcRcp;

class RsrcRccp : public moxa_rmf2v::RMRccp {
 public:
  // Opens the class table "/Quor/<class>/Class" and, with `hasResources`,
  // the resource table "/Quor/<class>/Resources" on the control point's
  // tree (mounted around the opening). Throws what the registry throws.
  RsrcRccp(const moxa_rmf::RMClassDef* def, std::uint32_t objectType, moxa_rmf2v::RMRmcp* rmcp,
           RsrcCore* core, bool hasResources);
  ~RsrcRccp() override;

  // ---- overrides of the framework base, in slot order ----
  moxa_rmf::RMCachedTable* getClassTable() override { return pItsClassTable; }
  moxa_rmf::RMCachedTable* getResourceTable() override { return pItsTable; }
  // Scans the values for the variety (attribute 1) and the class's name,
  // then makes the class's resource control point. A failed allocation
  // throws moxa_rmf::RMOperError naming the class's operation and step.
  moxa_rmf2v::RMRcp* createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                               std::uint32_t count) override;
  using moxa_rmf2v::RMRccp::createRCP;
  void enumerateResources(moxa_rmf2v::RMEnumResourcesResponse* response) override;
  void enumerateSelectResources(moxa_rmf2v::RMEnumResourcesResponse* response,
                                const char* selection) override;
  void validateResourceHandles(moxa_rmf2v::RMValidateResourceHandlesResponse* response,
                               const qn_resource_handle* handles, std::uint32_t count) override;
  void refreshConfig(moxa_rmf2v::RMSimpleResponse* response) override;
  void getClassAttributeValues(moxa_rmf2v::RMAttributeValueResponse* response, const rm_attribute_id_t* ids,
                               std::uint32_t count) override;
  void setClassAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                               std::uint32_t count) override;
  // Every class action of the frame answers 0x1000e: a class that serves
  // actions overrides this.
  void invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                         const qn_structured_data* input) override;
  void enablePersClassAttrsNotification(moxa_rmf2v::RMAttributeValueResponse* response,
                                        const rm_attribute_id_t* ids, std::uint32_t count) override;
  void disablePersClassAttrsNotification(moxa_rmf2v::RMAttributeIdResponse* response,
                                         const rm_attribute_id_t* ids, std::uint32_t count) override;
  // Reads the notified ones of `ids` (each once) from the class row; with a
  // response adds them there, else tells the clients. Throws a read failure.
  void reportPersAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                 moxa_rmf2v::RMAttributeValueResponse* response) override;
  void startMonitoringClassAttrs(moxa_rmf2v::RMAttributeValueResponse* response,
                                 const rm_monitoring_data* data, std::uint32_t count) override;
  void stopMonitoringClassAttrs(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_id_t* ids,
                                std::uint32_t count) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;

  // ---- the class's own ----
  virtual void coordinatorElected(moxa_rmf2v::RMSimpleResponse* response);
  // Whether the class's resource table holds any row; never throws (false
  // on any failure). Opens the table afresh, as the start-up asks before
  // the class has been served.
  virtual bool dataInRegistry();
  // Builds the class's automation objects from its stored rows at start-up
  // (the configuration load calls it once per class, in dependency order,
  // on the worker that loads the configuration). The frame builds nothing.
  virtual void createRsrc() {}

  moxa_rmf::RMCachedTable* getTable() { return pItsTable; }
  RsrcCore* getCore() const { return pItsZENOR; }
  moxa_rmf::RMTree* getTree();
  const moxa_rmf::RMClassDef& def() const { return *getClassDef(); }
  // Redirects `response` to the master when this node is not the master:
  // true then, and the caller does nothing more with the response.
  bool redirected(moxa_rmf2v::RMResponse* response);

 protected:
  // The value of dynamic class attribute `id` for a report; false when the
  // class has none to give. The frame gives the word 1 to every QN_NONE
  // attribute (ResourceDefined, ResourceUndefined, ConfigChanged).
  virtual bool classDynValue(rm_attribute_id_t id, rm_attribute_value* value);
  // The name a new resource control point gets from its values (the
  // classes' rule); empty for none.
  virtual std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                              std::uint32_t count);
  // Makes the class's resource control point (null for a class without
  // resources); `operation` and `step` name it in an allocation failure.
  virtual RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety);
  virtual const char* createOperation() const { return "RsrcRccp::createRCP"; }
  virtual const char* createStep() const { return "new RsrcRcp"; }
  // A resource control point for every stored row that has none (from its
  // handle and variety; named later by its object or row), as the commit
  // of each row made it in the process that stored it. The derived class's
  // constructor calls it (makeRcp is its own then). Throws a read failure.
  void createStoredRcps();

 private:
  RsrcCore* const pItsZENOR;
  moxa_rmf::RMCachedTable* pItsClassTable = nullptr;
  moxa_rmf::RMCachedTable* pItsTable = nullptr;
};

// The text of a handle in the six-word form.
std::string handleText(const qn_resource_handle* handle);
// The value of attribute `id` among `values`, or null.
const rm_attribute_value* findValue(const rm_attribute_value* values, std::uint32_t count,
                                    rm_attribute_id_t id);

}  // namespace morvane_rsrc
