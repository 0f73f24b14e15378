// The two settings of the control class that the start-up configuration
// reads from the registry before the daemon joins the peer group: the
// active code version stored for the cluster and the operational flags.
//
// The values are read from the control class's class table
// "/Quor/ZENORControl/Class": through the class's control point when one
// exists, otherwise by opening the table on the daemon's registry tree.
// Values a table does not hold read as unset (0).
//
// Errors: registry failures are thrown as moxa_rmf::RMRegistryError and
// leave the globals as they were.
//
// Thread safety: the globals are written on the init thread and may be
// read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace moxa_rmf {
struct RMPersAttrDefs;
class RMCachedTable;
class RMTree;
}  // namespace moxa_rmf
class ZENOR;

// The control class's ActiveVersion as stored when this daemon started
// (packed v.r.m.f; 0 when unset), and its OperationalFlags.
extern std::atomic<std::uint32_t> gAVNInRegistry;
extern std::atomic<std::uint32_t> gOpFlagsInRegistry;

inline constexpr char kControlClassTable[] = "/Quor/ZENORControl/Class";
inline constexpr char kControlKeyColumn[] = "Variety";
inline constexpr char kAttrActiveVersion[] = "ActiveVersion";
inline constexpr char kAttrOperationalFlags[] = "OperationalFlags";
inline constexpr char kAttrVRMF[] = "V_R_M_F";
inline constexpr char kAttrTimeStamp[] = "TimeStamp";
inline constexpr std::uint32_t kDefOperationalFlags = 0x1F98;
inline constexpr char kDefPublisher[] = "Tarn";

// The persistent class attributes of the control class; the id is the row.
enum ControlClassAttr : std::uint32_t {
  kCtlVariety = 0,
  kCtlTimeOut = 1,
  kCtlRetryCount = 2,
  kCtlAutomation = 3,
  kCtlExcludedNodes = 4,
  kCtlResourceRestartTimeOut = 5,
  kCtlActiveVersion = 6,
  kCtlEnablePublisher = 7,
  kCtlOperationalFlags = 8,
  kCtlActivePolicy = 9,
  kCtlCleanupList = 10,
  kCtlPublisherList = 11,
  kControlClassAttrCount = 12,
};
// The short form of the first version.
inline constexpr char kFirstVersionText[] = "1.1";
inline constexpr std::uint32_t kFirstVersion = 0x01010100;

// A version text "v.r.m.f" packed as v<<24 | r<<16 | m<<8 | f, missing
// parts 0; "1.1" is 1.1.1.0. 0 for a null text, one that does not start
// with a number, or a part above 255.
std::uint32_t packVersionText(const char* text);

// Reads of the control class's class table (which must be one).
std::uint32_t readActiveVersionClassAttr(moxa_rmf::RMCachedTable* table);
std::uint32_t readOperationalFlagsClassAttr(moxa_rmf::RMCachedTable* table);

// Opens the class table on `tree`, making it when absent (the tree is
// mounted around the opening). Close it with tree->closeTable.
moxa_rmf::RMCachedTable* openControlClassTable(moxa_rmf::RMTree* tree);

// The start-up's reads: makes sure the control class's control point
// exists (ZENOR::initZENORControlRccp), then fills gAVNInRegistry and
// gOpFlagsInRegistry from its class table, or from the tree's when there is
// no control point. Without either nothing is read.
void readControlClassSettings(ZENOR* core, moxa_rmf::RMTree* tree);

// The control class's twelve persistent class attributes in row order
// (ControlClassAttr): the rows of its class table, under which the daemon's
// versioned registry keeps the class too, so both open one table alike.
std::span<const moxa_rmf::RMPersAttrDefs> controlClassRows();
// The registry tree of the daemon's resource-manager control point (null
// before it exists).
moxa_rmf::RMTree* daemonRegistryTree();
