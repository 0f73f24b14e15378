// The start-up rebuild of the equivalency objects from the resource table.
#include <cstring>
#include <exception>
#include <string>

#include "RsrcAttrFamily.h"
#include "RsrcEquivalencyParts.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyEqu.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/rsrc/RsrcEquivalency.h"
#include "morvane/shell/ZENORError.h"
#include "moxa_rmf/RMCachedTable.h"

namespace morvane_rsrc {

using namespace equ;

namespace {

// Rebuilds the equivalency objects from their stored rows. createRsrc selects all rows and hands
// them one at a time to rebuildRow, which reads the columns into a RowValues, verifies them, and
// changes the existing object or creates a new one. The texts and arrays used on the way are
// borrowed from that RowValues, so it has to outlive each step. The column names stand in the
// order of the attribute identifiers, because the values are indexed with kHandle, kName and the
// rest.
const char* const kRowColumns[kAttrCount] = {
    "ResourceHandle",   "Variety",          "Name",         "MemberClass", "Membership", "SelectString",
    "SelectFromPolicy", "MinimumNecessary", "Subscription", "Color"};

// The row's values, freed with the row.
class RowValues {
 public:
  RowValues() = default;
  ~RowValues() {
    for (rm_attribute_value& v : v_) family::freeValue(v);
  }
  // A copy would free the same values a second time in its destructor.
  RowValues(const RowValues&) = delete;
  RowValues& operator=(const RowValues&) = delete;
  rm_attribute_value* data() { return v_; }
  const rm_attribute_value& operator[](rm_attribute_id_t id) const { return v_[id]; }

 private:
  // Zeroed at the start, so the destructor has defined entries to go through even if reading the
  // columns throws.
  rm_attribute_value v_[kAttrCount] = {};
};

// An empty text and a column of another type both count as not stored.
const char* textOrNull(const rm_attribute_value& v) {
  return v.rm_data_type == QN_CHAR_PTR && v.rm_value.str != nullptr && v.rm_value.str[0] != '\0'
             ? v.rm_value.str
             : nullptr;
}
const qn_array_t* arrayOrNull(const rm_attribute_value& v) {
  return (v.rm_data_type == QN_RSRC_HANDLE_PTR_ARRAY || v.rm_data_type == QN_SD_PTR_ARRAY) ? v.rm_value.array
                                                                                           : nullptr;
}
std::uint32_t u32Or(const rm_attribute_value& v, std::uint32_t dflt) {
  return v.rm_data_type == QN_UINT32 ? v.rm_value.u32 : dflt;
}

// Which of the stored texts differs from what the object holds (both
// empty: the same).
bool differs(const char* stored, const std::string& now) { return (stored != nullptr ? stored : "") != now; }

}  // namespace

// The caller gets no result: a missing table or core, unreadable rows and a row that throws a
// standard exception each end in a trace line, and start-up goes on with the objects that could be
// built.
void EquivalencyRccp::createRsrc() {
  tarnTrace(2, "EquivalencyRccp::createRsrc start");
  moxa_rmf::RMCachedTable* table = getTable();
  if (table == nullptr || zenor() == nullptr) {
    tarnTrace(1, "EquivalencyRccp::createRsrc: no table or core");
    return;
  }
  moxa_rmf::RMRowSet* rows = nullptr;
  try {
    rows = table->selectAll();
  } catch (const std::exception& e) {
    tarnTrace(1, "EquivalencyRccp::createRsrc: rows not read: %s", e.what());
    return;
  }
  for (std::uint32_t i = 0; i < rows->getRowCount(); ++i) {
    // Every row by itself: one that fails is traced and the next is built.
    try {
      rebuildRow(table, rows, i);
    } catch (const std::exception& e) {
      tarnTrace(1, "EquivalencyRccp::createRsrc: row %u not built: %s", static_cast<unsigned>(i), e.what());
    }
  }
  table->freeRowSet(rows);
  tarnTrace(2, "EquivalencyRccp::createRsrc end");
}

void EquivalencyRccp::rebuildRow(moxa_rmf::RMCachedTable* table, moxa_rmf::RMRowSet* rows,
                                 std::uint32_t row) {
  // createRsrc has tested zenor() for null before the loop; another caller would have to do the
  // same.
  ZENOR& z = *zenor();
  RowValues v;
  table->getColumnValues(rows, row, kRowColumns, kAttrCount, v.data());
  const qn_resource_handle* handle = v[kHandle].rm_value.rh;
  const char* name = textOrNull(v[kName]);
  const char* memberClass = textOrNull(v[kMemberClass]);
  const qn_array_t* stored = arrayOrNull(v[kMembership]);
  // An array without elements is treated like no array, so the calls below get a null list for it.
  const qn_array_t* members = stored != nullptr && stored->element_count > 0 ? stored : nullptr;
  const char* selection = textOrNull(v[kSelectString]);
  const std::uint32_t policy = u32Or(v[kSelectFromPolicy], 0);
  // The stored minimum, on refresh as on creation: an equivalency keeps
  // the number of members it was defined to need.
  const std::uint32_t minimum = u32Or(v[kMinimumNecessary], 1);
  const qn_array_t* subscription = arrayOrNull(v[kSubscription]);
  const int colour = static_cast<int>(u32Or(v[kColor], 0));

  EquivalencyRcp* rcp = findEquRcp(handle);
  // Keeps its reference until the function returns, so on a refresh `eq` stays valid through the
  // linking and colouring at the end.
  EquRef existing = findEquivalency(z, handle);
  ResBasePtrList list;
  Error error;
  Equivalency* eq = nullptr;
  try {
    if (existing) {
      eq = existing.get();
      const char* now = eq->getNameConst();
      // A row without a name never counts as a rename; a stored name against an object without one
      // does.
      const bool nameDiffers = name != nullptr && (now == nullptr || std::strcmp(now, name) != 0);
      const char* newName = nameDiffers ? name : nullptr;
      const char* newClass = differs(memberClass, eq->getMbrClass()) ? memberClass : nullptr;
      const char* newSelection = differs(selection, eq->getSelectStr()) ? selection : nullptr;
      // An error does not stop the refresh: the change below is made all the same and the message
      // is traced at the end.
      error.reset(zenor_config::verifyEquObj(z, newName, newClass, members, newSelection, policy, minimum,
                                             &list, nullptr, nameDiffers, ObjectCore::VERIFY_INIT));
      eq->changeEqObj(newName, newClass, members != nullptr ? &list : nullptr, newSelection,
                      static_cast<ResSelPolicy>(policy), minimum, subscription);
      list.clear();
    } else {
      error.reset(zenor_config::verifyEquObj(z, name, memberClass, members, selection, policy, minimum, &list,
                                             nullptr, false, ObjectCore::VERIFY_INIT));
      // A name-length warning alone leaves the object unmarked. With any other error the object is
      // still created, but as failed.
      const bool failed = error && !isWarning(error.get());
      Error built(zenor_config::createEquObj(z, handle, name, memberClass, selection,
                                             static_cast<ResSelPolicy>(policy), minimum,
                                             members != nullptr ? &list : nullptr, eq, failed));
      // Whether an object was made is told by `eq`, not by the returned error. Without one the
      // error package moves into the exception; with one it is only traced.
      if (eq == nullptr) throw ZENORError(__func__, __LINE__, __FILE__, built.release(), nullptr);
      if (built) tarnTrace(1, "EquivalencyRccp::createRsrc: %s: selection not registered", name);
      // A stored member that is gone leaves the stored list: it is written
      // back as it stands now.
      if (members != nullptr && list.size() != members->element_count) {
        // With three stored handles and two entries in `list`, the two are written. An error from
        // this is released and the rebuild continues.
        if (cu_error_t* e = eq->setAttrMbrs(&list, z.updAllowed(true), true)) cu_rel_error_1(e);
      }
      list.clear();
    }
  } catch (...) {
    // An exception can leave entries in the list, so they are given back before createRsrc sees
    // it. The normal paths empty the list with clear() instead.
    z.releaseRsrcList(&list);
    throw;
  }
  if (rcp != nullptr) rcp->setpEqu(eq);
  eq->setColor(colour);
  // Colour 0 leaves the members' own colours alone. The false means that no MODIFY_ATTRIBUTES work
  // is queued for them.
  if (colour != 0 && isPeerNodeClass(eq->getMbrClass())) colourMembers(eq, colour, false);
  if (error) {
    char* text = nullptr;
    cu_get_errmsg_1(error.get(), &text);
    tarnTrace(1, "EquivalencyRccp::createRsrc: %s: %s", name != nullptr ? name : "",
              text != nullptr ? text : "");
    cu_rel_errmsg_1(text);
  }
}

}  // namespace morvane_rsrc
