/*
 * Keeps what is known of one resource class: its id, flags derived from the property bits, the
 * tables parsed from its attributes, and a list of attribute names. The table setters turn class
 * names into ids through the directory in use, build a new table outside itsLock and swap it in
 * under the lock. That directory is the installed one, else the default, so directories must be in
 * place before attributes are parsed; a name not found then is not looked up again later.
 */
#include "morvane/classes/ClassInfo.h"

#include "morvane/classes/ClassDirectory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "morvane/classes/TarnMessages.h"
#include "morvane/shell/ZENORError.h"

// Row order, not bit order, decides the order of the names setAttrName builds: mask 0x88 gives
// MonitorCommandPeriod (0x80) first, then NodeIDs (0x8).
const ReqAttr reqAttrList[reqAttrCnt] = {
    {"Name", 0x1},
    {"ResourceType", 0x2},
    {kAttrAggregateResource, 0x4},
    {"ActiveNodes", 0x10},
    {"StartCommandTimeout", 0x40},
    {"MonitorCommandPeriod", 0x80},
    {"NodeIDs", 0x8},
    {"MonitorCommandTimeout", 0x100},
    {"StopCommandTimeout", 0x200},
    {"CleanupCommandTimeout", 0x400},
    {"CleanupList", 0x800},
    {"IPVersion", 0x1000},
    {"RunCommandsSync", 0x2000},
    {"ContainerResource", 0x4000},
    {"ContainerResourceId", 0x8000},
    {kAttrAutoMonitor, 0x10000},
};

namespace {

// The directory of the layer above (the core object's, once there is one),
// which knows no class until it is installed.
class NoDirectory final : public ClassDirectory {
 public:
  ClassInfo* findClassByName(const char*) override { return nullptr; }
};

NoDirectory gNoDirectory;
// Never holds null, because setDefaultClassDirectory swaps null for gNoDirectory; classDirectory()
// relies on this when it dereferences the pointer.
std::atomic<ClassDirectory*> gDefaultDirectory{&gNoDirectory};
// Null means that nothing overrides the default.
std::atomic<ClassDirectory*> gDirectory{nullptr};

bool hasPrefix(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The elements of an array value, or none.
const qn_array_t* arrayOf(const qn_value_t* value) { return value != nullptr ? value->array : nullptr; }

// Element `i` of a structured element of an array, as a text or a number.
const char* sdText(const qn_value_t& v, std::uint32_t i) {
  if (v.sd == nullptr || i >= v.sd->element_count) return nullptr;
  // The type is checked before the union is read as a pointer; an element of another type counts
  // as having no name.
  if (v.sd->elements[i].data_type != QN_CHAR_PTR) return nullptr;
  return v.sd->elements[i].value.str;
}
std::uint32_t sdNumber(const qn_value_t& v, std::uint32_t i) {
  // A missing element reads as 0, so a share count entry that holds just a name gets the count 0.
  if (v.sd == nullptr || i >= v.sd->element_count) return 0;
  return v.sd->elements[i].value.u32;
}

}  // namespace

ClassDirectory& classDirectory() {
  ClassDirectory* dir = gDirectory.load();
  return dir != nullptr ? *dir : *gDefaultDirectory.load();
}
void setDefaultClassDirectory(ClassDirectory* dir) {
  gDefaultDirectory.store(dir != nullptr ? dir : &gNoDirectory);
}
void setClassDirectory(ClassDirectory* dir) { gDirectory.store(dir); }

// Keeps its own copy of the name, with null stored as an empty text. One management type is chosen
// from the bits: globalized wins over subdivided, and subdivided over centralized, so a class with
// all three bits set ends up globalized.
ClassInfo::ClassInfo(std::uint16_t classId, tn_rsrc_class_props_t properties, const char* name)
    : tn_class_id(classId), tn_properties(properties) {
  itsClsName = strdup(name != nullptr ? name : "");
  if (itsClsName == nullptr) throw std::bad_alloc();
  std::uint32_t mgmt = 0;
  if ((properties & kClsMtypeSubdivided) != 0) {
    mgmt = kClsMtypeSubdivided;
  } else if ((properties & kClsMtypeCentralized) != 0) {
    mgmt = kClsMtypeCentralized;
  }
  if ((properties & kClsMtypeGlobalized) != 0) mgmt = kClsMtypeGlobalized;
  itsMgmtType.store(mgmt);
  const bool ctrl = (properties & kClsHasCtrlInterface) != 0;
  its_Controllable.store(ctrl);
  itsHasOpState.store(ctrl);
  itsHasMoveState.store((properties & kClsSupportsMove) != 0);
  its_IsApplication = hasPrefix(itsClsName, kApplicationClassPrefix);
  its_IsStorageResource =
      hasPrefix(itsClsName, kLogicalVolumeClassPrefix) || hasPrefix(itsClsName, kVolumeGroupClassPrefix);
}

// The tables come from new[] and the texts from strdup, so each kind needs its own way of being
// freed.
ClassInfo::~ClassInfo() {
  delete[] itsStartSequence;
  delete[] itsSupportClass;
  delete[] itsShareCount;
  for (std::uint32_t i = 0; i < attrCnt; ++i) std::free(attrNames[i]);
  delete[] attrNames;
  std::free(itsClsName);
}

tn_rsrc_class_props_t ClassInfo::getProperties() {
  qn::MutexLock lk(itsLock);
  return tn_properties;
}

std::uint32_t ClassInfo::getType() {
  qn::MutexLock lk(itsLock);
  return itsRsrcType;
}

void ClassInfo::setType(std::uint32_t type) {
  qn::MutexLock lk(itsLock);
  // Types 0 to 2 are accepted. Any other value leaves the old type in place, and the error built
  // for it is released here, so the caller gets no sign of it.
  if (type < 3) {
    itsRsrcType = type;
    return;
  }
  cu_error_t* err = pkgError(kErrInvalidRsrcType, kRowInvalidRsrcType, __func__, __LINE__, __FILE__, nullptr,
                             static_cast<int>(type));
  if (err != nullptr) cu_rel_error_1(err);
}

// The tables below are sized by the array they are given; a later, longer
// array replaces the table, so a value never writes past it.
void ClassInfo::setStartSeq(const qn_value_t* value) {
  const qn_array_t* a = arrayOf(value);
  // A missing value or one without an array keeps the old table, while an empty array replaces it
  // with one of count 0.
  if (a == nullptr) return;
  const std::uint32_t n = a->element_count;
  auto* ids = new std::uint16_t[n == 0 ? 1 : n];
  for (std::uint32_t i = 0; i < n; ++i) {
    ClassInfo* other = classDirectory().findClassByName(a->elements[i].str);
    // An unknown class keeps its place with id 0, so positions still match the array: A, B, C with
    // B unknown gives idA, 0, idC and a count of 3.
    ids[i] = other != nullptr ? other->getClassId() : 0;
  }
  qn::MutexLock lk(itsLock);
  delete[] itsStartSequence;
  itsStartSequence = ids;
  itsStartSequenceCnt = n;
}

void ClassInfo::setSupportCls(const qn_value_t* value) {
  const qn_array_t* a = arrayOf(value);
  if (a == nullptr) return;
  const std::uint32_t n = a->element_count;
  auto* table = new classIdRel[n == 0 ? 1 : n];
  for (std::uint32_t i = 0; i < n; ++i) {
    ClassInfo* other = classDirectory().findClassByName(sdText(a->elements[i], 0));
    if (other != nullptr) {
      table[i] = {other->getClassId(), static_cast<Relationship>(sdNumber(a->elements[i], 1))};
    } else {
      // As in the start sequence, an unknown class keeps its row, so the count equals the array's
      // length.
      table[i] = {0, NONE};
    }
  }
  qn::MutexLock lk(itsLock);
  delete[] itsSupportClass;
  itsSupportClass = table;
  itsSupportClassCnt = n;
}

void ClassInfo::setShareCnt(const qn_value_t* value) {
  const qn_array_t* a = arrayOf(value);
  if (a == nullptr) return;
  const std::uint32_t n = a->element_count;
  auto* table = new classIdShrCnt[n == 0 ? 1 : n];
  std::uint32_t stored = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    ClassInfo* other = classDirectory().findClassByName(sdText(a->elements[i], 0));
    // Unlike the other two tables, this one drops unknown classes and closes the gap: of three
    // entries with the second unknown, the third lands in row 1 and the total is 2.
    if (other == nullptr) continue;
    table[stored++] = {other->getClassId(), sdNumber(a->elements[i], 1)};
  }
  qn::MutexLock lk(itsLock);
  delete[] itsShareCount;
  itsShareCount = table;
  itsShareCountTotal = stored;
}

// Hands out a copy made under the lock, which the caller must free with delete[]. An empty
// sequence gives count 0 and a null pointer.
void ClassInfo::getStartSeq(std::uint32_t& count, std::uint16_t*& ids) {
  qn::MutexLock lk(itsLock);
  count = itsStartSequenceCnt;
  ids = nullptr;
  if (count == 0) return;
  ids = new std::uint16_t[count];
  std::memcpy(ids, itsStartSequence, count * sizeof(std::uint16_t));
}

void ClassInfo::getShareCounts(std::uint32_t& count, classIdShrCnt*& entries) {
  qn::MutexLock lk(itsLock);
  count = itsShareCountTotal;
  entries = nullptr;
  if (count == 0) return;
  entries = new classIdShrCnt[count];
  std::memcpy(entries, itsShareCount, count * sizeof(classIdShrCnt));
}

// Returns the table itself, not a copy. It stays owned by this object, and the next array given to
// setSupportCls frees it.
const classIdRel* ClassInfo::getSupportCls() {
  qn::MutexLock lk(itsLock);
  return itsSupportClass;
}

std::uint32_t ClassInfo::getSupportCnt() {
  qn::MutexLock lk(itsLock);
  return itsSupportClassCnt;
}

void ClassInfo::modifyTO(const qn_value_t* value) {
  if (value != nullptr) itsTimeOut.store(value->u32);
}

void ClassInfo::setAttrName(std::uint32_t mask) {
  // Only bits of table rows count: a bit outside the table names nothing.
  std::uint32_t n = 0;
  // The first pass counts the matching rows to size the array, and the second fills it; both must
  // test the bits in the same way.
  for (const ReqAttr& row : reqAttrList) n += (mask & row.bit) != 0 ? 1 : 0;
  char** names = nullptr;
  std::uint32_t filled = 0;
  if (n != 0) {
    names = new char*[n];
    for (const ReqAttr& row : reqAttrList) {
      if ((mask & row.bit) == 0) continue;
      names[filled] = strdup(row.name);
      if (names[filled] == nullptr) throw std::bad_alloc();
      ++filled;
      // These flags are raised here but not lowered, so a later mask without the bit leaves them
      // true.
      if (std::strcmp(row.name, kAttrAggregateResource) == 0) itsHasAggregate.store(true);
      if (std::strcmp(row.name, kAttrAutoMonitor) == 0) its_SupportsAutoMonitor.store(true);
    }
  }
  // The old names go only after the new list is complete, as strdup may fail and throw before this
  // point.
  for (std::uint32_t i = 0; i < attrCnt; ++i) std::free(attrNames[i]);
  delete[] attrNames;
  attrNames = names;
  attrCnt = filled;
  setAttrNameAvail(true);
  tarnTrace(2, "ClassInfo %s: %u attribute names", itsClsName, attrCnt);
}

// The names stay owned by this object, and the next setAttrName frees them.
void ClassInfo::getAttrName(std::uint32_t& count, char**& names) const {
  count = attrCnt;
  names = attrNames;
}
