// The control points of the group classes "Quor.ResourceGroup" and
// "Quor.ParallelResource" (a group under another class name).
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "morvane/objects/ResBase.h"

#include "morvane/rsrc/AutoDetails.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

class RG;
class UpdObj;

namespace morvane_rsrc {

// The class control point of groups. Definition and removal run on the
// master only (elsewhere a permitted command is redirected there, a refused
// one is answered with its 2621 message on any node); each is one update of
// the update controller (gpUpdCtl), and the master builds or removes the
// group object inside the command. The commit call-backs run on every
// node; the other nodes build or remove their objects there only while
// bit 0x40 of the stored operational flags is set. createRsrc rebuilds the
// objects of the stored rows at start-up.
//
// The core object is the daemon's (gpZENOR); without one every command is
// refused as too early. Errors are answered to the client and released;
// those of the call-backs and the rebuild reach only the trace.
class ResourceGroupRccp : public RsrcRccp {
 public:
  // Opens the tables and makes a resource control point for every stored
  // row. Throws what the registry throws (nothing stays open then).
  ResourceGroupRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);
  ~ResourceGroupRccp() override;

  // ---- overrides of the framework base ----
  // The options are not read.
  void defineResource(moxa_rmf2v::RMDefineResourceResponse* response, const rm_attribute_value* values,
                      std::uint32_t count, const qn_structured_data* options) override;
  // Options {QN_UINT32 1} force the tree locks. Every handle is answered,
  // then the response is completed once.
  void undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                         std::uint32_t count, const qn_structured_data* options) override;
  void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) override;
  void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options) override;
  // The master owns every group: its engine gives the dynamic values
  // (OpState ...) that the other nodes' copies only redirect to. This
  // node's number on the master; elsewhere the master's (0 while unknown).
  std::uint32_t ownerNodeOf(const qn_resource_handle& handle) override;

  // ---- the class's own ----
  virtual std::uint32_t getMyObjectId() const { return getObjectType(); }
  // Builds (or refreshes) the group object of every stored row; a row that
  // fails its checks is still built, marked failed. Never throws.
  void createRsrc() override;
  // The MoveStatus every new group starts with: {0, 16 zero bytes}.
  const qn_structured_data* getDefaultMoveStatus() const { return defaultMoveStatus; }

 protected:
  // Without opening tables beyond the frame's and without making any
  // resource control point (the parallel class makes its own).
  ResourceGroupRccp(const moxa_rmf::RMClassDef* def, std::uint32_t objectType, moxa_rmf2v::RMRmcp* rmcp,
                    RsrcCore* core);
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ResourceGroupRccp::createRCP"; }
  const char* createStep() const override { return "new ResourceGroupRcp"; }
  // The rules engine's locks on the trees an undefine changes, and their
  // hand-back (the engine queue gpWEXAQ's). lockTrees false: refused, and
  // nothing stays locked. informTrees empties the list.
  virtual bool lockTrees(TreeList& trees, bool force);
  virtual void informTrees(TreeList& trees);
  // The rebuild of every stored row; `refreshExisting`: a row whose group
  // object exists already (by handle, else by name) refreshes it.
  void rebuild(bool refreshExisting);
  // Publishes the group of `handle` to this node's event engine (the
  // master's rebuild: see the definition).
  void publishToEvents(const qn_resource_handle& handle);

 private:
  qn_structured_data* defaultMoveStatus = nullptr;
};

// The resource control point of one group: attribute changes under the
// trees' locks, the actions "SubmitRequest", "ListRequest", "Subscribe" and
// "Unsubscribe", the commit of a changed row on every node, and the dynamic
// values the object model and the rules-engine bridge push into it.
//
// Every change and every request list goes through the update controller
// (gpUpdCtl); nothing is written here outside an update. Changes and
// actions are answered on the master only: another node redirects them.
//
// The group object (setpRG) is the object model's; its owner binds it once
// it is built and unbinds it (setpRG(nullptr)) before it goes. Every use
// here takes a reference on it first, so a group being deleted is seen as
// none.
//
// Threads: changes and actions run on the framework's command threads, the
// commit call-back on the registry's, setAutoDetails / setActiveRequest on
// the rules-engine bridge's (under the lock of gpRcpGlobalTable, which the
// destructor takes before the control point goes), setDynAttrValue on the
// object model's; the values are guarded by valueMu_.
class ResourceGroupRcp : public RsrcRcp {
 public:
  ResourceGroupRcp(const qn_resource_handle* handle, ResourceGroupRccp* rccp, std::string name,
                   std::uint32_t variety);
  ~ResourceGroupRcp() override;
  // The object type the control point's registry writes use (2 for a group,
  // 6 for a parallel resource).
  virtual std::uint32_t getMyObjectId() const;
  // The group object of this control point (null for none); the class
  // control point links them when it builds the object.
  void setpRG(RG* group) { pItsRG.store(group); }
  RG* getpRG() const { return pItsRG.load(); }

  void setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                          std::uint32_t count) override;
  // 0 SubmitRequest, 1 ListRequest, 2 Subscribe, 3 Unsubscribe; any other
  // id answers 0x1000e. Redirected to the master from any other node.
  void invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                    const qn_structured_data* input) override;
  // Every node: a committed Requests value becomes the group's request list.
  void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                            const qn_structured_data* options) override;

  // The actions (each answers and completes the response once).
  void submitRequest(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                     const qn_structured_data* input, const char* actionName);
  void listRequest(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                   const qn_structured_data* input, const char* actionName);
  void subscribe(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                 const qn_structured_data* input, const char* actionName);
  void unsubscribe(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                   const qn_structured_data* input, const char* actionName);

  // The continuation of a request-list update (change kind
  // CHG_SUBMITREQUEST): at BGN_DONE with UPD_OWNED_RC it stages the new
  // list and ends the update; the list the update carries is freed once
  // staged or refused. The result of endUpdate, or `rc` when nothing was
  // staged. Installed with setTarnStep by the first control point made.
  static int doRequestUpd(int rc, UpdObj* update);
  static void requestStep(UpdObj* update, int reason);
  // A new request list update bound to `group` (the caller's reference is
  // not taken over): `list` (taken over) is staged as the Requests of the
  // row `handle` of object type `objectType` when the update's turn comes.
  // False when no update could be made (the list is freed).
  static bool queueRequestUpd(RG* group, const qn_resource_handle& handle, std::uint32_t objectType,
                              qn_array_t* list);

  // The request messages of the peer path (operational flag 0x10 clear)
  // leave through `send` (the peer protocol installs it once at start-up);
  // none: such a request is refused.
  static void setRequestSender(ResBase::RequestSend send, void* ctx);
  // A request of the peer path for `target` (a group or a managed
  // resource) sent through that sender; Applied once this node applied it
  // (the wait is bounded by ResBase::kRequestWaitBound), NotApplied when
  // the sender refused or the wait ran out, NoSender when none is
  // installed. Blocks the calling command thread meanwhile.
  enum class PeerSend { NoSender, NotApplied, Applied };
  static PeerSend sendToPeers(ResBase& target, const request& made);

  // Values from the object model and the rules-engine bridge; each stored
  // value is reported for its one attribute.
  // 1 OpState (u32), 2 TopGroup (text), 4 MoveStatus (structured value,
  // copied), 5 ConfigValidity (text), 6 LockState (u32, from code level
  // 2.3.0.0); other ids are ignored.
  void setDynAttrValue(rm_attribute_id_t id, const qn_value_t& value);
  // Engine words 0 to 6 go to elements 0 to 6, words 7 onward to elements 9
  // onward (at most 11 words); the constituent to element 7. Nothing
  // changes without words, once the row was deleted (doNotPublish) or once
  // the control point left gpRcpGlobalTable.
  void setAutoDetails(const std::uint32_t* words, const char* constituent, std::uint32_t count);
  void setActiveRequest(const char* text);

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;

 private:
  // The bound group with a reference (released by the caller with
  // decRef), or null.
  RG* takeGroup();
  // Reports dynamic attribute `id` when it is monitored.
  void reportDyn(rm_attribute_id_t id);
  // Whether the control point is in gpRcpGlobalTable (the caller holds its
  // lock).
  bool listedLocked();

  std::uint32_t itsOpState QN_GUARDED_BY(valueMu_) = 2;  // offline
  std::string pItsTopGroup QN_GUARDED_BY(valueMu_);
  AutoDetails itsAutoDetails QN_GUARDED_BY(valueMu_);
  qn_structured_data* itspMoveStatus QN_GUARDED_BY(valueMu_) = nullptr;  // own copy
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
  std::uint32_t itsLockState QN_GUARDED_BY(valueMu_) = 0;
  std::atomic<RG*> pItsRG{nullptr};
};

class ParallelResourceRccp : public ResourceGroupRccp {
 public:
  // Its own tables, and a control point for every row stored in them.
  ParallelResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);
  // Never refreshes an object: every stored row is built afresh.
  void createRsrc() override;

 protected:
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ParallelResourceRccp::createRCP"; }
  const char* createStep() const override { return "new ParallelResourceRcp"; }
};

// A parallel resource's control point: a group's under object type 6.
class ParallelResourceRcp : public ResourceGroupRcp {
 public:
  using ResourceGroupRcp::ResourceGroupRcp;
  std::uint32_t getMyObjectId() const override;
};

}  // namespace morvane_rsrc
