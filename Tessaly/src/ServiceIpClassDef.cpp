/*
 * Describes the resource class to the resource manager as constant tables: persistent and dynamic
 * attributes, one class action, and the bitmaps that say how the persistent resource attributes
 * may be used. The tables hang together by address and count under one class definition. Two class
 * attributes have array defaults that cannot be written as constants, so their rows point at
 * variables which initServiceIpStaticData fills on the heap. It has to run before those defaults
 * are read.
 */
#include "tessaly/ServiceIpClassDef.h"

#include <cstdlib>
#include <mutex>

#include <qn/attr_names.h>

#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace service_ip_classdef_detail {

// A macro because a braced list cannot be shared as a constant between the aggregate rows; it is
// undefined again after the last table.
#define TYD_IP_VARIETY \
  { 2, 0, 0, 0, 0, 0, 0, 0 }

// The rows keep pointers to these defaults, so they need static storage.
const std::uint32_t kDefClassVariety = 1;
const std::uint32_t kDefControlTimeout = 2;
const std::uint32_t kDefControlRetryCount = 1;
const std::uint32_t kDefResourceType = 1;
const std::uint32_t kDefProtectionMode = 1;
const std::uint32_t kDefNetPrefix = 0;

// Filled by initServiceIpStaticData; the rows hold their addresses.
qn_array_t* gStartSequenceDefault = nullptr;
qn_array_t* gSupportingClassesDefault = nullptr;

// Bit i stands for persistent resource attribute i (least significant bit
// first). Name, IPAddress.
const std::uint8_t ServiceIpReqdAttrList[2] = {0x42, 0x00};
// ResourceHandle, AggregateResource.
const std::uint8_t ServiceIpInvAttrList[2] = {0x21, 0x00};
// All ten reach the resource control point.
const std::uint8_t ServiceIpReqdRcpAttrList[2] = {0xff, 0x03};

// The order and types here must agree with the two elements that initServiceIpStaticData fills in
// for the default value.
const moxa_rmf::RMSdElementDef supportingElements[] = {{"ClassName", QN_CHAR_PTR},
                                                       {"Relationship", QN_UINT32}};
const moxa_rmf::RMSdDef supportingSd = {2, supportingElements};

// For the two array attributes the default is the address of a pointer variable, not of an array,
// so the row stays valid when the variable is filled later.
const moxa_rmf::RMPersAttrDefs persClassAttrs[kServiceIpPersClassAttrCount] = {
    {"Variety", QN_UINT32, nullptr, &kDefClassVariety, 0, 0x20, TYD_IP_VARIETY},
    {"ClassStartSequence", QN_CHAR_PTR_ARRAY, nullptr, &gStartSequenceDefault, 1, 0x20, TYD_IP_VARIETY},
    {"SupportingClasses", QN_SD_PTR_ARRAY, &supportingSd, &gSupportingClassesDefault, 1, 0x20,
     TYD_IP_VARIETY},
    {"ControlTimeout", QN_UINT32, nullptr, &kDefControlTimeout, 1, 0x20, TYD_IP_VARIETY},
    {"ControlRetryCount", QN_UINT32, nullptr, &kDefControlRetryCount, 1, 0x20, TYD_IP_VARIETY},
};

// The position of a row is its attribute number: the bitmaps above and the kIpAttr indexes of the
// checks depend on it. Name is row 1 and IPAddress row 6, hence 0x42 (bits 1 and 6). Moving or
// inserting a row means changing both.
const moxa_rmf::RMPersAttrDefs persResAttrs[kServiceIpPersResAttrCount] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, TYD_IP_VARIETY},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x7, TYD_IP_VARIETY},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x2a, TYD_IP_VARIETY},
    {"NodeIDs", QN_UINT64_ARRAY, nullptr, nullptr, 0, 0xb, TYD_IP_VARIETY},
    {"ResourceType", QN_UINT32, nullptr, &kDefResourceType, 1, 0x2b, TYD_IP_VARIETY},
    {"AggregateResource", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x33, TYD_IP_VARIETY},
    {"IPAddress", QN_CHAR_PTR, nullptr, nullptr, 0, 0x7, TYD_IP_VARIETY},
    {"NetMask", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_IP_VARIETY},
    {"ProtectionMode", QN_UINT32, nullptr, &kDefProtectionMode, 0, 0xb, TYD_IP_VARIETY},
    {"NetPrefix", QN_UINT32, nullptr, &kDefNetPrefix, 0, 0xb, TYD_IP_VARIETY},
};

const moxa_rmf::RMDynAttrDefs dynClassAttrs[kServiceIpDynClassAttrCount] = {
    {"ResourceDefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, TYD_IP_VARIETY},
    {"ResourceUndefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, TYD_IP_VARIETY},
    {"ConfigChanged", QN_NONE, nullptr, TARN_QUANTUM, 0x1, TYD_IP_VARIETY},
};

const moxa_rmf::RMDynAttrDefs dynResAttrs[kServiceIpDynResAttrCount] = {
    {qn::attr::kOpState, QN_UINT32, nullptr, TARN_STATE, 0x1, TYD_IP_VARIETY},
    {"ConfigChanged", QN_UINT32, nullptr, TARN_STATE, 0x1, TYD_IP_VARIETY},
    {"ChangedAttributes", QN_CHAR_PTR_ARRAY, nullptr, TARN_STATE, 0x1, TYD_IP_VARIETY},
};

// The first field's name is spelt as the clients of this class send it.
const moxa_rmf::RMSdElementDef coordinationInElements[] = {
    {"Opeation", QN_UINT32}, {"DomainName", QN_CHAR_PTR}, {"NodeName", QN_CHAR_PTR}, {"NodeId", QN_UINT64}};
const moxa_rmf::RMSdDef coordinationIn = {4, coordinationInElements};
const moxa_rmf::RMSdElementDef coordinationOutElements[] = {{"Status", QN_UINT32}};
const moxa_rmf::RMSdDef coordinationOut = {1, coordinationOutElements};

const moxa_rmf::RMActionDefs classActions[kServiceIpClassActionCount] = {
    {"configCoordinationAll", &coordinationIn, &coordinationOut, 0x1, TYD_IP_VARIETY,
     moxa_rmf::RM_ACTION_READS_ONLY},
};

#undef TYD_IP_VARIETY

// Returns a zero-filled array with room for count values, or null when memory runs out; the caller
// fills the elements.
qn_array_t* newArray(std::uint32_t count) {
  auto* a = static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + count * sizeof(qn_value_t)));
  if (a != nullptr) a->element_count = count;
  return a;
}

}  // namespace service_ip_classdef_detail

namespace sicd = service_ip_classdef_detail;

// The count constants also size the tables, so a surplus row does not compile, while a missing one
// leaves a zero-filled row at the end.
const moxa_rmf::RMClassDef ServiceIPClassDef = {
    kServiceIPClassName,
    0x3d,
    sicd::ServiceIpInvAttrList,
    sicd::ServiceIpReqdAttrList,
    sicd::ServiceIpReqdRcpAttrList,
    sicd::persClassAttrs,
    kServiceIpPersClassAttrCount,
    sicd::persResAttrs,
    kServiceIpPersResAttrCount,
    sicd::dynClassAttrs,
    kServiceIpDynClassAttrCount,
    sicd::dynResAttrs,
    kServiceIpDynResAttrCount,
    sicd::classActions,
    kServiceIpClassActionCount,
    nullptr,
    0,
};

// Repeated or concurrent calls do the work once. A failed allocation also counts as done: both
// defaults then stay null and later calls do not try again.
void initServiceIpStaticData() {
  static std::once_flag once;
  // The values live as long as the program: the class definition is static.
  std::call_once(once, [] {
    qn_array_t* sequence = sicd::newArray(1);
    auto* sd = static_cast<qn_structured_data*>(
        std::calloc(1, sizeof(qn_structured_data) + 2 * sizeof(qn_sd_element_t)));
    qn_array_t* supporting = sicd::newArray(1);
    // free accepts null, so whichever allocations succeeded are released together.
    if (sequence == nullptr || sd == nullptr || supporting == nullptr) {
      std::free(sequence);
      std::free(sd);
      std::free(supporting);
      return;
    }
    // The class name is a shared constant, not a copy, so nobody may write to it or free it
    // through these arrays.
    sequence->elements[0].str = const_cast<char*>(kNetworkInterfaceClassName);
    sd->element_count = 2;
    sd->elements[0].data_type = QN_CHAR_PTR;
    sd->elements[0].value.str = const_cast<char*>(kNetworkInterfaceClassName);
    sd->elements[1].data_type = QN_UINT32;
    sd->elements[1].value.u32 = 1;
    supporting->elements[0].sd = sd;
    // Published last, when both values are complete.
    sicd::gStartSequenceDefault = sequence;
    sicd::gSupportingClassesDefault = supporting;
  });
}

}  // namespace tessaly
