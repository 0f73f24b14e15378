// The start-up rebuild of the group objects from the class's stored rows.
#include <cstring>
#include <exception>

#include "RsrcAttrFamily.h"
#include "RsrcGroupDefinition.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/RG.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "moxa_rmf/RMCachedTable.h"

namespace morvane_rsrc {
namespace {

// The columns one rebuild reads of each row, in this order.
const char* const kColumns[] = {"ResourceHandle", "AllowedNode",  "Name",    "MemberLocation",
                                "Priority",       "NominalState", "Variety", "ExcludedList",
                                "Subscription",   "Requests"};
enum Column {
  cHandle,
  cAllowedNode,
  cName,
  cMemberLocation,
  cPriority,
  cNominalState,
  cVariety,
  cExcluded,
  cSubscription,
  cRequests,
  cCount
};
static_assert(std::size(kColumns) == cCount);

// The all-zero handle: the framework's invalid handle, and what the
// registry reads back for a group defined without an allowed node (its
// cell holds no value) as well as for one whose allowed node was reset.
bool isZeroHandle(const qn_resource_handle* h) {
  return h != nullptr && std::memcmp(h, cu_ptr_invld_rsrc_hndl, sizeof *h) == 0;
}

bool sameHandle(const qn_resource_handle* a, const qn_resource_handle& b) {
  return a != nullptr && cu_rsrcs_compare_1(a, &b) == 0;
}

const qn_array_t* arrayOf(const rm_attribute_value& v) {
  return v.rm_value.array != nullptr && v.rm_value.array->element_count != 0 ? v.rm_value.array : nullptr;
}

group::Definition definitionOf(const rm_attribute_value* v) {
  group::Definition d;
  d.name = v[cName].rm_value.str;
  d.memberLocation = v[cMemberLocation].rm_value.u32;
  d.priority = v[cPriority].rm_value.u32;
  d.allowedNode = v[cAllowedNode].rm_value.rh;
  d.nominalState = v[cNominalState].rm_value.u32;
  d.excludedList = arrayOf(v[cExcluded]);
  d.subscription = arrayOf(v[cSubscription]);
  d.requests = arrayOf(v[cRequests]);
  return d;
}

// An existing object takes the stored definition where it differs.
void refresh(ZENOR& core, RG* g, const group::Definition& d, ResourceGroupRcp* rcp) {
  static const char* const kFunc = "ResourceGroupRccp::createRsrc";
  if (d.allowedNode != nullptr && !sameHandle(d.allowedNode, g->getAllowedNodeRH())) {
    ResBase* an = core.findRsrcByRH(LISTEQU, d.allowedNode, false);
    if (an == nullptr) an = core.findRsrcByRH(LISTNODE, d.allowedNode, false);
    if (an == nullptr) {
      tarnTrace(1, "%s: %s: stored allowed node %s unknown, kept the current one", kFunc, g->getNameConst(),
                handleText(d.allowedNode).c_str());
    } else {
      g->setAllowedNodeRH(d.allowedNode);
      g->setAllowedNode(an, true);
    }
  }
  if (d.name != nullptr && std::strcmp(d.name, g->getNameConst()) != 0)
    tarnTrace(1, "%s: %s: stored name %s not taken by the existing object", kFunc, g->getNameConst(), d.name);
  if (rcp != nullptr) rcp->setpRG(g);
  g->setExcludedList(d.excludedList);
  if (d.subscription != nullptr) g->setSubscription(d.subscription);
  if (d.requests != nullptr) g->setRequests(d.requests);
}

// A stored row without an object: built even when it fails its checks.
void buildStored(ZENOR& core, const qn_resource_handle* handle, group::Definition d, ResourceGroupRcp* rcp,
                 std::uint32_t objectId) {
  static const char* const kFunc = "ResourceGroupRccp::createRsrc";
  const char* name = d.name != nullptr ? d.name : "";
  if (isZeroHandle(d.allowedNode)) {
    // The stored form of "no allowed node given" is the zero handle, the
    // same as the framework's invalid handle: the group is allowed on the
    // default node equivalency, as when it was defined (and as the object
    // model leaves a group whose allowed node went away). Marking it
    // invalid here would keep every group defined without an allowed node
    // out of the engine after a restart.
    tarnTrace(2, "%s: %s: no allowed node stored, the default node equivalency", kFunc, name);
    d.allowedNode = nullptr;
  }
  ResBase* allowedNode = nullptr;
  Error e = group::verifyNew(core, d, allowedNode, ObjectCore::VERIFY_INIT);
  bool failed = false;
  bool rewriteAllowedNode = false;
  if (e && !isNameWarning(e.get())) {
    tarnTrace(1, "%s: %s fails its checks; built in error", kFunc, name);
    failed = true;
    if (allowedNode == nullptr) {
      allowedNode = core.getDefaultEqu();
      rewriteAllowedNode = true;
    }
  }
  // A name that is only too long is built like any other.
  RG* g = group::build(handle, d, allowedNode, failed, rcp);
  if (g == nullptr) return;
  g->setObjectID(objectId);
  if (rewriteAllowedNode) {
    Error ignored(g->altNodeAttr(core.updAllowed(true), true));
  }
}

}  // namespace

// The master owns every group (ownerNodeOf): a listing keeps its answer of
// the groups' dynamic values. A group whose control point came here with a
// commit while another node was master was never published to this node's
// event engine, so once this node has taken over its answer would carry no
// values; the master's rebuild publishes each group (once: a group already
// published stays as it is).
void ResourceGroupRccp::publishToEvents(const qn_resource_handle& handle) {
  moxa_rmf2v::RMRmcp* rmcp = getRmcp();
  if (rmcp == nullptr || findRcpByHandle(&handle) == nullptr) return;
  if (moxa_rmf2v::RMEventSinkUse sink = rmcp->useEventSink(); sink.get() != nullptr)
    sink->resourceDefined(getResourceClassName(), handle);
}

void ResourceGroupRccp::createRsrc() { rebuild(true); }

void ParallelResourceRccp::createRsrc() { rebuild(false); }

void ResourceGroupRccp::rebuild(bool refreshExisting) {
  static const char* const kFunc = "ResourceGroupRccp::createRsrc";
  tarnTrace(2, "%s %s start", kFunc, getResourceClassName());
  ZENOR* core = gpZENOR.load();
  moxa_rmf::RMCachedTable* table = getTable();
  if (core == nullptr || table == nullptr) return;
  moxa_rmf::RMRowSet* rows = nullptr;
  try {
    rows = table->selectAll();
    for (std::uint32_t i = 0; i < rows->getRowCount(); ++i) {
      rm_attribute_value v[cCount] = {};
      table->getColumnValues(rows, i, kColumns, cCount, v);
      try {
        const qn_resource_handle* handle = v[cHandle].rm_value.rh;
        auto* rcp = dynamic_cast<ResourceGroupRcp*>(findRcpByHandle(handle));
        const group::Definition d = definitionOf(v);
        RG* existing = nullptr;
        if (refreshExisting) {
          existing = static_cast<RG*>(core->findRsrcByRH(LISTRG, handle, false));
          if (existing == nullptr && d.name != nullptr)
            existing = static_cast<RG*>(core->findRsrcByName(LISTRG, d.name, nullptr));
        }
        if (existing != nullptr)
          refresh(*core, existing, d, rcp);
        else
          buildStored(*core, handle, d, rcp, getMyObjectId());
        if (core->isMaster()) publishToEvents(*handle);
      } catch (const std::exception& ex) {
        tarnTrace(1, "%s: row %u not rebuilt: %s", kFunc, i, ex.what());
      }
      for (rm_attribute_value& value : v) family::freeValue(value);
    }
  } catch (const std::exception& ex) {
    tarnTrace(1, "%s: stored rows not read: %s", kFunc, ex.what());
  }
  if (rows != nullptr) table->freeRowSet(rows);
  tarnTrace(2, "%s %s end", kFunc, getResourceClassName());
}

}  // namespace morvane_rsrc
