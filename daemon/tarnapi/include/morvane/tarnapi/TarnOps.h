// The core object's synchronous operations on other resource managers:
// class and attribute queries, handle validation with the not-exist list,
// enumeration by selection, and the event registration of one managed
// resource.
//
// Each builds one or two command groups through the TarnPort, waits on its
// own ConditionBundle (never on the session dispatch thread) and reads the
// answers. Deadlines go through qn::clock(). On a time-out every response
// still pending is told not to signal and released; it deletes itself if
// its answer comes later, and touches nothing of the caller's.
//
// Thread safety: every operation may run on several threads at once; each
// call has its own bundle, records and groups. The not-exist list has its
// own lock.
#pragma once

#include <cstdint>
#include <list>

#include <cu_handle.h>

#include "morvane/tarnapi/CompCB.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/tarnapi/TarnCore.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnResource.h"
#include "qn/mutex.h"
#include "tarn/tn.h"

class ClassInfo;

// Event expressions of the registrations by handle.
inline constexpr char kExprConfigChanged[] = "ConfigChanged";
inline constexpr char kExprMoveState[] = "MoveState.State!=MoveState.State@P";
inline constexpr char kExprOpQuorumState[] = "OpQuorumState!=OpQuorumState@P";
inline constexpr char kExprOpState[] = "OpState!=OpState@P";
inline constexpr char kExprHealthState[] = "HealthState!=HealthState@P";
inline constexpr char kAttrAutoMonitorName[] = "AutoMonitor";

// Deadlines (seconds).
inline constexpr int kClassQueryWait = 30;
inline constexpr int kClassQueryRetries = 2;
inline constexpr int kRequestWait = 60;
inline constexpr int kMinSecondGroupWait = 30;

// How the daemon ends when a class query fails while it starts (ZENOR_die
// unless replaced; a replacement that returns lets the operation return).
using TarnFatalExit = void (*)(int code, unsigned line, const char* file, const char* msg);
void setTarnFatalExit(TarnFatalExit fatal);

// Reads the domain's classes again into `core`, adding those it does not
// know yet (known ones stay as they are: objects point at them). It waits
// for the answer, so it never runs on the session's dispatch thread.
using TarnClassReader = void (*)(TarnCore* core);
// The daemon's reader asks its session (gpQUIVSession); null puts it back.
void setTarnClassReader(TarnClassReader reader);

class TarnOps {
 public:
  // Null core or port: the daemon's (tarnCore(), tarnPort()).
  explicit TarnOps(TarnCore* core = nullptr, TarnPort* port = nullptr, CompCBPool* pool = nullptr);

  // Makes sure the class's attributes, attribute names and the three state
  // attributes are known. True: the answers did not come in time (not while
  // starting). Throws ZENORError 2621-105 (unknown class), 2621-103 (no
  // control interface with chkCtrl), and a CErrorException when a step or
  // an answer fails; while starting such a failure ends the daemon
  // (restart). A class not known yet is looked for once more among the
  // domain's classes first (its manager may have started after the daemon
  // read them).
  bool getRsrcClsAttr(std::uint16_t id, ClassInfo*& pInfo, bool chkCtrl, ZenorInit::initializing init);
  // By name; a name without class information throws 2621-105 with id 0.
  bool getRsrcClsAttr(const char* className, ClassInfo*& pInfo, bool chkCtrl, ZenorInit::initializing init);
  // Whether some manager of the domain serves the class (looked for once
  // more among the domain's classes when it is not known yet); a class
  // that is not installed is no error, so nothing is thrown or packaged.
  bool isServedClass(const char* className);

  // Validates `cnt` handles. With `RHOkay` every result is written there (1
  // exists, -1 does not, 0 no answer); without, handles of the daemon's own
  // classes are checked against its lists and the rest sent. True: the wait
  // timed out, or (RHOkay null) a handle did not exist and `relax` is
  // false. Throws CErrorException for the other failures.
  bool validateRsrcRH(const qn_resource_handle* rsrcHndl, std::int32_t* RHOkay, std::uint32_t cnt,
                      bool relax);
  void addToNotExist(qn_resource_handle rh);
  bool doesNotExist(qn_resource_handle rh);

  // Counts the resources of a class that match a selection into `*count`
  // (0 on an error or no answer within 60 s); with count 0 the options
  // become TN_REG_OPTS_NONE. False when a step failed.
  bool enumRsrcBySlct(const char* selection, const char* className, std::uint32_t* count,
                      tn_reg_opts_t* opts);

  // Whether resources of the class may serve in the role (RESOURCE, SOURCE,
  // TGTMBR, EQUMBR); a class query that timed out makes it invalid.
  // Exceptions of getRsrcClsAttr pass through.
  bool isValidClassforKind(std::uint16_t classId, ResKind kind, ZenorInit::initializing init);
  // Whether the handle may serve in the role; with `find` the object it
  // names (or null) in pRes; with `emptyGroup` whether a group named as a
  // target has no members. Throws ZENORError 2621-105 for an unknown class.
  bool isValidRHforKind(const qn_resource_handle* rh, ResKind kind, ResBase*& pRes, bool find,
                        bool* emptyGroup, ZenorInit::initializing init);
  // Registers a managed resource for its events. Never throws; false on any
  // failure, after which the resource has left the managed-resource list.
  bool regRsrcEvnt(TarnResource* pRsrc, ZenorInit::initializing init);
  // Turns an array of handles (qn_resource_handle pointers) into objects:
  // existing valid ones as they are, a new registered managed resource for
  // every other; all in `listRsrc` (when given), existing first. Never
  // throws; false on any failure.
  bool regRsrcListByRH(const qn_array_t* mbr, std::list<ResBase*>* listRsrc, ResKind kind,
                       ZenorInit::initializing init, bool chkCtrl);
  // Registers the container `rsrc` (may be null) for the events of the
  // resources of `className` matching `selection` (SlctRegistration.h):
  // configuration changes, operational state and, where the class has
  // them, move, operational-quorum and health state. `secondary`: no
  // enumeration, no first event, callbacks that ignore every event. True:
  // every registration was made (the state groups may have timed out).
  // False: the enumeration failed, the configuration-change group timed
  // out (2621-019), a registration was refused or a step failed; the
  // container's registrations are then undone (unreg(false)). A refused
  // registration ends its group's wait at once. Never throws.
  bool regRsrcListBySlct(const char* selection, const char* className, ResBase* rsrc, bool chkCtrl,
                         bool secondary);

 private:
  TarnCore* core();
  TarnPort* port();
  CompCBPool& pool();
  // The class of `id` (or `name`), read again from the domain when it is
  // not known yet; null when the domain serves none such.
  ClassInfo* knownClass(std::uint16_t id, const char* name);

  TarnCore* core_;
  TarnPort* port_;
  CompCBPool* pool_;
  qn::Mutex notExistLock_;
  std::list<qn_resource_handle> notExistRH QN_GUARDED_BY(notExistLock_);
};

// The daemon's operations (over tarnCore() and tarnPort()).
TarnOps& tarnOps();
