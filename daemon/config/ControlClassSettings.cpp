/*
 * Loads the control class's active version and operational flags from its persistent table into
 * two process-wide atomics. readControlClassSettings prefers the table of the existing control
 * point and otherwise opens one from the given tree, which it closes again. The two readers turn a
 * missing column or an unexpected type into 0, and the version text is packed into one integer on
 * the way. The column definitions used for opening are also lent out through controlClassRows.
 */
#include "morvane/config/ControlClassSettings.h"

#include <cstdlib>
#include <cstring>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/core/ZENOR.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMTree.h"

// Both are 0 until a read succeeds, and a failed read leaves the earlier values. They are stored
// one after the other, so another thread can briefly see a new version with old flags.
std::atomic<std::uint32_t> gAVNInRegistry{0};
std::atomic<std::uint32_t> gOpFlagsInRegistry{0};

namespace {

// The order matters: readActiveVersionClassAttr takes the version from element 0 and accepts
// exactly two elements.
const moxa_rmf::RMSdElementDef kActiveVersionFields[] = {
    {kAttrVRMF, QN_CHAR_PTR},
    {kAttrTimeStamp, QN_CHAR_PTR},
};
// The count is written by hand and has to follow the field array, as in the definitions below.
const moxa_rmf::RMSdDef kActiveVersionDef = {2, kActiveVersionFields};
const moxa_rmf::RMSdElementDef kActivePolicyFields[] = {
    {"Filename", QN_CHAR_PTR},
    {kAttrTimeStamp, QN_CHAR_PTR},
    {"Flags", QN_UINT64},
};
const moxa_rmf::RMSdDef kActivePolicyDef = {3, kActivePolicyFields};
const moxa_rmf::RMSdElementDef kCleanupFields[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR},
    {"ObservedState", QN_UINT32},
    {"DesiredState", QN_UINT32},
    {"Flags", QN_UINT32},
};
const moxa_rmf::RMSdDef kCleanupDef = {4, kCleanupFields};
const moxa_rmf::RMSdElementDef kPublisherFields[] = {
    {"PublisherName", QN_CHAR_PTR},
    {"CurrentState", QN_UINT32},
};
const moxa_rmf::RMSdDef kPublisherDef = {2, kPublisherFields};
// The class rows keep the addresses of these defaults, so they must be objects that live as long
// as the table.
const std::uint32_t kDefVariety = 1;
const std::uint32_t kDefTimeOut = 60;
const std::uint32_t kDefRetryCount = 3;
const std::uint32_t kDefAutomation = 1;
const std::uint32_t kDefRestartTimeOut = 5;
const std::uint32_t kDefFlags = kDefOperationalFlags;
// Every persistent class attribute of the control class, row = attribute id
// (ControlClassAttr): the class's control point and the daemon's versioned
// registry open the one table alike.
const moxa_rmf::RMPersAttrDefs kClassRows[kControlClassAttrCount] = {
    {kControlKeyColumn, QN_UINT32, nullptr, &kDefVariety, 1, 0x20, {0x02}},
    {"TimeOut", QN_UINT32, nullptr, &kDefTimeOut, 1, 0x1, {0x02}},
    {"RetryCount", QN_UINT32, nullptr, &kDefRetryCount, 1, 0x1, {0x02}},
    {"Automation", QN_UINT32, nullptr, &kDefAutomation, 1, 0x1, {0x02}},
    {"ExcludedNodes", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0x1, {0x02}},
    {"ResourceRestartTimeOut", QN_UINT32, nullptr, &kDefRestartTimeOut, 1, 0x1, {0x02}},
    {kAttrActiveVersion, QN_SD_PTR, &kActiveVersionDef, nullptr, 0, 0x21, {0x04}},
    {"EnablePublisher", QN_CHAR_PTR, nullptr, kDefPublisher, 1, 0x1, {0x02}},
    {kAttrOperationalFlags, QN_UINT32, nullptr, &kDefFlags, 1, 0x1, {0x02}},
    {"ActivePolicy", QN_SD_PTR, &kActivePolicyDef, nullptr, 0, 0x1, {0x02}},
    {"CleanupList", QN_SD_PTR_ARRAY, &kCleanupDef, nullptr, 0, 0xb, {0x02}},
    {"PublisherList", QN_SD_PTR_ARRAY, &kPublisherDef, nullptr, 0, 0xb, {0x02}},
};

// One value of the class table; pointer values are freed by the caller.
rm_attribute_value readOne(moxa_rmf::RMCachedTable* table, const char* column) {
  rm_attribute_value v{};
  const char* const columns[] = {column};
  table->getClassValues(columns, 1, &v);
  return v;
}

}  // namespace

std::uint32_t packVersionText(const char* text) {
  if (text == nullptr) return 0;
  // This text has a fixed value of its own and must be caught before the digits are read.
  if (std::strcmp(text, kFirstVersionText) == 0) return kFirstVersion;
  std::uint32_t packed = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (*p < '0' || *p > '9') {
      if (part == 0) return 0;
      break;
    }
    unsigned long n = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<unsigned long>(*p - '0');
      // Tested after each digit, so n stays below 2560 however long the text is, and no part can
      // spill into its neighbour's byte.
      if (n > 255) return 0;
      ++p;
    }
    packed |= static_cast<std::uint32_t>(n) << (24 - 8 * part);
    if (*p != '.') break;
    ++p;
  }
  return packed;
}

std::uint32_t readActiveVersionClassAttr(moxa_rmf::RMCachedTable* table) {
  if (table == nullptr || table->findColumn(kAttrActiveVersion) < 0) return 0;
  rm_attribute_value v = readOne(table, kAttrActiveVersion);
  std::uint32_t packed = 0;
  // The stored value is checked for its shape before element 0 is read as a string. A null string
  // inside it is handled by packVersionText.
  if (v.rm_data_type == QN_SD_PTR && v.rm_value.sd != nullptr && v.rm_value.sd->element_count == 2 &&
      v.rm_value.sd->elements[0].data_type == QN_CHAR_PTR) {
    packed = packVersionText(v.rm_value.sd->elements[0].value.str);
  }
  // Released only after packing, which still reads the string through this structure.
  if (v.rm_data_type == QN_SD_PTR) std::free(v.rm_value.sd);
  return packed;
}

// 0 can mean that no flags are set or that the column is missing or of another type; callers
// cannot tell these apart.
std::uint32_t readOperationalFlagsClassAttr(moxa_rmf::RMCachedTable* table) {
  if (table == nullptr || table->findColumn(kAttrOperationalFlags) < 0) return 0;
  rm_attribute_value v = readOne(table, kAttrOperationalFlags);
  return v.rm_data_type == QN_UINT32 ? v.rm_value.u32 : 0;
}

// The tree is mounted only while the table is opened, and unmounted on failure too before the
// exception goes on. The caller closes the returned table through the same tree. A null tree gives
// null.
moxa_rmf::RMCachedTable* openControlClassTable(moxa_rmf::RMTree* tree) {
  if (tree == nullptr) return nullptr;
  tree->mountTree();
  moxa_rmf::RMCachedTable* table = nullptr;
  try {
    table = moxa_rmf::RMCreateClassTable(tree, kControlClassTable, kClassRows,
                                         sizeof(kClassRows) / sizeof(kClassRows[0]), kControlKeyColumn);
  } catch (...) {
    tree->unmountTree();
    throw;
  }
  tree->unmountTree();
  return table;
}

void readControlClassSettings(ZENOR* core, moxa_rmf::RMTree* tree) {
  // Must come before pZENORControlRccp is read, so that the choice of table sees the state this
  // call leaves.
  if (core != nullptr) core->initZENORControlRccp();
  moxa_rmf::RMCachedTable* table =
      pZENORControlRccp != nullptr ? pZENORControlRccp->getClassTable() : nullptr;
  // Set only when the table is opened here. It decides who closes: the control point's table is
  // left open for its owner.
  moxa_rmf::RMCachedTable* own = nullptr;
  if (table == nullptr) table = own = openControlClassTable(tree);
  if (table == nullptr) {
    tarnTrace(1, "initConfig: no registry, the control class's settings stay unread");
    return;
  }
  try {
    // Both values are read before either is stored, so an exception in a read leaves the two
    // atomics as they were.
    const std::uint32_t avn = readActiveVersionClassAttr(table);
    const std::uint32_t flags = readOperationalFlagsClassAttr(table);
    gAVNInRegistry.store(avn);
    gOpFlagsInRegistry.store(flags);
    tarnTrace(1, "initConfig: registry active version %#x, operational flags %#x", avn, flags);
  } catch (...) {
    // The exception would skip the normal close below, so the table is closed here first. tree
    // cannot be null, since own was opened from it.
    if (own != nullptr) tree->closeTable(own);
    throw;
  }
  if (own != nullptr) tree->closeTable(own);
}

// The span refers to the static table, so it stays valid and copies nothing.
std::span<const moxa_rmf::RMPersAttrDefs> controlClassRows() { return kClassRows; }

// Null when there is no control point. readControlClassSettings accepts that and, if it has no
// other table, leaves the settings unread.
moxa_rmf::RMTree* daemonRegistryTree() { return pRmcp != nullptr ? pRmcp->getTree() : nullptr; }
