#include "tessaly/ServiceIpRcp.h"

#include <cstring>
#include <exception>
#include <vector>

#include <cu_handle.h>
#include <moxa_rmf/RMErrors.h>

#include "ServiceIpParts.h"
#include "tessaly/IpAlias.h"
#include "tessaly/ServiceIpChecks.h"
#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/ServiceIpOnline.h"
#include "tessaly/ServiceIpRccp.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace service_ip_rcp_detail {

enum : rm_attribute_id_t { kIpDynOpState = 0, kIpDynConfigChanged = 1, kIpDynChangedAttributes = 2 };

std::string cutAddrText(const char* text) {
  return text == nullptr ? std::string() : std::string(text, ::strnlen(text, kAddrTextMax));
}

void logIp(int tmpl, const std::string& detail, int event) {
  log_error(tmpl, __FILE__, __LINE__, kLogVersion, event, detail.c_str(), static_cast<int>(detail.size()),
            nullptr);
}

// The IPv4 mask of `prefix` as a value of family IPv4.
ifs_sa_4or6 ipv4MaskOf(std::uint32_t prefix) {
  ifs_sa_4or6 m = zeroIfsSa();
  (void)Gbl_getIPv4NetMask(static_cast<int>(prefix), &m.ifs_sin.sin_addr);
  m.ifs_family = kFamilyIPv4;
  return m;
}

// The IPv6 mask of `prefix` as a value of family IPv6.
ifs_sa_4or6 ipv6MaskOf(std::uint32_t prefix) {
  ifs_sa_4or6 m = zeroIfsSa();
  (void)Gbl_getIPv6NetMask(nullptr, static_cast<int>(prefix), &m.ifs_sin6.sin6_addr);
  m.ifs_family = kFamilyIPv6;
  return m;
}

// What a committed change asks of the interfaces.
struct Replumb {
  bool needed = false;
  bool addressChanged = false;
  std::string oldText;
  ifs_sa_4or6 oldNum = zeroIfsSa();
  std::uint32_t oldPrefix = 0;
};

// Moves the plumbed address of `now` (found by the old address when it
// changed) to its current values, on the same interface name.
void replumbServiceIp(const Replumb& r, const ServiceIpAddress& now) {
  IfsList list = readServiceIpList("ServiceIPRcp::chgResourceCommitted");
  const bool byOld = r.addressChanged && !r.oldText.empty();
  const ifs_sa_4or6& want = byOld ? r.oldNum : now.ipAddrNum;
  const ifs_info* found = nullptr;
  for (std::uint32_t i = 0; i < list->ifs_count && found == nullptr; ++i)
    if (cmpifs_sa_4or6(&list->ifs_entries[i].ifs_addr, &want) == 1) found = &list->ifs_entries[i];
  if (found == nullptr) return;  // not plumbed here: the next online uses the new values
  const std::string name = found->ifs_name;
  if (r.addressChanged) {
    if (r.oldNum.ifs_family == kFamilyIPv6)
      ha_ip_alias::del6(name.c_str(), &r.oldNum, r.oldPrefix);
    else
      ha_ip_alias::del4(name.c_str(), r.oldText.c_str());
  }
  if (now.ipAddrNum.ifs_family == kFamilyIPv6) {
    ha_ip_alias::add6(name.c_str(), &now.ipAddrNum, now.netPrefix);
  } else {
    // A prefix-only resource has no mask text: its mask value is the one.
    const std::string mask = now.netMask.empty() ? ifs_sa_4or6_toString(&now.netMaskNum) : now.netMask;
    ha_ip_alias::add4(name.c_str(), now.ipAddr.c_str(), mask.c_str(), "");
  }
}

}  // namespace service_ip_rcp_detail

namespace sirp = service_ip_rcp_detail;

ServiceIpRcp::ServiceIpRcp(const qn_resource_handle* handle, ServiceIpRccp* rccp, const ServiceIpRcpValues& v)
    : RMAgRcp(handle, rccp, v.nodeId, &v.aggregate, v.resourceType, 0, v.variety), rccp_(rccp) {
  {
    moxa_rmf2v::RMRcpLock lk(this);
    pItsNetMask = sirp::cutAddrText(v.netMask);
    if (isLocal()) {
      pItsName = v.name;
      address_ = makeServiceIpAddress(v.ipAddress, v.netMask, v.netPrefix);
    }
  }
  setProtectionMode(v.protectionMode);
}

ServiceIpRcp::~ServiceIpRcp() = default;

std::string ServiceIpRcp::getName() {
  moxa_rmf2v::RMRcpLock lk(this);
  return pItsName;
}

std::string ServiceIpRcp::getNetMask() {
  moxa_rmf2v::RMRcpLock lk(this);
  return pItsNetMask;
}

ServiceIpAddress ServiceIpRcp::getAddress() {
  moxa_rmf2v::RMRcpLock lk(this);
  return address_;
}

void ServiceIpRcp::validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                            std::uint32_t count) {
  const bool newer = rccp_->versionAvailable(3, 1, 0, 1) != 0;
  // The stored address and prefix: a new mask or prefix is judged with the
  // address it will go with (read from the class's rows, as every node
  // keeps them).
  std::string address;
  std::uint32_t prefix = 0;
  qn_data_type_t type = QN_UNKNOWN;
  qn_value_t value{};
  if (rccp_->getAttributeValue(getResourceHandle(), kIpAttrIPAddress, &type, &value)) {
    if (type == QN_CHAR_PTR && value.str != nullptr) address = value.str;
    RMFreeValue(type, &value);
  }
  type = QN_UNKNOWN;
  value = qn_value_t{};
  if (rccp_->getAttributeValue(getResourceHandle(), kIpAttrNetPrefix, &type, &value)) {
    if (type == QN_UINT32) prefix = value.u32;
    RMFreeValue(type, &value);
  }
  checkServiceIpChange(values, errors, count, newer, getNetMask().c_str(), address.c_str(), prefix);
  // The mask and prefix combination is answered in the slot of NetMask,
  // but only the slots of given values are answered: a change without a
  // NetMask would pass. Its refusal goes to the value that caused it.
  if (count <= kIpAttrNetMask || errors[kIpAttrNetMask] == nullptr ||
      values[kIpAttrNetMask].rm_data_type != QN_UNKNOWN)
    return;
  for (rm_attribute_id_t id : {kIpAttrNetPrefix, kIpAttrIPAddress}) {
    if (id >= count || values[id].rm_data_type == QN_UNKNOWN) continue;
    cu_rel_error_1(errors[id]);
    errors[id] = errors[kIpAttrNetMask];
    errors[kIpAttrNetMask] = nullptr;
    return;
  }
}

void ServiceIpRcp::startMonitoring(rm_attribute_id_t id, std::uint32_t) {
  if (id == sirp::kIpDynOpState) {
    if (!isLocal()) {
      // Another node's resource is watched there.
      if (cu_rsrc_is_fixed_1(getResourceHandle()) != 0) setOpState(TARN_OPSTATE_FAILED_OFFLINE);
    } else {
      bool count = false;
      try {
        IfsList list = readServiceIpList("ServiceIPRcp::startMonitoring");
        updateOpState(list.get());
        count = true;
      } catch (const std::exception&) {
        // Not counted: the state stays as it was until a refresh.
      }
      if (count) {
        bool first = false;
        {
          moxa_rmf2v::RMRcpLock lk(this);
          first = !monitored_;
          monitored_ = true;
        }
        if (first) rccp_->startMonitoringNetIf();
      }
    }
  }
  startMonitoringComplete(id, nullptr);
}

void ServiceIpRcp::stopMonitoring(rm_attribute_id_t id) {
  if (id == sirp::kIpDynOpState && isLocal()) {
    bool was = false;
    {
      moxa_rmf2v::RMRcpLock lk(this);
      was = monitored_;
      monitored_ = false;
    }
    if (was) rccp_->stopMonitoringNetIf();
  }
  stopMonitoringComplete(id, nullptr);
}

void ServiceIpRcp::updateOpState(const ifs_info_array* list) {
  const ServiceIpAddress address = getAddress();
  std::uint32_t state;
  try {
    state = serviceIpOpState(list, address, true);
  } catch (const std::exception&) {
    // A down entry that could not be stripped: the state is still known,
    // and the failure goes on to the watch, which keeps its previous list
    // so that the next check strips again.
    setOpState(static_cast<tarn_opstate_t>(serviceIpOpState(list, address, false)));
    throw;
  }
  setOpState(static_cast<tarn_opstate_t>(state));
}

void ServiceIpRcp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                            moxa_rmf2v::RMAttributeValueResponse* response) {
  std::vector<rm_attribute_value> out;
  bool taken[kServiceIpDynResAttrCount] = {};
  {
    moxa_rmf2v::RMRcpLock lk(this);
    for (std::uint32_t i = 0; i < count; ++i) {
      const rm_attribute_id_t id = ids[i];
      if (id >= kServiceIpDynResAttrCount || taken[id] || !testMonitoringFlag(id)) continue;
      rm_attribute_value v{};
      v.rm_attribute_id = id;
      if (id == sirp::kIpDynOpState) {
        v.rm_data_type = QN_UINT32;
        v.rm_value.u32 = static_cast<std::uint32_t>(getOpState());
      } else if (id == sirp::kIpDynConfigChanged) {
        v.rm_data_type = QN_UINT32;
        v.rm_value.u32 = itsConfigChangedState;
      } else {
        v.rm_data_type = QN_CHAR_PTR_ARRAY;
        v.rm_value.array = RMMakeArray(QN_CHAR_PTR_ARRAY, nullptr, 0);
      }
      taken[id] = true;
      out.push_back(v);
    }
  }
  if (!out.empty()) {
    const auto n = static_cast<std::uint32_t>(out.size());
    if (response != nullptr)
      response->addAttributeValues(out.data(), n);
    else
      notifyDynamicResourceAttrsModified(out.data(), n);
  }
  for (auto& v : out)
    if (v.rm_data_type == QN_CHAR_PTR_ARRAY) RMFreeValue(v.rm_data_type, &v.rm_value);
}

void ServiceIpRcp::chgResourceApplied(const rm_attribute_value* values, std::uint32_t count,
                                      const qn_structured_data*) {
  refuseServiceIpBaseAddress(serviceIpTextOf(findServiceIpValue(values, count, kIpAttrIPAddress)),
                             "ServiceIPRcp::chgResourceApplied");
}

void ServiceIpRcp::chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                                        const qn_structured_data*) {
  sirp::Replumb r;
  ServiceIpAddress now;
  const bool local = isLocal();
  {
    moxa_rmf2v::RMRcpLock lk(this);
    bool prefixGiven = false;
    std::uint32_t prefixSoFar = 0;
    r.oldPrefix = address_.netPrefix;
    for (std::uint32_t i = 0; i < count; ++i) {
      const rm_attribute_value& a = values[i];
      if (a.rm_data_type == QN_UNKNOWN) continue;
      const char* text = serviceIpTextOf(&a);
      switch (a.rm_attribute_id) {
        case kIpAttrName:
          pItsName = text != nullptr ? text : "";
          break;
        case kIpAttrIPAddress:
          if (!local || text == nullptr) break;
          if (!r.addressChanged) {
            r.oldText = address_.ipAddr;
            r.oldNum = address_.ipAddrNum;
          }
          {
            char buf[kAddrTextSize] = {};
            ifs_sa_4or6 num = zeroIfsSa();
            (void)setupIpAddress(text, buf, &num);
            address_.ipAddr = buf;
            address_.ipAddrNum = num;
          }
          r.addressChanged = r.needed = true;
          break;
        case kIpAttrNetMask:
          pItsNetMask = sirp::cutAddrText(text);
          if (!local) break;
          address_.netMask = pItsNetMask;
          address_.netMaskNum = makeServiceIpAddress(nullptr, pItsNetMask.c_str(), prefixSoFar).netMaskNum;
          r.needed = true;
          break;
        case kIpAttrProtectionMode:
          setProtectionMode(a.rm_value.u32);
          break;
        case kIpAttrNetPrefix:
          if (!local) break;
          prefixGiven = true;
          prefixSoFar = a.rm_value.u32;
          address_.netPrefix = a.rm_value.u32;
          address_.netMaskNum = sirp::ipv6MaskOf(a.rm_value.u32);
          r.needed = true;
          break;
        default:
          break;
      }
    }
    // An IPv4 address whose prefix moved takes the mask of that prefix
    // (before the add, so that the alias gets it); so does one left with
    // the IPv6 mask a NetPrefix value gave, which no IPv4 alias can take.
    const std::uint32_t kept = prefixGiven ? r.oldPrefix : 0;
    if (local && address_.ipAddrNum.ifs_family == kFamilyIPv4 &&
        (address_.netPrefix != kept || address_.netMaskNum.ifs_family != kFamilyIPv4))
      address_.netMaskNum = sirp::ipv4MaskOf(address_.netPrefix);
    now = address_;
  }
  if (!local || !r.needed) return;
  try {
    sirp::replumbServiceIp(r, now);
  } catch (const std::exception& e) {
    // The change is committed: the daemon stays, says so, and lets the
    // next check show the state the interfaces have.
    if (pTrace != nullptr)
      pTrace->recordString(kCatErrors, 1, kTpClassFirst, "ServiceIPRcp::chgResourceCommitted %s", e.what());
    sirp::logIp(kTmplIpOnlineFail, now.ipAddr, FC_LOG_EVENT_ERROR);
    rccp_->setForceOpStateUpdate(true);
  }
  rccp_->refreshMonitoring(true);
}

void ServiceIpRcp::doOnline(const qn_resource_handle* supporters, std::uint32_t supporterCount) {
  const ServiceIpAddress address = getAddress();
  std::string supporting;
  std::string detail;
  cu_error_t* err = nullptr;
  try {
    // One interface per operation: the first supporting one (its class
    // asked of Tarn: the interfaces are another manager's).
    for (std::uint32_t i = 0; i < supporterCount && supporting.empty(); ++i) {
      const std::string cls = rccp_->tarnLookups()->classNameOf(supporters[i]);
      if (cls == kNetworkInterfaceClassName) supporting = rccp_->querySupporterName(supporters[i]);
    }
    detail = bringServiceIpOnline(supporting, address);
    const bool added = !detail.empty() && detail[0] != ' ';
    if (added) rccp_->refreshMonitoring(false);
  } catch (const std::exception& e) {
    err = moxa_rmf::RMMapExceptionToError(e);
  }
  if (err == nullptr) {
    sirp::logIp(kTmplIpOnline, detail, FC_LOG_EVENT_INFO);
    opComplete(nullptr);
    return;
  }
  sirp::logIp(kTmplIpOnlineFail,
              address.ipAddr + " " + (supporting.empty() ? std::string("none") : supporting),
              FC_LOG_EVENT_ERROR);
  rccp_->setForceOpStateUpdate(true);
  opComplete(err);
  cu_rel_error_1(err);
}

void ServiceIpRcp::doOffline() {
  const ServiceIpAddress address = getAddress();
  cu_error_t* err = nullptr;
  try {
    const int removed = takeServiceIpOffline(address);
    for (int i = 0; i < removed; ++i) sirp::logIp(kTmplIpOffline, address.ipAddr, FC_LOG_EVENT_INFO);
    if (removed > 0) rccp_->refreshMonitoring(false);
  } catch (const std::exception& e) {
    err = moxa_rmf::RMMapExceptionToError(e);
  }
  if (err != nullptr) sirp::logIp(kTmplIpOfflineFail, address.ipAddr, FC_LOG_EVENT_ERROR);
  opComplete(err);
  cu_rel_error_1(err);
}

void ServiceIpRcp::doReset() {
  opComplete(nullptr);
  rccp_->refreshMonitoring(false);
}

}  // namespace tessaly
