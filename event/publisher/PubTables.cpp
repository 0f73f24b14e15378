/*
 * Constant tables that turn the numbers in event rows into names and describe which columns belong
 * to which kind of event. The state tables pair a number with its text. The attribute tables pair
 * a column with a label and, where the column holds a code, with the state table that names it.
 * eventCategoryAttrTable() picks the attribute table that goes with an event category, in addition
 * to the base table shared by the categories. All of it is read-only, so pointers into the tables
 * can be passed around freely.
 */
#include "publisher/PubTables.h"

// The numbers are not positions: 32 (System) sits at index 6. Look entries up by number.
// PubTarn::makeOrder() switches on these same values, and isEventForPublisher() tests for 32.
const ixo_state_status_t RESOURCE_TYPE[8] = {{0, "NotApplicable"}, {1, "Fixed"},   {2, "Floating"},
                                             {4, "Concurrent"},    {8, "Group"},   {16, "Equivalency"},
                                             {32, "System"},       {64, "Cluster"}};
// Numbers rise in steps of ten, so a severity must be searched for and cannot serve as an index.
const ixo_state_status_t EVENT_SEVERITY[6] = {{10, "UNKNOWN"}, {20, "HARMLESS"}, {30, "WARNING"},
                                              {40, "MINOR"},   {50, "CRITICAL"}, {60, "FATAL"}};
// Single-bit values with a gap: nothing is listed between 8 and 256, and 512 (Online) is at index
// 6.
const ixo_state_status_t IXO_STATE_OBSERVED[14] = {{0, "Null"},
                                                   {1, "Unknown"},
                                                   {2, "SystemGone"},
                                                   {4, "Offline"},
                                                   {8, "Failed"},
                                                   {256, "PendingOnline"},
                                                   {512, "Online"},
                                                   {1024, "Degraded"},
                                                   {2048, "StuckOnline"},
                                                   {4096, "PendingOffline"},
                                                   {8192, "WasOnline"},
                                                   {16384, "Ineligible"},
                                                   {32768, "InvalidReference"},
                                                   {65536, "NotApplicable"}};
// The numbering is separate from the observed states: Online is 1 here but 512 there, and Offline
// is 2 here but 4 there. Raw numbers of the two columns must not be compared.
const ixo_state_status_t IXO_STATE_DESIRED[5] = {
    {0, "Null"}, {1, "Online"}, {2, "Offline"}, {4, "ForceOffline"}, {8, "NoChange"}};
// PubTarn::makeOrder() writes 16 (InAutomation) as a literal for resource type 16, so that number
// has to stay in step with this table.
const ixo_state_status_t IXO_STATE_COMPOUND[8] = {
    {0, "Null"},          {1, "Problem"},   {2, "Denied"},       {4, "Inhibited"}, {8, "AwaitingAutomation"},
    {16, "InAutomation"}, {32, "Degraded"}, {64, "Satisfactory"}};
// The highest number is 128. Column 30 may also carry the bit 0x100, which has no name here and
// which PubTarn::makeOrder() masks out before it passes the value on.
const ixo_state_status_t IXO_STATE_BINDING[9] = {{0, "Null"},         {1, "Unbound"},    {2, "Bound"},
                                                 {4, "Unwanted"},     {8, "Unbindable"}, {16, "Sacrificed"},
                                                 {32, "Sacrificial"}, {64, "Waiting"},   {128, "Check"}};
const ixo_state_status_t IXO_STATE_AUTOMATION[10] = {
    {0, "Null"},  {1, "Unkown"},  {2, "SystemGone"}, {4, "Idle"},       {8, "Ordered"},
    {16, "Busy"}, {32, "Denied"}, {64, "Problem"},   {128, "Internal"}, {256, "Waiting"}};
// Steps of ten as in EVENT_SEVERITY, but with other meanings: 20 is Normal here and HARMLESS
// there, 60 is Fatal in both.
const ixo_state_status_t IXO_STATE_HEALTH[7] = {{0, "NotApplicable"}, {10, "Unknown"}, {20, "Normal"},
                                                {30, "Warning"},      {40, "Minor"},   {50, "Critical"},
                                                {60, "Fatal"}};
const ixo_state_status_t IXO_STATE_FLAG_EXCLUDED[2] = {{0, "NotExcluded"}, {1, "Excluded"}};
// Zero is the good case: a column left at 0 reads as InSession. The quorum table below works the
// same way with HasQuorum.
const ixo_state_status_t IXO_STATE_SESSION[2] = {{0, "InSession"}, {1, "OutOfSession"}};
// There is no entry for 2, and PendingQuorum has number 3 at index 2.
const ixo_state_status_t IXO_STATE_QUORUM[3] = {{0, "HasQuorum"}, {1, "NoQuorum"}, {3, "PendingQuorum"}};
const ixo_state_status_t IXO_CLUSTER_AUTOMATION_MODE[2] = {{0, "Manual"}, {1, "Auto"}};
// Zero has no entry, unlike in the state tables above, so a lookup has to cope with finding
// nothing.
const ixo_state_status_t IXO_STATE_REQUEST_ACTION[4] = {
    {1, "Lock"}, {2, "Move"}, {4, "Offline"}, {8, "Online"}};
// Used in two ways, so both order and numbers matter: PubProgramStream picks an entry by position,
// while the number is what column 4 of a row holds. The text carries more than a name: after the
// first semicolon it already contains the category and subcategory attributes.
const ixo_state_status_t EVENT_CATEGORY[5] = {
    {23, "Arvolen_Domain_Status_Change;ax_event_category=DomainEvent;ax_event_subcategory=StatusChanged"},
    {21, "Arvolen_Resource_Status_Change;ax_event_category=ResourceEvent;ax_event_subcategory=StatusChanged"},
    {22,
     "Arvolen_Resource_Configuration_Change;ax_event_category=ResourceEvent;ax_event_subcategory="
     "ConfigurationChanged"},
    {12,
     "Arvolen_Relationship_Configuration_Change;ax_event_category=RelationshipEvent;ax_event_subcategory="
     "ConfigurationChanged"},
    {13,
     "Arvolen_Request_Configuration_Change;ax_event_category=RequestEvent;ax_event_subcategory="
     "ConfigurationChanged"}};

// Each row starts with its own number and the reason name; the last five values are columns that
// go with the reason, padded with 0. For StatusQuorumChanged these are 15 and 16, for
// StatusObservedChanged 26 and 27. Names are not unique: SystemLeftCluster appears as 440 and as
// 605, with 30 and 50 in the fourth place, so only the number identifies a row. The rows are not
// sorted by number, which rules out a binary search. Renaming the first two would break the prefix
// tests in PubProgramStream.
const EventReason EVENT_REASON_TABLE[EVENT_REASON_TABLE_SIZE] = {
    {40, "StartedAutomationManager", 138, 20, 0, 0, 0, 0, 0, 0, 0},
    {50, "StoppedAutomationManager", 139, 30, 0, 0, 0, 0, 0, 0, 0},
    {10, "StatusSessionChanged", 137, 30, 0, 1, 19, 20, 0, 0, 0},
    {20, "StatusQuorumChanged", 137, 30, 0, 1, 15, 16, 0, 0, 0},
    {22, "AutomationDisabled", 190, 30, 0, 2, 17, 18, 0, 0, 0},
    {24, "AutomationEnabled", 191, 20, 0, 2, 17, 18, 0, 0, 0},
    {100, "ConfigurationCreated", 141, 20, 5, 6, 14, 0, 0, 0, 0},
    {120, "ConfigurationDeleted", 142, 20, 5, 6, 14, 0, 0, 0, 0},
    {202, "StatusControlChanged", 143, 30, 1, 1, 73, 74, 0, 0, 0},
    {205, "StatusBindingChanged", 143, 30, 1, 1, 30, 31, 0, 0, 0},
    {210, "StatusAutomationChanged", 143, 30, 1, 1, 32, 33, 0, 0, 0},
    {215, "StatusDesiredChanged", 143, 30, 1, 1, 28, 29, 0, 0, 0},
    {220, "StatusObservedChanged", 143, 30, 1, 1, 26, 27, 0, 0, 0},
    {225, "StatusHealthChanged", 143, 30, 1, 1, 36, 37, 0, 0, 0},
    {230, "StatusCompoundChanged", 143, 30, 1, 1, 24, 25, 0, 0, 0},
    {235, "StatusCommonDesiredChanged", 143, 30, 1, 1, 41, 42, 0, 0, 0},
    {240, "StatusCommonOperationalChanged", 143, 30, 1, 1, 43, 44, 0, 0, 0},
    {245, "StatusCommonObservedChanged", 143, 30, 1, 1, 39, 40, 0, 0, 0},
    {250, "StatusCommonCompoundChanged", 143, 30, 1, 1, 68, 69, 0, 0, 0},
    {300, "StartedAutomation", 146, 20, 1, 2, 9, 24, 25, 0, 0},
    {310, "FinishedAutomation", 147, 20, 1, 2, 9, 24, 25, 0, 0},
    {320, "StartedMaintenance", 148, 30, 1, 2, 9, 12, 13, 0, 0},
    {330, "FinishedMaintenance", 149, 30, 1, 2, 9, 12, 13, 26, 0},
    {350, "ResourceSuspended", 150, 30, 1, 2, 9, 73, 74, 0, 0},
    {360, "ResourceResumed", 151, 20, 1, 2, 9, 73, 74, 0, 0},
    {410, "ResourceOnline", 152, 20, 1, 5, 9, 24, 25, 26, 70},
    {420, "ResourceOffline", 153, 20, 1, 5, 9, 24, 25, 26, 70},
    {430, "SystemJoinedCluster", 154, 20, 1, 5, 9, 26, 27, 0, 0},
    {440, "SystemLeftCluster", 155, 30, 1, 5, 9, 26, 27, 38, 0},
    {520, "ResourceDegraded", 156, 30, 1, 4, 24, 26, 0, 0, 0},
    {530, "ResourceIll", 157, 30, 1, 4, 24, 26, 36, 0, 0},
    {540, "ResourceInhibited", 158, 30, 1, 4, 9, 71, 0, 0, 0},
    {605, "SystemLeftCluster", 155, 50, 1, 3, 9, 26, 27, 38, 0},
    {610, "ResourceSacrificed", 159, 50, 1, 3, 30, 0, 0, 0, 0},
    {630, "ResourceBroken", 161, 50, 1, 3, 24, 26, 0, 0, 0},
    {640, "SystemGone", 162, 50, 1, 3, 9, 26, 12, 0, 0},
    {650, "NoQuorum", 163, 50, 0, 3, 9, 15, 0, 0, 0},
    {5, "NoStatusChange", 136, 20, 1, 7, 77, 0, 0, 0, 0},
    {0, "Unknown", 136, 30, 6, 7, 0, 0, 0, 0, 0},
};

// An entry holds a column, its label and either a state table with its size or nullptr with an
// ATTR_KIND value. The last field is thus a size only when the third is set. Column 6 with 30, for
// example, pairs ";severity=" with WARNING. The category comes first and has no label, since its
// text opens the event; the other labels bring their own leading semicolon.
const EventAttr EVENT_BASE_ATTR_TABLE[EVENT_BASE_ATTR_TABLE_SIZE] = {
    {4, nullptr, EVENT_CATEGORY, EVENT_CATEGORY_SIZE},
    {6, ";severity=", EVENT_SEVERITY, EVENT_SEVERITY_SIZE},
    {7, ";msg=", nullptr, ATTR_KIND_QUOTED},
    {5, ";ax_event_reason=", nullptr, ATTR_KIND_TEXT},
    {8, ";ax_resource_name=", nullptr, ATTR_KIND_QUOTED},
    {9, ";ax_resource_type=", RESOURCE_TYPE, RESOURCE_TYPE_SIZE},
    {3, ";ax_domain_name=", nullptr, ATTR_KIND_QUOTED},
};

// The first four columns are taken as text, although PubTarn::makeOrder() reads the same columns
// as numbers. The others hold codes that are named through their state table.
const EventAttr EVENT_RESOURCE_STATUS_ATTR_TABLE[EVENT_RESOURCE_STATUS_ATTR_TABLE_SIZE] = {
    {39, ";c_status_observed=", nullptr, ATTR_KIND_TEXT},
    {41, ";c_status_desired=", nullptr, ATTR_KIND_TEXT},
    {43, ";c_status_operational=", nullptr, ATTR_KIND_TEXT},
    {68, ";c_status_compound=", nullptr, ATTR_KIND_TEXT},
    {28, ";ax_status_desired=", IXO_STATE_DESIRED, IXO_STATE_DESIRED_SIZE},
    {24, ";ax_status_compound=", IXO_STATE_COMPOUND, IXO_STATE_COMPOUND_SIZE},
    {26, ";ax_status_observed=", IXO_STATE_OBSERVED, IXO_STATE_OBSERVED_SIZE},
    {30, ";ax_status_binding=", IXO_STATE_BINDING, IXO_STATE_BINDING_SIZE},
    {32, ";ax_status_automation=", IXO_STATE_AUTOMATION, IXO_STATE_AUTOMATION_SIZE},
    {73, ";ax_status_control=", IXO_STATE_CONTROLLABLE, IXO_STATE_CONTROLLABLE_SIZE},
    {36, ";ax_status_health=", IXO_STATE_HEALTH, IXO_STATE_HEALTH_SIZE},
    {12, ";ax_flag_excluded=", IXO_STATE_FLAG_EXCLUDED, IXO_STATE_FLAG_EXCLUDED_SIZE},
};

const EventAttr EVENT_RELATIONSHIP_CONFIG_ATTR_TABLE[EVENT_RELATIONSHIP_CONFIG_ATTR_TABLE_SIZE] = {
    {53, ";ax_relationship_name=", nullptr, ATTR_KIND_TEXT},
    {54, ";ax_supporting_resource_name=", nullptr, ATTR_KIND_QUOTED},
    {56, ";ax_dependent_resource_name=", nullptr, ATTR_KIND_QUOTED},
};

// Columns 15 and 17 are the ones PubProgramStream::complete() fills, so its start and stop events
// carry the remembered quorum and mode.
const EventAttr EVENT_DOMAIN_STATUS_ATTR_TABLE[EVENT_DOMAIN_STATUS_ATTR_TABLE_SIZE] = {
    {67, ";ax_system_name=", nullptr, ATTR_KIND_QUOTED},
    {19, ";ax_status_session=", IXO_STATE_SESSION, IXO_STATE_SESSION_SIZE},
    {15, ";ax_status_quorum=", IXO_STATE_QUORUM, IXO_STATE_QUORUM_SIZE},
    {17, ";ax_automation_mode=", IXO_CLUSTER_AUTOMATION_MODE, IXO_CLUSTER_AUTOMATION_MODE_SIZE},
};

// Only the action is a code with a table; priority and the winning flag go out as plain text and
// the remaining columns are quoted.
const EventAttr EVENT_REQUEST_CONFIG_ATTR_TABLE[EVENT_REQUEST_CONFIG_ATTR_TABLE_SIZE] = {
    {61, ";ax_request_action=", IXO_STATE_REQUEST_ACTION, IXO_STATE_REQUEST_ACTION_SIZE},
    {58, ";ax_request_type=", nullptr, ATTR_KIND_QUOTED},
    {62, ";ax_request_priority=", nullptr, ATTR_KIND_TEXT},
    {59, ";ax_request_source=", nullptr, ATTR_KIND_QUOTED},
    {63, ";ax_request_is_winning=", nullptr, ATTR_KIND_TEXT},
    {64, ";ax_request_cmt=", nullptr, ATTR_KIND_QUOTED},
    {65, ";ax_request_operid=", nullptr, ATTR_KIND_QUOTED},
    {66, ";ax_request_time=", nullptr, ATTR_KIND_QUOTED},
};

// Expects the number from column 4, not a position in EVENT_CATEGORY: 21 gives the resource status
// table and 23 the domain status table. The result points to a constant table that the caller must
// not free, and size may be null if it is not wanted.
const EventAttr* eventCategoryAttrTable(int categoryCode, int* size) {
  const EventAttr* table = nullptr;
  int n = 0;
  switch (categoryCode) {
    case 21:
      table = EVENT_RESOURCE_STATUS_ATTR_TABLE;
      n = EVENT_RESOURCE_STATUS_ATTR_TABLE_SIZE;
      break;
    case 12:
      table = EVENT_RELATIONSHIP_CONFIG_ATTR_TABLE;
      n = EVENT_RELATIONSHIP_CONFIG_ATTR_TABLE_SIZE;
      break;
    case 23:
      table = EVENT_DOMAIN_STATUS_ATTR_TABLE;
      n = EVENT_DOMAIN_STATUS_ATTR_TABLE_SIZE;
      break;
    case 13:
      table = EVENT_REQUEST_CONFIG_ATTR_TABLE;
      n = EVENT_REQUEST_CONFIG_ATTR_TABLE_SIZE;
      break;
    // Category 22 also ends up here: it is a known category without columns of its own, and like
    // an unknown code it yields nullptr and size 0.
    default:
      break;
  }
  // Written in the null case too, so a caller that loops up to the size does nothing.
  if (size != nullptr) *size = n;
  return table;
}
