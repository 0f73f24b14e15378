// Class information: one record per resource class the daemon knows (its own
// classes and those of the resource managers whose resources it manages).
//
// The record is made from the class definition (id, properties, name) and
// filled in later by the class queries: class attributes (type, start
// sequence, supporting classes, share counts, control time-out), the names
// of the requested persistent attributes the class has, and which dynamic
// state attributes it has.
//
// Thread safety: itsLock guards the properties, the type, the supporting
// classes and the share counts; the start sequence is also kept under it
// here (its table may be replaced by a longer one). The flags and time-outs
// are single words read and written without a lock (atomics). The attribute
// names are written once by setAttrName before the record is used for
// registrations; getAttrName hands out the record's own array.
#pragma once

#include <atomic>
#include <cstdint>
#include "qn/mutex.h"

#include <moxa_rmf/qn_value.h>

#include "morvane/classes/ResEnums.h"
#include "qn/thread_annotations.h"
#include "tarn/tn.h"

// Class properties the daemon reads.
inline constexpr tn_rsrc_class_props_t kClsHasCtrlInterface = TN_RSRC_CLASS_HAS_CTRL_INTERFACE;
inline constexpr tn_rsrc_class_props_t kClsSupportsMove = TN_RSRC_CLASS_SUPPORTS_MOVE;
inline constexpr tn_rsrc_class_props_t kClsMtypeSubdivided = TN_RSRC_CLASS_MTYPE_SUBDIVIDED;
inline constexpr tn_rsrc_class_props_t kClsMtypeCentralized = TN_RSRC_CLASS_CENTRALIZED;
inline constexpr tn_rsrc_class_props_t kClsMtypeGlobalized = TN_RSRC_CLASS_GLOBALIZED;

// The resource type of a class whose type is not known yet.
inline constexpr std::uint32_t kClsTypeUnknown = 0x7fffffff;

// Class-name prefixes of application and storage-resource classes.
inline constexpr char kApplicationClassPrefix[] = "Quor.Application";
inline constexpr char kLogicalVolumeClassPrefix[] = "Quor.LogicalVolume";
inline constexpr char kVolumeGroupClassPrefix[] = "Quor.VolumeGroup";

// Bits of the state attributes queried (setStateQueried).
inline constexpr std::uint32_t kQueriedOpState = 1;
inline constexpr std::uint32_t kQueriedOpQuorumState = 2;
inline constexpr std::uint32_t kQueriedHealthState = 4;
inline constexpr std::uint32_t kQueriedAllStates = 7;

// One row of the requested-attribute table: a persistent resource attribute
// the daemon reads, and its bit in the attribute-name mask.
struct ReqAttr {
  const char* name;
  std::uint32_t bit;
};
inline constexpr int reqAttrCnt = 16;
extern const ReqAttr reqAttrList[reqAttrCnt];
inline constexpr char kAttrAggregateResource[] = "AggregateResource";
inline constexpr char kAttrAutoMonitor[] = "AutoMonitor";

struct classIdRel {
  std::uint32_t id;  // class id (16 bits)
  Relationship rel;
};
struct classIdShrCnt {
  std::uint32_t id;
  std::uint32_t cnt;
};

class ClassInfo {
 public:
  ClassInfo(std::uint16_t classId, tn_rsrc_class_props_t properties, const char* name);
  ~ClassInfo();
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;

  std::uint16_t getClassId() const { return tn_class_id; }
  // The name itself ("" for a record made without one).
  const char* getClsName() const { return itsClsName; }
  tn_rsrc_class_props_t getProperties();
  std::uint32_t getType();

  // ---- class attributes ----
  // A type of 3 or more is refused: the type stays and 2621-106 is traced.
  void setType(std::uint32_t type);
  // Each takes an array value (null: nothing changes). Names without class
  // information: start sequence id 0, supporting class {0, NONE}, share
  // count dropped. A later, longer array gets a table of its own length.
  void setStartSeq(const qn_value_t* value);
  void setSupportCls(const qn_value_t* value);
  void setShareCnt(const qn_value_t* value);
  // New copies (the caller frees with delete[]); 0 and null when empty.
  void getStartSeq(std::uint32_t& count, std::uint16_t*& ids);
  void getShareCounts(std::uint32_t& count, classIdShrCnt*& entries);
  // The table itself (valid while the record lives and no later
  // setSupportCls replaces it) and its length.
  const classIdRel* getSupportCls();
  std::uint32_t getSupportCnt();
  void modifyTO(const qn_value_t* value);
  // The class's retry count does not change the online retries.
  void modifyRetryCnt(const qn_value_t* value) { (void)value; }
  void modifyDependsOn(bool b) { itsDependsOn.store(b); }
  bool hasDependsOn() const { return itsDependsOn.load(); }

  // ---- attribute names ----
  // Builds the names of the rows of reqAttrList whose bits are in `mask`,
  // in table order; marks the names available.
  void setAttrName(std::uint32_t mask);
  // The record's own array (not copied) and its count.
  void getAttrName(std::uint32_t& count, char**& names) const;

  // ---- flags ----
  bool clsAttrAvail() const { return itsClsAttrAvail.load(); }
  void setClsAttrAvail(bool v) { itsClsAttrAvail.store(v); }
  bool attrNameAvail() const { return itsAttrNameAvail.load(); }
  void setAttrNameAvail(bool v) { itsAttrNameAvail.store(v); }
  // True when every bit of `mask` has been queried.
  bool stateQueried(std::uint32_t mask) const { return (itsStateQueried.load() & mask) == mask; }
  void setStateQueried(std::uint32_t bits) { itsStateQueried.fetch_or(bits); }
  bool getOpState() const { return itsHasOpState.load(); }
  void setOpState(bool v) { itsHasOpState.store(v); }
  bool getOpQuorumState() const { return itsHasOpQuorumState.load(); }
  void setOpQuorumState(bool v) { itsHasOpQuorumState.store(v); }
  bool getHealthState() const { return itsHasHealthState.load(); }
  void setHealthState(bool v) { itsHasHealthState.store(v); }
  bool getHasMoveState() const { return itsHasMoveState.load(); }
  bool getSupportsMove() const { return itsHasMoveState.load(); }
  bool hasAggregate() const { return itsHasAggregate.load(); }
  bool isMyClass() const { return itsIsMyClass.load(); }
  void setMyClass(bool v) { itsIsMyClass.store(v); }
  bool isControllable() const { return its_Controllable.load(); }
  std::uint32_t getMgmtType() const { return itsMgmtType.load(); }
  void setMgmtType(std::uint32_t v) { itsMgmtType.store(v); }
  std::uint32_t getOnlineTO() const { return itsTimeOut.load(); }
  std::uint32_t getPendingTO() const { return itsPendingTO.load(); }
  std::int32_t getRetries() const { return its_OnlineRetries.load(); }
  bool isApplication() const { return its_IsApplication; }
  bool supportsAutoMonitor() const { return its_SupportsAutoMonitor.load(); }
  // False for a null record.
  static bool isStorageResource(const ClassInfo* info) {
    return info != nullptr && info->its_IsStorageResource;
  }

 private:
  const std::uint16_t tn_class_id;
  tn_rsrc_class_props_t tn_properties QN_GUARDED_BY(itsLock);
  char* itsClsName;
  std::atomic<bool> itsClsAttrAvail{false};
  std::atomic<bool> itsAttrNameAvail{false};
  std::atomic<std::uint32_t> itsStateQueried{0};
  std::atomic<bool> itsHasOpState{false};
  std::atomic<bool> itsHasMoveState{false};
  std::atomic<bool> itsHasOpQuorumState{false};
  std::atomic<bool> itsHasHealthState{false};
  std::atomic<bool> itsHasAggregate{false};
  std::atomic<bool> itsIsMyClass{false};
  std::atomic<bool> itsDependsOn{false};
  std::atomic<bool> its_Controllable{false};
  std::uint32_t itsRsrcType QN_GUARDED_BY(itsLock) = kClsTypeUnknown;
  std::uint16_t* itsStartSequence QN_GUARDED_BY(itsLock) = nullptr;
  std::uint32_t itsStartSequenceCnt QN_GUARDED_BY(itsLock) = 0;
  std::atomic<std::uint32_t> itsMgmtType{0};
  std::uint32_t itsSupportClassCnt QN_GUARDED_BY(itsLock) = 0;
  classIdRel* itsSupportClass QN_GUARDED_BY(itsLock) = nullptr;
  classIdShrCnt* itsShareCount QN_GUARDED_BY(itsLock) = nullptr;
  std::uint32_t itsShareCountTotal QN_GUARDED_BY(itsLock) = 0;
  std::atomic<std::uint32_t> itsTimeOut{10};
  std::atomic<std::uint32_t> itsPendingTO{10};
  std::atomic<std::int32_t> its_OnlineRetries{5};
  bool its_IsApplication = false;
  std::atomic<bool> its_SupportsAutoMonitor{false};
  bool its_IsStorageResource = false;
  qn::Mutex itsLock;
  char** attrNames = nullptr;
  std::uint32_t attrCnt = 0;
};
