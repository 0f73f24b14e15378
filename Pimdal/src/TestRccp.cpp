/*
 * Represents the Test class: it checks attribute values and turns a resource's stored values into
 * a TestRcp. The constructor has the framework create the objects of the resources that exist, and
 * createRCP builds each one. checkTestAttribute serves both definition, through
 * validateDefineParms, and later changes, through TestRcp::validateSetResourceParms. It reports a
 * bad value by throwing, and both callers turn the exception into an error object.
 */
#include "pimdal/TestRccp.h"

#include <moxa_base/CException.h>

#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"
#include "pimdal/TestClassDef.h"
#include "pimdal/TestRcp.h"

namespace pimdal {

namespace {
constexpr std::uint32_t kTimeLimit = 600;  // seconds, exclusive
}  // namespace

// Returns quietly for a good value and also for an id it has no rule for. It reads the 32-bit
// field without looking at the data type, so callers first skip values of type QN_UNKNOWN.
void checkTestAttribute(const rm_attribute_value& value, bool atDefinition) {
  static constexpr char kFn[] = "checkTestAttribute";
  // Compared as unsigned 32-bit numbers: a negative value fails every check.
  const std::uint32_t v = value.rm_value.u32;
  switch (value.rm_attribute_id) {
    case kAttrResourceType:
      // Tested only when a resource is defined; 0, 1 and 2 pass.
      if (atDefinition && v > 2) TYDException(kFn, __LINE__, __FILE__, kErrIdInvalidValue, kMsgResourceType);
      break;
    case kAttrForceOpState:
      if (v > TARN_OPSTATE_INELIGIBLE || v == TARN_OPSTATE_MIXED)
        TYDException(kFn, __LINE__, __FILE__, kErrIdInvalidValue, kMsgForceOpState);
      break;
    case kAttrWriteToSyslog:
    case kAttrMoveFail:
      if (v > 1) TYDException(kFn, __LINE__, __FILE__, kErrIdInvalidValue, kMsgZeroOrOne);
      break;
    case kAttrTimeToStart:
    case kAttrTimeToStop:
    case kAttrMoveTime:
      // The limit itself is refused: 599 passes and 600 fails. A value of -1 reads as 4294967295
      // and fails too.
      if (v >= kTimeLimit) TYDException(kFn, __LINE__, __FILE__, kErrIdInvalidValue, kMsgTimeRange);
      break;
    default:
      break;
  }
}

// The aggregate flag is added whatever the caller passes. services_ is set before the body runs,
// because each TestRcp made there copies it through services().
TestRccp::TestRccp(const moxa_rmf::RMClassDef* classDef, moxa_rmf2v::RMRmcp* rmcp, std::uint32_t flags,
                   PimdalServices services)
    : RMAgRccp(classDef, rmcp, flags | moxa_rmf2v::RM_RCCP_AGGREGATE), services_(services) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRccpCtorIn);
  // This belongs in the body of this constructor: while a base constructor runs, virtual calls do
  // not yet reach the overrides of TestRccp.
  createRCPs();
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRccpCtorOut);
}

TestRccp::~TestRccp() {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRccpDtorIn);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRccpDtorOut);
}

// Gathers the values by attribute id, in any order, and builds the resource object from them.
// Attributes that are absent keep zero or null, and if an id appears twice the later usable value
// wins.
moxa_rmf2v::RMRcp* TestRccp::createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                                       std::uint32_t count) {
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, kTpCreateRcpIn, count);
  std::uint32_t resourceType = 0, timeToStart = 0, timeToStop = 0, writeToSyslog = 0, moveTime = 0,
                moveFail = 0, variety = 0;
  // The handle argument is only the starting value; a ResourceHandle attribute among the values
  // replaces it. With neither, the handle stays zeroed.
  qn_resource_handle own = handle != nullptr ? *handle : qn_resource_handle{};
  qn_resource_handle aggregate{};
  std::uint64_t nodeId = 0;
  const char* name = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    // A value of another type counts as 0, so the union is never read as a number when it holds a
    // pointer.
    const std::uint32_t x = v.rm_data_type == QN_UINT32 ? v.rm_value.u32 : 0;
    switch (v.rm_attribute_id) {
      case kAttrResourceHandle:
        if (v.rm_data_type == QN_RSRC_HANDLE_PTR && v.rm_value.rh != nullptr) own = *v.rm_value.rh;
        break;
      case kAttrName:
        if (v.rm_data_type == QN_CHAR_PTR) name = v.rm_value.str;
        break;
      case kAttrVariety:
        variety = x;
        break;
      case kAttrNodeIDs:
        // Only the first node of the list is used; a null or empty list gives 0.
        nodeId = v.rm_data_type == QN_UINT64_ARRAY && v.rm_value.array != nullptr &&
                         v.rm_value.array->element_count > 0
                     ? v.rm_value.array->elements[0].u64
                     : 0;
        break;
      case kAttrResourceType:
        resourceType = x;
        break;
      case kAttrAggregateResource:
        if (v.rm_data_type == QN_RSRC_HANDLE_PTR && v.rm_value.rh != nullptr) aggregate = *v.rm_value.rh;
        break;
      case kAttrTimeToStart:
        timeToStart = x;
        break;
      case kAttrTimeToStop:
        timeToStop = x;
        break;
      case kAttrWriteToSyslog:
        writeToSyslog = x;
        break;
      case kAttrMoveTime:
        moveTime = x;
        break;
      case kAttrMoveFail:
        moveFail = x;
        break;
      default:
        break;  // the forced states of a definition take no effect
    }
  }
  // A resource whose handle is not fixed to a node has no node of its own, so a NodeIDs value is
  // dropped.
  if (cu_rsrc_is_fixed_1(&own) == 0) nodeId = 0;
  auto* rcp = new TestRcp(&own, this, &aggregate, nodeId, resourceType, timeToStart, timeToStop,
                          writeToSyslog, moveTime, moveFail, name, variety);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCreateRcpOut);
  return rcp;
}

// Leaves *error null when every value passes. One error is returned for the whole definition,
// unlike TestRcp::validateSetResourceParms, which fills one slot for each value.
void TestRccp::validateDefineParms(const rm_attribute_value* values, std::uint32_t count,
                                   const qn_structured_data*, cu_error_t** error) {
  *error = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (values[i].rm_data_type == QN_UNKNOWN) continue;
    try {
      checkTestAttribute(values[i], true);
    } catch (const moxa_base::CErrorException& e) {
      // The walk goes on: the last failure is the one answered.
      cu_rel_error_1(*error);
      *error = e.dupError();
    }
  }
}

// No configuration is read again, so the request is answered at once with no error.
void TestRccp::refreshConfig(moxa_rmf2v::RMSimpleResponse* response) { response->complete(nullptr); }

// Accepts every change of a class attribute; a null slot means that the value has no error.
void TestRccp::validateSetClassParms(const rm_attribute_value*, cu_error_t** errors, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) errors[i] = nullptr;
}

void TestRccp::startMonitoring(rm_attribute_id_t, std::uint32_t) {}
void TestRccp::stopMonitoring(rm_attribute_id_t) {}

void TestRccp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                        moxa_rmf2v::RMAttributeValueResponse* response) {
  traceEntry("TestRccp::reportDynAttributeValues");
  RMAgRccp::reportDynAttributeValues(ids, count, response);
  traceExit("TestRccp::reportDynAttributeValues");
}

// The services are taken from the control point at this moment, so they have to be set there
// before the class is made. When this returns, createRCPs has already run.
TestRccp* initTest(PimdalRmcp* rmcp) { return new TestRccp(&TestClassDef, rmcp, 0, rmcp->getServices()); }

}  // namespace pimdal
