// The constant tables of event publishing: value names of every state the
// event texts print, the five event categories with their class texts, the
// 39 event reasons and the slot tables of the event text.
//
// A value missing from its table prints as the table's first name
// (PubData::getStatus). Thread safety: constant data.
#pragma once

#include <cstdint>

#include "ixo_state.h"

// The controllable and common state tables are the encoder library's own
// (ixo_state.h).
#define PUB_TABLE(name, rows)                \
  inline constexpr int name##_SIZE = (rows); \
  extern const ixo_state_status_t name[rows]

PUB_TABLE(RESOURCE_TYPE, 8);
PUB_TABLE(EVENT_SEVERITY, 6);
PUB_TABLE(IXO_STATE_OBSERVED, 14);
PUB_TABLE(IXO_STATE_DESIRED, 5);
PUB_TABLE(IXO_STATE_COMPOUND, 8);
PUB_TABLE(IXO_STATE_BINDING, 9);
PUB_TABLE(IXO_STATE_AUTOMATION, 10);
PUB_TABLE(IXO_STATE_HEALTH, 7);
PUB_TABLE(IXO_STATE_FLAG_EXCLUDED, 2);
PUB_TABLE(IXO_STATE_SESSION, 2);
PUB_TABLE(IXO_STATE_QUORUM, 3);
PUB_TABLE(IXO_CLUSTER_AUTOMATION_MODE, 2);
PUB_TABLE(IXO_STATE_REQUEST_ACTION, 4);
// Category code (column 4) and the event class text that begins the event
// text, indexed by the AX_*_EVENT constants below.
PUB_TABLE(EVENT_CATEGORY, 5);
#undef PUB_TABLE

// Row indexes of RESOURCE_TYPE (not values: row 6 holds 32).
enum : int {
  RESOURCE_TYPE_NOT_APPLICABLE = 0,
  RESOURCE_TYPE_FIXED = 1,
  RESOURCE_TYPE_FLOATING = 2,
  RESOURCE_TYPE_CONCURRENT = 3,
  RESOURCE_TYPE_GROUP = 4,
  RESOURCE_TYPE_EQUIVALENCY = 5,
  RESOURCE_TYPE_SYSTEM = 6,
  RESOURCE_TYPE_CLUSTER = 7,
};

enum : int {
  SEVERITY_UNKNOWN = 10,
  SEVERITY_HARMLESS = 20,
  SEVERITY_WARNING = 30,
  SEVERITY_MINOR = 40,
  SEVERITY_CRITICAL = 50,
  SEVERITY_FATAL = 60,
};

// Event category indexes; AX_CONFIG_EVENT and AX_ANY_EVENT name no row and
// appear only as reason types.
enum : int {
  AX_DOMAIN_STATUS_EVENT = 0,
  AX_RESOURCE_STATUS_EVENT = 1,
  AX_RESOURCE_CONFIG_EVENT = 2,
  AX_RELATIONSHIP_CONFIG_EVENT = 3,
  AX_REQUEST_CONFIG_EVENT = 4,
  AX_CONFIG_EVENT = 5,
  AX_ANY_EVENT = 6,
};

// The tests of the event filter that decide whether a reason applies.
enum : int {
  FUNC_NO_CHECK = 0,
  FUNC_CHECK_STATUS_CHANGED = 1,
  FUNC_CHECK_STARTED_FINISHED = 2,
  FUNC_CHECK_PROBLEM = 3,
  FUNC_CHECK_WARNING = 4,
  FUNC_CHECK_OK = 5,
  FUNC_CHECK_CONFIG_CHANGED = 6,
  FUNC_CHECK_DEFAULTS = 7,
};

struct EventReason {
  std::int32_t reasonNum;
  const char* reasonStr;
  std::int32_t msgId;
  std::int32_t eventSeverity;
  std::int32_t eventType;
  std::int32_t checkFunction;
  std::int32_t param1, param2, param3, param4, param5;
};

inline constexpr int EVENT_REASON_TABLE_SIZE = 39;
extern const EventReason EVENT_REASON_TABLE[EVENT_REASON_TABLE_SIZE];
// Rows of the automation manager's own events, the first row the filter
// tests, and the reason added to them when automation is off.
enum : int {
  AX_STARTED_AUTOMATION_MANAGER = 0,
  AX_STOPPED_AUTOMATION_MANAGER = 1,
  AX_START_REASON_CHECK = 2,
  AX_AUTOMATION_DISABLED = 4,
};

// One slot of the event text: the column, the slot text before its value
// (or null), and the value-name table, or without a table the value kind
// in attrTableSize: 0 integer, 1 text, 2 text that may be quoted.
struct EventAttr {
  std::int32_t attrIndex;
  const char* attrStr;
  const ixo_state_status_t* attrTable;
  std::int32_t attrTableSize;
};

enum : int {
  ATTR_KIND_INT = 0,
  ATTR_KIND_TEXT = 1,
  ATTR_KIND_QUOTED = 2,
};

enum : int {
  ATTR_DOMAIN_NAME = 3,
  ATTR_EVENT_CATEGORY = 4,
  ATTR_EVENT_REASON = 5,
  ATTR_RESOURCE_NAME = 8,
};

inline constexpr int EVENT_BASE_ATTR_TABLE_SIZE = 7;
extern const EventAttr EVENT_BASE_ATTR_TABLE[EVENT_BASE_ATTR_TABLE_SIZE];
inline constexpr int EVENT_RESOURCE_STATUS_ATTR_TABLE_SIZE = 12;
extern const EventAttr EVENT_RESOURCE_STATUS_ATTR_TABLE[EVENT_RESOURCE_STATUS_ATTR_TABLE_SIZE];
inline constexpr int EVENT_RELATIONSHIP_CONFIG_ATTR_TABLE_SIZE = 3;
extern const EventAttr EVENT_RELATIONSHIP_CONFIG_ATTR_TABLE[EVENT_RELATIONSHIP_CONFIG_ATTR_TABLE_SIZE];
inline constexpr int EVENT_DOMAIN_STATUS_ATTR_TABLE_SIZE = 4;
extern const EventAttr EVENT_DOMAIN_STATUS_ATTR_TABLE[EVENT_DOMAIN_STATUS_ATTR_TABLE_SIZE];
inline constexpr int EVENT_REQUEST_CONFIG_ATTR_TABLE_SIZE = 8;
extern const EventAttr EVENT_REQUEST_CONFIG_ATTR_TABLE[EVENT_REQUEST_CONFIG_ATTR_TABLE_SIZE];

// The slot table that follows the base table for a category code (21, 12,
// 23, 13), with its size; null and 0 for any other code (22 included).
const EventAttr* eventCategoryAttrTable(int categoryCode, int* size);
