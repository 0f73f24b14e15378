// The six classes' rows, names and dynamic value sources.
#include "morvane/rsrc/RsrcClasses.h"

#include <cstring>

#include "RsrcAttrFamily.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/ZENORControlRccp.h"
#include "moxa_rmf/RMErrors.h"

namespace morvane_rsrc {
namespace {

constexpr rm_attribute_id_t kRGName = 2;
constexpr rm_attribute_id_t kEquName = 2;
constexpr rm_attribute_id_t kRelName = 6;
constexpr rm_attribute_id_t kMRManagedResource = 2;

std::string textOf(const rm_attribute_value* v) {
  if (v == nullptr || v->rm_data_type != QN_CHAR_PTR || v->rm_value.str == nullptr) return {};
  return v->rm_value.str;
}

void text(rm_attribute_value* v, const std::string& s) { v->rm_value.str = strdup(s.c_str()); }

void emptyHandles(rm_attribute_value* v) {
  v->rm_value.array = RMMakeArray(QN_RSRC_HANDLE_PTR_ARRAY, nullptr, 0);
}

}  // namespace

qn_structured_data* AutoDetails::makeSd() const {
  qn_sd_element_t e[13] = {};
  for (int i = 0; i < 7; ++i) e[i] = {QN_UINT32, {.u32 = words[i]}};
  e[7].data_type = QN_CHAR_PTR;
  e[7].value.str = const_cast<char*>(constituent.c_str());
  e[8].data_type = QN_CHAR_PTR;
  e[8].value.str = const_cast<char*>(request.c_str());
  for (int i = 9; i < 13; ++i) e[i] = {QN_UINT32, {.u32 = words[i - 2]}};
  return RMMakeSd(e, 13);
}

// ---- equivalency ----
EquivalencyRccp::EquivalencyRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&equivalencyClassDef, kObjEquivalency, rmcp, core, true) {}

std::string EquivalencyRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                     std::uint32_t count) {
  return textOf(findValue(values, count, kEquName));
}

RsrcRcp* EquivalencyRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                  std::uint32_t variety) {
  return new EquivalencyRcp(handle, this, name, variety);
}

EquivalencyRcp::EquivalencyRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                               std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {}

bool EquivalencyRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case 1:  // ValidSelectResources: no object bound, no members
    case 2:  // InvalidResources
      emptyHandles(value);
      return true;
    case 3: {
      qn_sd_element_t e[11] = {};
      for (int i = 0; i < 11; ++i) e[i] = {QN_UINT32, {.u32 = itsAutoDetails[i]}};
      value->rm_value.sd = RMMakeSd(e, 11);
      return true;
    }
    case 4:
      text(value, pItsConfigValid);
      return true;
    default:
      return false;
  }
}

// ---- managed relationship ----
ManagedRelationshipRccp::ManagedRelationshipRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&managedRelationshipClassDef, kObjManagedRelationship, rmcp, core, true) {}

std::string ManagedRelationshipRccp::rcpName(const qn_resource_handle* handle,
                                             const rm_attribute_value* values, std::uint32_t count) {
  if (const rm_attribute_value* v = findValue(values, count, kRelName)) return textOf(v);
  return handleText(handle);
}

RsrcRcp* ManagedRelationshipRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                          std::uint32_t variety) {
  return new ManagedRelationshipRcp(handle, this, name, variety);
}

ManagedRelationshipRcp::ManagedRelationshipRcp(const qn_resource_handle* handle, RsrcRccp* rccp,
                                               std::string name, std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {}

bool ManagedRelationshipRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  if (id != 1) return false;
  qn::MutexLock lk(valueMu_);
  text(value, pItsConfigValid);
  return true;
}

// ---- managed resource ----
ManagedResourceRccp::ManagedResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(&managedResourceClassDef, kObjManagedResource, rmcp, core, true) {}

std::string ManagedResourceRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                         std::uint32_t count) {
  const rm_attribute_value* v = findValue(values, count, kMRManagedResource);
  if (v == nullptr || v->rm_data_type != QN_RSRC_HANDLE_PTR || v->rm_value.rh == nullptr) return {};
  return handleText(v->rm_value.rh);
}

RsrcRcp* ManagedResourceRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                      std::uint32_t variety) {
  return new ManagedResourceRcp(handle, this, name, variety);
}

ManagedResourceRcp::ManagedResourceRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name,
                                       std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {
  enterGlobalList();
}

ManagedResourceRcp::~ManagedResourceRcp() { leaveGlobalList(); }

bool ManagedResourceRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case 1:
      value->rm_value.sd = itsAutoDetails.makeSd();
      return true;
    case 2:
      text(value, pItsConfigValid);
      return true;
    default:
      return false;
  }
}

// ---- resource group and parallel resource ----
ResourceGroupRccp::ResourceGroupRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : ResourceGroupRccp(&resourceGroupClassDef, kObjResourceGroup, rmcp, core) {}

ResourceGroupRccp::ResourceGroupRccp(const moxa_rmf::RMClassDef* def, std::uint32_t objectType,
                                     moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : RsrcRccp(def, objectType, rmcp, core, true) {
  const unsigned char zero[16] = {};
  qn_binary_t* bin = RMMakeBinary(zero, sizeof zero);
  defaultMoveStatus = RMMakeSdImm(2, QN_UINT32, 0u, QN_BINARY_PTR, bin);
  free(bin);
}

ResourceGroupRccp::~ResourceGroupRccp() { free(defaultMoveStatus); }

std::string ResourceGroupRccp::rcpName(const qn_resource_handle*, const rm_attribute_value* values,
                                       std::uint32_t count) {
  return textOf(findValue(values, count, kRGName));
}

RsrcRcp* ResourceGroupRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                    std::uint32_t variety) {
  return new ResourceGroupRcp(handle, this, name, variety);
}

ResourceGroupRcp::ResourceGroupRcp(const qn_resource_handle* handle, ResourceGroupRccp* rccp,
                                   std::string name, std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {
  qn_value_t src{};
  src.sd = const_cast<qn_structured_data*>(rccp->getDefaultMoveStatus());
  qn_value_t dst{};
  {
    qn::MutexLock lk(valueMu_);
    if (src.sd != nullptr && RMDupValue(QN_SD_PTR, &src, &dst) == 0) itspMoveStatus = dst.sd;
  }
  // Listed only once whole: a parallel resource adds nothing to it.
  enterGlobalList();
}

ResourceGroupRcp::~ResourceGroupRcp() {
  // Out of the list before the move status goes.
  leaveGlobalList();
  qn::MutexLock lk(valueMu_);
  free(itspMoveStatus);
  itspMoveStatus = nullptr;
}

std::uint32_t ResourceGroupRcp::getMyObjectId() const { return getRsrcRccp()->getObjectType(); }

bool ResourceGroupRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case 1:
      value->rm_value.u32 = itsOpState;
      return true;
    case 2:
      text(value, pItsTopGroup);
      return true;
    case 3:
      value->rm_value.sd = itsAutoDetails.makeSd();
      return true;
    case 4: {
      qn_value_t src{};
      src.sd = itspMoveStatus;
      return itspMoveStatus != nullptr && RMDupValue(QN_SD_PTR, &src, &value->rm_value) == 0;
    }
    case 5:
      text(value, pItsConfigValid);
      return true;
    case 6:
      value->rm_value.u32 = itsLockState;
      return true;
    default:
      return false;
  }
}

ParallelResourceRccp::ParallelResourceRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core)
    : ResourceGroupRccp(&parallelResourceClassDef, kObjParallelResource, rmcp, core) {}

RsrcRcp* ParallelResourceRccp::makeRcp(const qn_resource_handle* handle, const std::string& name,
                                       std::uint32_t variety) {
  return new ParallelResourceRcp(handle, this, name, variety);
}

RsrcRccp* makeClassRccp(const char* className, moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core) {
  switch (objectTypeByName(className)) {
    case kObjZENORControl:
      return new ZENORControlRccp(rmcp, core);
    case kObjResourceGroup:
      return new ResourceGroupRccp(rmcp, core);
    case kObjManagedResource:
      return new ManagedResourceRccp(rmcp, core);
    case kObjManagedRelationship:
      return new ManagedRelationshipRccp(rmcp, core);
    case kObjEquivalency:
      return new EquivalencyRccp(rmcp, core);
    case kObjParallelResource:
      return new ParallelResourceRccp(rmcp, core);
    default:
      return nullptr;
  }
}

}  // namespace morvane_rsrc
