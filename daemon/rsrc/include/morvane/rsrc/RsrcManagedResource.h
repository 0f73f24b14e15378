// The control points of the managed-resource class "Quor.ManagedResource":
// one membership record per resource (the owned resource's handle, the
// group it is placed in, the membership settings), kept in step in three
// places: the replicated row, the resource control point every node makes
// when the row commits, and the object model's Resource.
//
// Commands (define, undefine, attribute changes, the two actions) are
// answered only on the master; another node redirects a permitted command
// to the master's node id and refuses a command the core does not allow
// with its 2621 message. On the master a command stages its row change in
// one update of the update controller (gpUpdCtl) and changes its own
// objects once every node committed; the other nodes change theirs in the
// commit call-backs only while bit 0x40 of the stored operational flags is
// set.
//
// The core object is gpZENOR; without one every command is refused as too
// early. Ownership and threads as in RsrcRccp.h and RsrcRcp.h; the
// automation-detail writers run on the engine's threads and hold the lock
// of gpRcpGlobalTable while they test and write a control point.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "morvane/objects/Resource.h"
#include "morvane/rsrc/AutoDetails.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcManagedResourceRebuild.h"
#include "morvane/rsrc/RsrcRcp.h"

class UpdObj;

namespace morvane_rsrc {

// Identifiers of the class's persistent resource attributes.
enum MRAttr : rm_attribute_id_t {
  kMRResourceHandle = 0,
  kMRVariety = 1,
  kMRManagedResource = 2,
  kMRMandatory = 3,
  kMRMemberOf = 4,
  kMRSelectFromPolicy = 5,
  kMRSubscription = 6,
  kMRInstances = 7,
  kMRRequests = 8,
  kMROrdering = 9,
  kMRRecoveryPolicy = 10,
};
inline constexpr std::uint32_t kMRAttrCount = 11;
// Dynamic resource attributes and resource actions.
inline constexpr rm_attribute_id_t kMRDynAutomationDetails = 1;
inline constexpr rm_attribute_id_t kMRDynConfigValidity = 2;
inline constexpr std::int32_t kMRActSubmitRequest = 0;
inline constexpr std::int32_t kMRActListRequest = 1;
// Dynamic class attributes.
inline constexpr rm_attribute_id_t kMRDynResourceDefined = 0;
inline constexpr rm_attribute_id_t kMRDynResourceUndefined = 1;
// Code levels from which Requests and RecoveryPolicy are accepted.
inline constexpr std::uint32_t kMRRequestsLevel = 0x03010001;
inline constexpr std::uint32_t kMRRecoveryPolicyLevel = 0x03020200;
// Stored operational flags: the other nodes follow commits; SubmitRequest
// builds the request list on the master.
inline constexpr std::uint32_t kOpFlagPeersFollowCommits = 0x40;
inline constexpr std::uint32_t kOpFlagRequestsOnMaster = 0x10;

class ManagedResourceRccp : public RsrcRccp {
 public:
  ManagedResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);
  ~ManagedResourceRccp() override;

  // ---- overrides of the framework base, in slot order ----
  // Defines one membership. On the master: the values checked, the group
  // and the member found, their trees locked, the membership validated,
  // the row staged under a new handle and committed on every node; then
  // the Resource is built and bound to its control point and, for a nested
  // group, the outer group becomes its parent. A failure before the commit
  // leaves no object link behind (no parent, no membership).
  void defineResource(moxa_rmf2v::RMDefineResourceResponse* response, const rm_attribute_value* values,
                      std::uint32_t count, const qn_structured_data* options) override;
  // Removes memberships: all or none. Each row is deleted with the
  // relationships that named its resource, in one update; once committed
  // the Resources and those relationships are undefined.
  void undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                         std::uint32_t count, const qn_structured_data* options) override;
  // Every node's commit call-backs. Nothing can be answered: errors reach
  // the trace only.
  void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) override;
  void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options) override;

  // Binds a membership that was built from its stored row (createRsrcObj
  // with the row's handle `row`, as the start-up rebuild builds it) to the
  // row's control point, as define binds its own: the member's Resource,
  // or the nested group's companion, which becomes a managed resource of
  // its own; the group name is recorded. The bound Resource, or null
  // without a control point or a member.
  Resource* bindRebuilt(const qn_resource_handle& row, ResBase* member, Resource* companion,
                        const char* memberOf);
  // The engine's automation details of a managed resource (`count` state
  // words and the active constituent, as the engine queue's details sink
  // gets them) to the control point of its membership, which is held
  // reserved meanwhile. False when the resource has no membership row with
  // a control point here.
  bool deliverAutoDetails(Resource* resource, const std::int32_t* states, std::int32_t count,
                          const std::string& constituent);

 protected:
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "ManagedResourceRccp::createRCP"; }
  const char* createStep() const override { return "new ManagedResourceRcp"; }

  // ---- start-up rebuild (RsrcManagedResourceRebuild.cpp; its contract
  // and the daemon services it uses are in RsrcManagedResourceRebuild.h) ----
 public:
  void createRsrc() override;
  // The rebuild (`which` and `rh` are traced only).
  void createRsrc(std::uint32_t which, const qn_resource_handle& rh);
  // The same, calling `done` once the rebuild has ended (on the thread of
  // its last step: the caller's when it never had to wait). Throws nothing:
  // `done` is called once however the rebuild ends, except when the class
  // control point goes first.
  void createRsrcThen(std::function<void()> done);
  // The rebuild with its rule given: whether stored rows may be deleted
  // (the master inside the load's update). `done`, when given, is called
  // once it has ended; the call may return before.
  void rebuildManaged(bool mayDelete, std::function<void()> done = nullptr);
  bool createRsrcDone();
  std::uint32_t getNrOfResources() const { return nrOfResources.load(); }
  void setNrOfResources(std::uint32_t n) { nrOfResources.store(n); }
  std::uint32_t getNrOfRegResources() const { return nrOfRegResources.load(); }
  void setNrOfRegResources(std::uint32_t n) { nrOfRegResources.store(n); }
  // The rebuild has ended (createRsrcDone answers true from now on).
  void markCreated();
  // Whether this rebuild may delete stored rows: the master, inside the
  // load's update, with registry updates allowed.
  static bool mayDeleteRows();
  void incNrOfRegResources() { nrOfRegResources.fetch_add(1); }
  // The trace name of a rebuild phase (0 to 6).
  static const char* createRsrcPhase(int phase);

 private:
  std::atomic<std::uint32_t> nrOfResources{0};
  std::atomic<std::uint32_t> nrOfRegResources{0};
  qn::Mutex resCreateLock;
  bool resourcesCreated QN_GUARDED_BY(resCreateLock) = false;
  // Last: it goes first, while everything a rebuild step uses still stands.
  ManagedResourceRebuildLife rebuildLife_;
};

class ManagedResourceRcp : public RsrcRcp, public ResourceRcpLink {
 public:
  ManagedResourceRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                     std::uint32_t variety);
  ~ManagedResourceRcp() override;

  // ---- overrides of the framework base ----
  // A change of the membership: checked per attribute (a refused one is
  // answered and nothing is changed), staged in one update, applied to the
  // Resource once committed. A change of Subscription alone needs
  // operational quorum only, not configuration quorum.
  void setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                          std::uint32_t count) override;
  // SubmitRequest (0) and ListRequest (1); others are refused with
  // 0x1000e. Another node redirects every action to the master.
  void invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                    const qn_structured_data* input) override;
  // Of a committed change only Requests is applied here (every node).
  void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                            const qn_structured_data* options) override;

  // Stages the new Requests list an internal update carries (its
  // parameters: the list and this class's control point) and ends the
  // update; the end's result. `rc`, the begin's result, is not looked at.
  // The list stays the caller's.
  static int doRequestUpd(int rc, UpdObj* update);
  // Stages `list` (it stays the caller's) as this resource's Requests in an
  // internal update of its own, on the calling thread; false when the
  // update could not begin or the list was not replicated.
  bool stageRequests(qn_array_t* list);

  // Automation details from the engine bridge: `count` words (words 0 to
  // 6 and 7 onward) and the active constituent; taken only while the
  // control point is listed in gpRcpGlobalTable and may publish. Every
  // word given up to the value's capacity is placed.
  void setAutoDetails(const std::uint32_t* words, const char* constituent, std::uint32_t count);
  // The active request text (element 8); taken while the control point is
  // listed, whether or not it may publish.
  void setActiveRequest(const char* text);
  // The value of ConfigValidity, reported when it is monitored.
  void setConfigValidity(const std::string& text);
  // A copy of the automation details as they stand.
  AutoDetails getAutoDetails();

  // ---- ResourceRcpLink ----
  void setpRsrc(Resource* resource) override { pRsrc.store(resource); }
  Resource* getpRsrc() const { return pRsrc.load(); }

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;

 private:
  void submitRequest(moxa_rmf2v::RMActionResponse* response, const qn_structured_data* input);
  void listRequest(moxa_rmf2v::RMActionResponse* response, const qn_structured_data* input);
  void reportAutoDetails();
  enum class StageResult { Staged, NoBegin, NotReplicated };
  StageResult stage(qn_array_t* list);

  AutoDetails itsAutoDetails QN_GUARDED_BY(valueMu_);
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
  std::atomic<Resource*> pRsrc{nullptr};
};

}  // namespace morvane_rsrc
