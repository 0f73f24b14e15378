// The enumerations that describe automation objects and the links between
// them. Each is a 32-bit value: some travel inside work items and peer
// records.
#pragma once

#include <cstdint>

enum ResKind : std::int32_t {
  UNDEFINED = 0,
  ZENOROBJ = 1,
  RESGROUP = 2,
  ROOT = 3,
  EQUIVALENCY = 4,
  RELATIONSHIP = 5,
  RESOURCE = 6,
  AGGREGATE = 7,
  FLOATING_RESOURCE = 8,
  CONCURRENT_RESOURCE = 9,
  FIXED_RESOURCE = 10,
  NODE = 11,
  TGTMBR = 12,
  SOURCE = 13,
  EQUMBR = 14,
  CONCURRENT_AGGREGATOR = 15,
};

enum ResSelPolicy : std::uint32_t {
  ANY = 0,
  ORDERED = 1,
  SELPOL_FAILBACK = 2,
  SELPOL_HOTSTANDBY = 4,
  SELPOL_NO_FAILURE = 8,
  SELPOL_UNCONTROLLABLE = 16,
  SELPOL_WORKLOAD = 32,
  SELPOL_EXTERNAL = 64,
  SELPOL_TRUE_AGGREGATE = 128,
  SELPOL_MASTERSLAVE = 256,
  SELPOL_MASTERSLAVE_SITE = 512,
  SELPOL_REPLICATION = 1024,
};

enum Relationship : std::int32_t {
  NONE = 0,
  COLLOCATE = 1,
  ANTICOLLOCATE = 2,
  AFFINITY = 3,
  ANTIAFFINITY = 4,
  STARTABLE = 5,
  STARTAFTER = 6,
  DEPENDSON = 7,
  DEPENDSONANY = 8,
  STOPSAFTER = 9,
  FORCEDOWN = 10,
  DEPENDSONNOLOCAL = 11,
  SHADOW = 12,
  MAKESWAY = 13,
  COLLOCATESITE = 14,
  ANTICOLLOCATESITE = 15,
  CLEANUPDEPENDSON = 16,
  HASMONITOR = 17,
  CLEANUP = 18,
  MOVEPROPAGATOR = 19,
};

enum Conditional : std::int32_t {
  NOCONDITION = 0,
  IFONLINE = 1,
  IFOFFLINE = 2,
  IFNOTONLINE = 3,
  IFNOTOFFLINE = 4,
  IFPOSSIBLE = 5,
  HASHEALTH = 6,
  HASREDUNDANCY = 7,
  NOLOCAL = 8,
};

// The verb of a change to a link list.
enum chgd_t : std::int32_t {
  CHG_DELETE = 0,
  CHG_REMOVE = 1,
  CHG_ADD = 2,
  CHG_REPLACE = 3,
  CHG_SUBSEVENTBIT = 4,
  CHG_CLEANUPLIST = 5,
  CHG_SUBMITREQUEST = 6,
  CHG_SUBMITMBRREQUEST = 7,
};

// Which link list of an object.
enum ObjChg_t : std::int32_t {
  TGTS_OF = 0,
  SRC_OF = 1,
  EQUIVS = 2,
  MBRS = 3,
  RG_ALLOWEDNODES = 4,
  ALLOWEDNODES = 5,
  RESOURCES = 6,
  DELETE_LIST = 7,
  INVALID_RES = 8,
  NODELIST = 9,
  MOVEFROMNODES = 10,
  RG_EXCLUDEDNODES = 11,
  MBR_EXCLUDEDNODES = 12,
  EQV_RMVDMBRS = 13,
  EQUIV_INVALID_RES = 14,
  CHG_MAX = 15,
};

enum RegEvent_t : std::int32_t {
  OPSTATE_EVENT = 0,
  MOVESTATE_EVENT = 1,
  CONFIGCHG_EVENT = 2,
  RBOQ_EVENT = 3,
  HEALTHSTATE_EVENT = 4,
  OPUSABILITY_EVENT = 5,
  MAX_NUM_EVENT = 6,
};

enum node_state_t : std::int32_t {
  NODE_UNKNOWN = 0,
  NODE_UP = 1,
  NODE_DOWN = 2,
  NODE_GONE = 3,
};

enum ManualMode : std::int32_t { MANUALMODE = 0, AUTOMATEMODE = 1 };

enum Act : std::int32_t { ADD = 0, DELETE = 1, MODIFY = 2 };

// What a tree's next report to the rules engine is.
enum TreeReport : std::int32_t {
  REPORT_DEFINE_TREE = 0,
  REPORT_CHANGED_TREE = 1,
  REPORT_DELETE_TREE = 2,
  NO_REPORT = 3,
};

struct RelType {
  Relationship Rel;
  Conditional Cond;
};

struct ResAttr {
  bool Mandatory;
  bool Controllable;
  std::uint32_t Ordering;
};
typedef ResAttr ResAttr_t;

// Trace texts of the list kinds and change verbs.
const char* getListName(ObjChg_t type);
const char* getChgName(chgd_t verb);

// The core object's typed lists of objects.
enum Lists : std::int32_t {
  LISTCLASS = 0,
  LISTRSRC = 1,
  LISTNODE = 2,
  LISTROOT = 3,
  LISTRG = 4,
  LISTMGDRSRC = 5,
  LISTMGDREL = 6,
  LISTEQU = 7,
  LISTPARRES = 8,
  LISTINVALID = 9,
  LISTZENORCNTRL = 10,
  LISTTEMPRSRC = 11,
};
inline constexpr int NUMBERLISTS = 11;
inline constexpr int kListCount = NUMBERLISTS + 1;
