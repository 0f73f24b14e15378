// The checks made with a class definition before a command reaches a
// control point.
#include "moxa_rmf/RMClassDef.h"

#include <cstring>
#include <set>

#include "moxa_rmf/RMErrors.h"

namespace moxa_rmf {

// The result owns the errors handed to add, so an error pointer read from refusals() is good just
// for as long as the result lives.
RMCheckResult::~RMCheckResult() {
  for (auto& r : refusals_) cu_rel_error_1(r.error);
}

// Positions are indexes into the checked list. A missing required attribute is filed at position
// count, one past the last index, so it matches no given value.
bool RMCheckResult::refused(std::uint32_t position) const {
  for (const auto& r : refusals_)
    if (r.position == position) return true;
  return false;
}

// Takes over the error; the destructor releases it, so the caller must not.
void RMCheckResult::add(std::uint32_t position, rm_attribute_id_t id, cu_error_t* error) {
  refusals_.push_back({position, id, error});
}

// The index found doubles as the attribute id, because the checks below address rows by id. -1
// means no such row, which includes a null name or a class without rows.
int RMFindPersResAttr(const RMClassDef& def, const char* name) {
  if (name == nullptr || def.pPersResAttrs == nullptr) return -1;
  for (std::uint32_t i = 0; i < def.persResAttrCount; ++i) {
    const char* n = def.pPersResAttrs[i].pName;
    if (n != nullptr && std::strcmp(n, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Looks at row 0 alone and takes its lowest variety from 0 to 63: a first row with varieties 2 and
// 5 gives 2. Without rows, or with none of those bits set, the answer is 1.
std::uint32_t RMDefaultVariety(const RMClassDef& def) {
  if (def.pPersResAttrs != nullptr && def.persResAttrCount > 0) {
    for (std::uint32_t v = 0; v < 64; ++v)
      if (RMHasVariety(def.pPersResAttrs[0].varieties, v)) return v;
  }
  return 1;
}

namespace {

// A class accepts a variety when any of its resource rows does.
bool classHasVariety(const RMClassDef& def, std::uint32_t v) {
  // With no rows there is nothing to contradict the variety, so it passes.
  if (def.pPersResAttrs == nullptr || def.persResAttrCount == 0) return true;
  for (std::uint32_t i = 0; i < def.persResAttrCount; ++i)
    if (RMHasVariety(def.pPersResAttrs[i].varieties, v)) return true;
  return false;
}

}  // namespace

RMCheckResult RMCheckDefine(const RMClassDef& def, const rm_attribute_value* values, std::uint32_t count,
                            std::uint32_t* varietyOut) {
  RMCheckResult result;
  // A null list counts as empty, so the required attributes are still reported.
  if (values == nullptr) count = 0;

  // The variety decides which rows apply, so it is found first.
  std::uint32_t variety = RMDefaultVariety(def);
  int varietyId = RMFindPersResAttr(def, kRMAttrVariety);
  bool varietyGiven = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The type is tested before u32 is read from the union. A variety of another type leaves the
    // default in force and is left to the type check below.
    if (varietyId >= 0 && values[i].rm_attribute_id == static_cast<rm_attribute_id_t>(varietyId) &&
        values[i].rm_data_type == QN_UINT32) {
      variety = values[i].rm_value.u32;
      varietyGiven = true;
      break;
    }
  }
  // Stored before the checks run, so the caller gets the variety even when values are refused.
  if (varietyOut != nullptr) *varietyOut = variety;
  // A variety the class does not have is the one fault to name; every row
  // would fail the variety check otherwise.
  const bool varietyBad = varietyGiven && !classHasVariety(def, variety);

  std::set<rm_attribute_id_t> given;
  // The first test that fails gives a value its one refusal. With 5 rows and the ids 2, 9, 2,
  // position 1 is refused as an invalid id and position 2 as a repeat.
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = values[i].rm_attribute_id;
    if (id >= def.persResAttrCount || def.pPersResAttrs == nullptr) {
      result.add(i, id, RMPkgAttrIdInvalid(static_cast<std::int32_t>(id), def.pClassName));
      continue;
    }
    const RMPersAttrDefs& row = def.pPersResAttrs[id];
    // The id is recorded before the other tests, so an attribute refused for its type is not
    // reported as missing as well.
    if (!given.insert(id).second) {
      result.add(i, id, RMPkgAttrTwice(row.pName));
    } else if (RMTestBit(def.pInvAttrList, id)) {
      result.add(i, id, RMPkgAttrNotDefinable(row.pName));
    } else if (values[i].rm_data_type != row.dataType) {
      result.add(i, id, RMPkgAttrDataType(row.pName, values[i].rm_data_type, row.dataType));
    } else if (varietyBad && static_cast<int>(id) == varietyId) {
      result.add(i, id, RMPkgVarietyInvalid(variety, def.pClassName));
    } else if (!varietyBad && !RMHasVariety(row.varieties, variety)) {
      result.add(i, id, RMPkgAttrVariety(row.pName, variety));
    }
  }
  // Filed under position count, since no value stands for them: with 3 values given, a missing
  // attribute has position 3.
  for (std::uint32_t id = 0; def.pPersResAttrs != nullptr && id < def.persResAttrCount; ++id) {
    if (RMTestBit(def.pReqdAttrList, id) && given.count(id) == 0)
      result.add(count, id, RMPkgAttrRequired(def.pPersResAttrs[id].pName));
  }
  return result;
}

RMCheckResult RMCheckSet(const RMClassDef& def, bool classAttrs, std::uint32_t variety,
                         const rm_attribute_value* values, std::uint32_t count) {
  RMCheckResult result;
  if (values == nullptr) count = 0;
  // Class and resource attributes have separate tables, each numbered from 0, so the same id names
  // different rows in the two.
  const RMPersAttrDefs* rows = classAttrs ? def.pPersClassAttrs : def.pPersResAttrs;
  const std::uint32_t rowCount = classAttrs ? def.persClassAttrCount : def.persResAttrCount;
  std::set<rm_attribute_id_t> given;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_id_t id = values[i].rm_attribute_id;
    if (rows == nullptr || id >= rowCount) {
      result.add(i, id, RMPkgAttrIdInvalid(static_cast<std::int32_t>(id), def.pClassName));
      continue;
    }
    const RMPersAttrDefs& row = rows[id];
    if (!given.insert(id).second) {
      result.add(i, id, RMPkgAttrTwice(row.pName));
    } else if ((row.properties & RM_ATTR_PROP_READ_ONLY) != 0) {
      // Tested ahead of the type, so a read-only attribute is named as such even when its value
      // has the wrong type too.
      result.add(i, id, RMPkgAttrReadOnly(row.pName));
    } else if (values[i].rm_data_type != row.dataType) {
      result.add(i, id, RMPkgAttrDataType(row.pName, values[i].rm_data_type, row.dataType));
    } else if (!classAttrs && !RMHasVariety(row.varieties, variety)) {
      result.add(i, id, RMPkgAttrVariety(row.pName, variety));
    }
  }
  return result;
}

// Null means the action may run; otherwise the caller owns the error returned.
cu_error_t* RMCheckAction(const RMClassDef& def, bool classAction, std::uint32_t variety,
                          std::int32_t actionId) {
  const RMActionDefs* rows = classAction ? def.pClassActions : def.pResActions;
  const std::uint32_t n = classAction ? def.classActionCount : def.resActionCount;
  if (rows == nullptr || actionId < 0 || static_cast<std::uint32_t>(actionId) >= n)
    return RMPkgActionIdInvalid(actionId, def.pClassName);
  if (!classAction && !RMHasVariety(rows[actionId].varieties, variety))
    return RMPkgAttrVariety(rows[actionId].pName, variety);
  return nullptr;
}

bool RMDefaultValue(const RMPersAttrDefs& row, qn_data_type_t* type, qn_value_t* out) {
  // On false, type is left unwritten.
  if (row.pDefaultValue == nullptr || type == nullptr || out == nullptr) return false;
  qn_value_t v{};
  // What pDefaultValue points at depends on the type: the number itself, the characters of a
  // string, or, for other pointer types, a pointer to the data.
  switch (row.dataType) {
    case QN_INT32:
    case QN_UINT32:
    case QN_FLOAT32:
      // Copying raw bytes through u32 serves the three 4-byte types alike, a float keeping its bit
      // pattern.
      std::memcpy(&v.u32, row.pDefaultValue, 4);
      break;
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT64:
      std::memcpy(&v.u64, row.pDefaultValue, 8);
      break;
    case QN_CHAR_PTR:
      v.str = const_cast<char*>(static_cast<const char*>(row.pDefaultValue));
      break;
    case QN_NONE:
      v.u32 = 1;
      break;
    default:
      if (!RMIsPointerType(row.dataType)) return false;
      std::memcpy(&v.ptr, row.pDefaultValue, sizeof(void*));
      break;
  }
  // The caller gets a duplicate, so the class definition's own default is not shared with it.
  if (RMDupValue(row.dataType, &v, out) != 0) return false;
  *type = row.dataType;
  return true;
}

}  // namespace moxa_rmf
