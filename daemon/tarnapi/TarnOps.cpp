/*
 * Asks the Tarn resource manager about classes and handles, and registers resources for events, as
 * calls that block until the answers are in or the time is up. An operation opens a command group,
 * pairs requests with responses in a completion record, sends the group and sleeps on a
 * ConditionBundle until the counters in aValue are worked down. Failures travel as OpFailure to a
 * catch block that gives up responses, record and bundle. Registration also settles who owns each
 * callback, which must happen before the responses go. The meaning of a true result differs
 * between the methods.
 */
#include "morvane/tarnapi/TarnOps.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "morvane/shell/SysLog.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "morvane/shell/Threads.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/shell/ZENOR_die.h"

namespace {

constexpr char kRevision[] = "1.1";

void dieByDefault(int code, unsigned line, const char* file, const char* msg) {
  ZENOR_die(code, line, file, msg);
}
// Swappable through setTarnFatalExit, where null brings dieByDefault back. getRsrcClsAttr calls it
// when a class query fails during start-up and then returns true, so a replacement that returns
// lets the caller go on with a failed result.
std::atomic<TarnFatalExit> gFatal{&dieByDefault};

// An absolute point on the monotonic clock. A loop that computes it once keeps its total wait
// bounded however often it is woken, as the registration waits do; getRsrcClsAttr computes it anew
// for each wait, so there a wake-up starts a fresh period.
qn::MonoTime deadlineIn(int seconds) { return qn::clock().now() + std::chrono::seconds(seconds); }

// A failure inside an operation, carried to its one place of handling.
struct OpFailure {
  // The catch block that receives it must either release it with cu_rel_error_1 or hand it to
  // throwFailure. Null is a failure with nothing packaged, such as fail(nullptr) for a handle of
  // an own class that is in no list.
  cu_error_t* error;  // owned; may be null
};

[[noreturn]] void fail(cu_error_t* error) { throw OpFailure{error}; }

// 2621-018 for a step that failed.
[[noreturn]] void failStep(const char* step, int rc) {
  // The location recorded is that of this helper, not of its caller, so the step name and rc are
  // what tell one failed call from another.
  fail(pkgError(kErrCallFailed, kRowCallFailed, __func__, __LINE__, __FILE__, nullptr, step, rc));
}

// Runs a framework call; its failures become a failed step.
template <typename F>
auto step(const char* name, F f) -> decltype(f()) {
  // The result of f passes through unchanged. A QUIV error keeps its errno as rc and an allocation
  // failure becomes ENOMEM; other exceptions leave as they are, and only the registration methods
  // have a handler for those.
  try {
    return f();
  } catch (const OpFailure&) {
    throw;
  } catch (const QUIVOperErrorV1& e) {
    failStep(name, static_cast<int>(e.getErrno()));
  } catch (const std::bad_alloc&) {
    failStep(name, ENOMEM);
  }
}

[[noreturn]] void throwFailure(cu_error_t* error) {
  throw ZENORError(__func__, __LINE__, __FILE__, error, pTrace);
}

// For the error of a response: an error object counts whatever its number, unless
// isToleratedErrnum accepts that number. A refusal whose number is 0 is therefore still put to
// that test and not waved through.
bool errorFails(const cu_error_t* e) { return e != nullptr && !isToleratedErrnum(ZENOR_get_error_num(e)); }
// For the error left in a callback: here number 0 means no failure, unlike in errorFails. The two
// are not interchangeable, since a packaged refusal without a Tarn number would pass this test.
bool callbackFails(const cu_error_t* e) {
  if (e == nullptr) return false;
  const unsigned n = ZENOR_get_error_num(e);
  return n != 0 && !isToleratedErrnum(n);
}

}  // namespace

void setTarnFatalExit(TarnFatalExit fatal) { gFatal.store(fatal != nullptr ? fatal : &dieByDefault); }

namespace {

// Request and response are locals, so this relies on the session being done with both when
// submitRequest returns. A failure is only traced: knownClass then finds the class still missing
// and reports that through its null result.
void readClassesOnSession(TarnCore* core) {
  if (gpQUIVSession == nullptr || core == nullptr) return;
  QUIVQdefResClassRequestV1 req(nullptr, 1);
  QdefClsResp resp(core, false);
  try {
    gpQUIVSession->submitRequest(&req, &resp);
  } catch (const std::exception& e) {
    tarnTrace(1, "reading the domain's classes again: %s", e.what());
  }
}

std::atomic<TarnClassReader> gClassReader{&readClassesOnSession};

}  // namespace

void setTarnClassReader(TarnClassReader reader) {
  gClassReader.store(reader != nullptr ? reader : &readClassesOnSession);
}

// Looks by name when one is given and by id otherwise, so knownClass(0, "X") ignores the 0. A miss
// has the domain's classes read again once and is followed by a second look. Nothing remembers a
// miss, so a class that is not installed costs such a read on each call.
ClassInfo* TarnOps::knownClass(std::uint16_t id, const char* name) {
  TarnCore* c = core();
  if (c == nullptr) return nullptr;
  auto look = [&] { return name != nullptr ? c->findClassByName(name) : c->getClsInfo(id); };
  if (ClassInfo* info = look()) return info;
  gClassReader.load()(c);
  ClassInfo* info = look();
  // A class still missing is the caller's to tell (an error, or a class
  // that is simply not installed).
  if (info != nullptr) {
    tarnTrace(1, "class %s (id %#x) found among the domain's classes read again", name != nullptr ? name : "",
              static_cast<unsigned>(id));
  }
  return info;
}

TarnOps::TarnOps(TarnCore* core, TarnPort* port, CompCBPool* pool) : core_(core), port_(port), pool_(pool) {}

TarnCore* TarnOps::core() { return core_ != nullptr ? core_ : tarnCore(); }
// Asked afresh on each call when no port was given to the constructor, and the result may be null.
// That is why the operations test it before use and the failure paths ask again before finishing a
// group.
TarnPort* TarnOps::port() { return port_ != nullptr ? port_ : tarnPort(); }
CompCBPool& TarnOps::pool() { return pool_ != nullptr ? *pool_ : compCBPool(); }

TarnOps& tarnOps() {
  // Made on the first call and not deleted, so the reference stays valid for code that still runs
  // while static objects are being destroyed.
  static TarnOps* ops = new TarnOps();
  return *ops;
}

// ---------------------------------------------------------------- class queries

bool TarnOps::isServedClass(const char* className) {
  return className != nullptr && knownClass(0, className) != nullptr;
}

bool TarnOps::getRsrcClsAttr(const char* className, ClassInfo*& pInfo, bool chkCtrl,
                             ZenorInit::initializing init) {
  ClassInfo* info = className != nullptr ? knownClass(0, className) : nullptr;
  if (info == nullptr) {
    throwError(kErrInvalidClassId, kRowInvalidClassId, __func__, __LINE__, __FILE__, nullptr, 0);
  }
  return getRsrcClsAttr(info->getClassId(), pInfo, chkCtrl, init);
}

// Returns false when the class information is complete and true when the query timed out or failed
// during start-up; other failures throw ZENORError. pInfo is set as soon as the class is known, so
// it also points to the class when the result is true or the control check throws. An own class
// returns before that check and before anything is sent.
bool TarnOps::getRsrcClsAttr(std::uint16_t id, ClassInfo*& pInfo, bool chkCtrl,
                             ZenorInit::initializing init) {
  ClassInfo* info = knownClass(id, nullptr);
  if (info == nullptr) {
    throwError(kErrInvalidClassId, kRowInvalidClassId, __func__, __LINE__, __FILE__, nullptr,
               static_cast<unsigned>(id));
  }
  pInfo = info;
  if (info->isMyClass()) return false;
  if (chkCtrl && (info->getProperties() & kClsHasCtrlInterface) == 0) {
    throwError(kErrNoCtrlInterface, kRowNoCtrlInterface, __func__, __LINE__, __FILE__, nullptr,
               info->getClsName());
  }
  if (info->getMgmtType() == kClsMtypeSubdivided) info->setType(0);
  // Only what is still missing is asked for below. With all of it present no group is opened at
  // all, so repeated calls for a known class cost no request.
  if (info->clsAttrAvail() && info->attrNameAvail() && info->stateQueried(kQueriedAllStates)) {
    return false;
  }

  const char* name = info->getClsName();
  const bool starting = init != ZenorInit::NORMAL;
  ConditionBundle* bundle = nullptr;
  CompCB* cb = nullptr;
  bool groupOpen = false;
  bool sent = false;
  unsigned group = 0;
  bool timedOut = false;
  QryClsPAttrResp* clsResp = nullptr;
  QdefPAttrResp* pattrResp = nullptr;
  QdefDAttrResp* dResp[3] = {nullptr, nullptr, nullptr};
  // Runs on both the success and the failure path, with null for each response that was not needed
  // or not reached; deleteSelf has to accept that.
  auto releaseAll = [&] {
    QryClsPAttrResp::deleteSelf(clsResp);
    QdefPAttrResp::deleteSelf(pattrResp);
    for (QdefDAttrResp* r : dResp) QdefDAttrResp::deleteSelf(r);
  };
  try {
    TarnPort* p = port();
    if (p == nullptr) failStep("new QUIVCommandGroup", ENOTCONN);
    cb = pool().newCompCB();
    // A record goes with its second release. With the first made here, a group that was sent
    // leaves the other to its completion, and this method makes it only where nothing went out:
    // for an empty group or a failure before sending. Releasing cb after a successful send would
    // be one release too many.
    cb->deleteMe();  // the requester's release, made early
    group = step("new QUIVCommandGroup", [&] { return p->newGroup(); });
    groupOpen = true;
    cb->setGroup(group);
    bundle = ConditionBundle::create();
    BundleLock lk(bundle);
    // One slot for each possible query: 0 for the class attributes, 1 for the persistent
    // attributes and 2 + QType for the dynamic states, so the three types must number 0 to 2. A
    // slot is 1 while its answer is due, 0 when answered or never asked for, and -1 once inspect
    // has looked at it.
    for (int i = 0; i < 5; ++i) bundle->aValue[i] = 0;

    auto submit = [&](QUIVRequestRootV1* req, zenor_request_object_type_t kind, QUIVResponseBaseV1* resp,
                      int slot) QN_REQUIRES(bundle->aMutex) {
      cb->addRequest(req, kind, resp);
      step("submitRequest", [&] {
        p->submitRequest(group, req, resp);
        return 0;
      });
      // Set after the submit but with aMutex still held from before it, so an answer that clears
      // the slot under that mutex cannot come first and be overwritten. A submit that throws
      // leaves the slot at 0.
      bundle->aValue[slot] = 1;
    };
    if (!info->clsAttrAvail()) {
      auto* req = step("new QUIVQueryPersistentClassAttrsRequest",
                       [&] { return new QUIVQueryPersistentClassAttrsRequestV1(name, nullptr, 0); });
      clsResp = new QryClsPAttrResp(info, bundle);
      submit(req, QUIV_QDEF_ATTR_CLASS_REQUEST, clsResp, 0);
    }
    if (!info->attrNameAvail()) {
      auto* req = step("new QUIVQdefPAttrRequest",
                       [&] { return new QUIVQdefPAttrRequestV1(name, 1, 0, nullptr, 0); });
      pattrResp = new QdefPAttrResp(info, bundle);
      submit(req, QUIV_QDEF_ATTR_PERS_REQUEST, pattrResp, 1);
    }
    const struct {
      std::uint32_t bit;
      QdefDAttrResp::QType type;
    } kStates[] = {{kQueriedOpState, QdefDAttrResp::OPSTATE},
                   {kQueriedOpQuorumState, QdefDAttrResp::OPQUORUMSTATE},
                   {kQueriedHealthState, QdefDAttrResp::HEALTHSTATE}};
    for (const auto& st : kStates) {
      if (info->stateQueried(st.bit)) continue;
      const char* attr = QdefDAttrResp::attrName(st.type);
      auto* req =
          step("new QUIVQdefDAttrRequest", [&] { return new QUIVQdefDAttrRequestV1(name, 1, 0, &attr, 1); });
      dResp[st.type] = new QdefDAttrResp(info, bundle, st.type);
      submit(req, QUIV_QDEF_ATTR_DYN_REQUEST, dResp[st.type], 2 + st.type);
    }

    // With nothing in the group no completion will run, so the group is finished and the record's
    // remaining release made by hand. Clearing groupOpen and cb keeps the catch block from doing
    // either a second time.
    if (p->isGroupEmpty(group)) {
      groupOpen = false;
      p->finishedCommandGroup(group);
      CompCB::deleteMe(cb);
      cb = nullptr;
    } else {
      step("sendCommandGroup", [&] {
        p->sendCommandGroup(group, cb);
        return 0;
      });
      sent = true;  // the completion finishes the group and releases the record
      int retries = kClassQueryRetries;
      SyncResponse* bySlot[3] = {clsResp, pattrResp, dResp[0]};
      const char* slotNames[3] = {"QryClsPAttrResp", "QdefPAttrResp", "QdefDAttrResp"};
      // Each answered slot is looked at once; also when the last answers
      // come with a time-out, so that their errors are not missed.
      auto inspect = [&]() QN_REQUIRES(bundle->aMutex) {
        for (int s = 0; s < 3; ++s) {
          if (bundle->aValue[s] != 0) continue;
          tarnTrace(2, "getRsrcClsAttr %s: %s answered", name, slotNames[s]);
          if (bySlot[s] != nullptr && bySlot[s]->getError() != nullptr) {
            // The error is copied because the response keeps its own and is released in the catch
            // block. Throwing with the mutex held is fine here: lk is a local of the try block, so
            // unwinding unlocks it before the catch block releases the bundle.
            fail(cu_dup_error_1(bySlot[s]->getError()));
          }
          // Keeps the next wake-up from looking at this slot again. If slot 0 is answered first
          // and slot 1 later, the first pass turns slot 0 into -1 and the second handles slot 1
          // alone.
          bundle->aValue[s] = -1;
        }
      };
      while (bundle->anyPending(5)) {
        // Each wait gets the full kClassQueryWait. Wake-ups do not use up retries, only time-outs
        // do, and the number is not refilled: were kClassQueryRetries 2, the third time-out would
        // end the call.
        const bool woken = bundle->waitUntil(deadlineIn(kClassQueryWait)) == std::cv_status::no_timeout;
        inspect();
        if (woken) continue;
        if (!bundle->anyPending(5)) break;
        if (retries > 0) {
          // A retry sends nothing again, it only waits longer for the answers already due. The
          // packaged error is released at once, as the call has not failed yet.
          --retries;
          if (cu_error_t* e = pkgError(kErrAttrQueryTimeout, kRowAttrQueryTimeout, __func__, __LINE__,
                                       __FILE__, nullptr, name)) {
            cu_rel_error_1(e);
          }
          continue;
        }
        timedOut = true;
        cb->doNotSignal();
        fail(pkgError(kErrAttrQueryTimeout, kRowAttrQueryTimeout, __func__, __LINE__, __FILE__, nullptr,
                      name));
      }
    }
    // The mutex belongs to the bundle, so the hold has to end before the bundle is released below.
    lk.unlock();
    releaseAll();
    ConditionBundle::release(bundle);
    return false;
  } catch (OpFailure& f) {
    // Every response is released, also after a time-out: a late answer then
    // deletes its response and touches nothing else.
    releaseAll();
    ConditionBundle::release(bundle);
    // Only for a group that never went out; for one that was sent, the completion finishes the
    // group and makes the record's second release. groupOpen is tested separately because newGroup
    // itself may have failed, which leaves a record but no group.
    if (cb != nullptr && !sent) {
      if (groupOpen) {
        if (TarnPort* p = port()) p->finishedCommandGroup(group);
      }
      CompCB::deleteMe(cb);
    }
    const std::size_t len = std::strlen(name) + 1;
    if (starting) {
      log_sysmsg(kTmplClsQueryFailedStartup, __FILE__, __LINE__, kRevision, 1, name, static_cast<int>(len),
                 nullptr);
      if (f.error != nullptr) cu_rel_error_1(f.error);
      gFatal.load()(kDieRestart, __LINE__, __FILE__, "class query failed");
      return true;
    }
    log_sysmsg(kTmplClsQueryFailed, __FILE__, __LINE__, kRevision, 1, name, static_cast<int>(len), nullptr);
    // A time-out outside start-up is reported by the result, so its error is released here. In the
    // remaining case the error goes to throwFailure with the exception and must not be released as
    // well.
    if (timedOut) {
      if (f.error != nullptr) cu_rel_error_1(f.error);
      return true;
    }
    throwFailure(f.error);
  }
}

// ---------------------------------------------------------------- validation

void TarnOps::addToNotExist(qn_resource_handle rh) {
  qn::MutexLock lk(notExistLock_);
  // Appended without a look for duplicates: a handle found missing twice stands here twice.
  // doesNotExist stops at the first match, so this costs only space and search time.
  notExistRH.push_back(rh);
}

bool TarnOps::doesNotExist(qn_resource_handle rh) {
  qn::MutexLock lk(notExistLock_);
  for (const qn_resource_handle& h : notExistRH) {
    if (cu_rsrcs_are_same(&h, &rh) != 0) return true;
  }
  return false;
}

bool TarnOps::validateRsrcRH(const qn_resource_handle* rsrcHndl, std::int32_t* RHOkay, std::uint32_t cnt,
                             bool relax) {
  // Two modes. With RHOkay all the handles are sent and result i belongs to handle i. Without it,
  // handles of own classes are checked against the object lists and only the rest go out, so
  // positions shift: for an own handle A and a foreign B, send holds B alone and result 0 is B's.
  // False means the check ran through; true means a time-out, or a failure with missing handles
  // when there is no RHOkay; other failures throw.
  bool someMissing = false;
  bool timedOut = false;
  ConditionBundle* bundle = nullptr;
  CompCB* cb = nullptr;
  ValidRHResp* resp = nullptr;
  bool groupOpen = false;
  bool sent = false;
  unsigned group = 0;
  try {
    std::vector<qn_resource_handle> send;
    if (rsrcHndl == nullptr && cnt != 0) failStep("validateRsrcRH", EINVAL);
    if (RHOkay != nullptr) {
      send.assign(rsrcHndl, rsrcHndl + cnt);
    } else {
      TarnCore* c = core();
      for (std::uint32_t i = 0; i < cnt; ++i) {
        const std::uint32_t cid = cu_get_resource_class_id(&rsrcHndl[i]);
        ClassInfo* info = c != nullptr ? c->getClsInfo(static_cast<std::uint16_t>(cid)) : nullptr;
        if (info == nullptr) {
          // With relax, the resource manager is asked all the same.
          if (!relax) {
            fail(
                pkgError(kErrInvalidClassId, kRowInvalidClassId, __func__, __LINE__, __FILE__, nullptr, cid));
          }
          send.push_back(rsrcHndl[i]);
        } else if (info->isMyClass()) {
          // A handle of an own class is answered from this daemon's object lists without a
          // request. c cannot be null here, because info came from it.
          const bool known = c->hasObject(LISTRG, &rsrcHndl[i]) || c->hasObject(LISTMGDRSRC, &rsrcHndl[i]) ||
                             c->hasObject(LISTMGDREL, &rsrcHndl[i]) || c->hasObject(LISTEQU, &rsrcHndl[i]);
          if (!known && !relax) fail(nullptr);
        } else {
          send.push_back(rsrcHndl[i]);
        }
      }
    }
    // Leaves before a bundle, record or group exists, so there is nothing to release.
    if (send.empty()) return false;
    const auto n = static_cast<std::uint32_t>(send.size());
    TarnPort* p = port();
    if (p == nullptr) failStep("new QUIVCommandGroup", ENOTCONN);
    bundle = ConditionBundle::create();
    BundleLock lk(bundle);
    bundle->aValue[0] = static_cast<std::int32_t>(n);
    cb = pool().newCompCB();
    group = step("new QUIVCommandGroup", [&] { return p->newGroup(); });
    groupOpen = true;
    cb->setGroup(group);
    auto* req =
        step("new QUIVValidateRHRequest", [&] { return new QUIVValidateRHRequestV1(send.data(), n); });
    resp = new ValidRHResp(bundle, n, send.data());
    cb->addRequest(req, QUIV_VALIDATERH_REQUEST, resp);
    step("submitRequest", [&] {
      p->submitRequest(group, req, resp);
      return 0;
    });
    step("sendCommandGroup", [&] {
      p->sendCommandGroup(group, cb);
      return 0;
    });
    sent = true;
    const qn::MonoTime deadline = deadlineIn(kRequestWait);
    while (bundle->aValue[0] > 0) {
      // The deadline is fixed before the loop, so early wake-ups do not stretch the wait. The
      // count is read again after a time-out because the last answer may have arrived together
      // with it, which is a success.
      if (bundle->waitUntil(deadline) == std::cv_status::timeout && bundle->aValue[0] > 0) {
        resp->doNotSignal();
        timedOut = true;
        tarnTrace(1, "validateRsrcRH: time-out");
        fail(pkgError(kErrRegTimeout, kRowRegTimeout, __func__, __LINE__, __FILE__, nullptr));
      }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::int32_t r = resp->result(i);
      if (RHOkay != nullptr) RHOkay[i] = r;
      // A negative result means the resource does not exist. With results 0, -1, 0 the second
      // handle is remembered for doesNotExist. This comes before the error check, so missing
      // handles are recorded and RHOkay is filled even if the call then fails; after a time-out
      // neither happens.
      if (r < 0) {
        someMissing = true;
        addToNotExist(send[i]);
      }
    }
    if (resp->getError() != nullptr && !relax) fail(cu_dup_error_1(resp->getError()));
    lk.unlock();
    // The requester's release is made only now, unlike in getRsrcClsAttr, where it comes first.
    // The catch block therefore makes it too, and adds the completion's release if the group was
    // not sent.
    CompCB::deleteMe(cb);
    ValidRHResp::deleteSelf(resp);
    ConditionBundle::release(bundle);
    return false;
  } catch (OpFailure& f) {
    if (cb != nullptr && !sent) {
      if (groupOpen) {
        if (TarnPort* p = port()) p->finishedCommandGroup(group);
      }
      CompCB::deleteMe(cb);  // in place of the completion that never runs
    }
    CompCB::deleteMe(cb);
    ValidRHResp::deleteSelf(resp);
    ConditionBundle::release(bundle);
    // Without RHOkay the caller has no other way to learn of missing handles, so they turn the
    // failure into a true result. A caller with RHOkay sees them in the array and gets the error
    // as an exception.
    if (timedOut || (RHOkay == nullptr && someMissing)) {
      if (f.error != nullptr) cu_rel_error_1(f.error);
      return true;
    }
    throwFailure(f.error);
  }
}

// ---------------------------------------------------------------- enumeration

bool TarnOps::enumRsrcBySlct(const char* selection, const char* className, std::uint32_t* count,
                             tn_reg_opts_t* opts) {
  ConditionBundle* bundle = nullptr;
  CompCB* cb = nullptr;
  RsrcCntResp* resp = nullptr;
  bool groupOpen = false;
  bool sent = false;
  unsigned group = 0;
  // Cleared before anything can fail, so a caller that gets false finds 0. Here true is success,
  // the reverse of validateRsrcRH and getRsrcClsAttr.
  if (count != nullptr) *count = 0;
  try {
    TarnPort* p = port();
    if (p == nullptr) failStep("new QUIVCommandGroup", ENOTCONN);
    cb = pool().newCompCB();
    cb->deleteMe();
    group = step("new QUIVCommandGroup", [&] { return p->newGroup(); });
    groupOpen = true;
    cb->setGroup(group);
    bundle = ConditionBundle::create();
    auto* req = step("new QUIVEnumerateResourcesRequest",
                     [&] { return new QUIVEnumerateResourcesRequestV1(className, selection); });
    resp = new RsrcCntResp(core(), bundle);
    cb->addRequest(req, QUIV_ENUMRSRC_REQUEST, resp);
    BundleLock lk(bundle);
    bundle->aValue[0] = 1;
    step("submitRequest", [&] {
      p->submitRequest(group, req, resp);
      return 0;
    });
    step("sendCommandGroup", [&] {
      p->sendCommandGroup(group, cb);
      return 0;
    });
    sent = true;
    const qn::MonoTime deadline = deadlineIn(kRequestWait);
    while (bundle->aValue[0] > 0) {
      // A time-out only ends the wait: the number of entries the response holds at that moment is
      // used and the result is still true.
      if (bundle->waitUntil(deadline) == std::cv_status::timeout) break;
    }
    const std::uint32_t n = resp->getEntries();
    if (count != nullptr) *count = n;
    // With no resource found the caller's registration options fall back to TN_REG_OPTS_NONE; with
    // one or more they stay as passed in.
    if (n == 0 && opts != nullptr) *opts = TN_REG_OPTS_NONE;
    lk.unlock();
    RsrcCntResp::deleteSelf(resp);
    ConditionBundle::release(bundle);
    return true;
  } catch (OpFailure& f) {
    if (f.error != nullptr) cu_rel_error_1(f.error);
    if (cb != nullptr && !sent) {
      if (groupOpen) {
        if (TarnPort* p = port()) p->finishedCommandGroup(group);
      }
      CompCB::deleteMe(cb);
    }
    RsrcCntResp::deleteSelf(resp);
    ConditionBundle::release(bundle);
    return false;
  }
}

// ---------------------------------------------------------------- registration

namespace {

// A command group of the registration with its completion record.
struct RegGroup {
  // Set to null by closeGroup, which makes a second close do nothing.
  CompCB* cb = nullptr;
  unsigned index = 0;
  bool open = false;
  bool sent = false;
  bool released = false;  // the requester's release was made
};

// One registration of a resource: its callback, response, its group and
// whether the callback went into a slot of the resource.
struct Registration {
  RsrcQUIVEventCallback* cb = nullptr;
  EvntRgstrResp* resp = nullptr;
  // Points to a RegGroup local to the registering call, whose sent flag settle and dropUnsent
  // read. A Registration must therefore not outlive that call.
  const RegGroup* group = nullptr;
  // Once true the resource owns the callback, and dropRefused and dropUnsent leave it alone.
  bool stored = false;
};

// A callback whose registration was refused is never called: nothing else
// owns it, so it goes with the call. One whose answer has not come may
// still be registered and stays.
void dropRefused(Registration& r) {
  // The refusal is read from the response, so this has to run before EvntRgstrResp::deleteSelf.
  if (r.stored || r.cb == nullptr || r.resp == nullptr) return;
  // The error is kept before the response signals: it is there once the
  // answer was a refusal.
  if (r.resp->getError() == nullptr) return;
  r.cb->doNotSignal(false);
  delete r.cb;
  r.cb = nullptr;
}

// Settles who keeps a registration's callback once the requester stops
// waiting (before its response is released). A granted registration goes
// into its slot of the resource, so that the resource's unregistration
// (or its end) takes the callback away from the session; a refused one is
// left for dropRefused. One not answered yet is given up to its response,
// which unregisters it when the grant comes and frees the callback after
// that: it never enters a slot with id 0, where the resource's own
// unregistration would free a callback still registered. True when the
// resource holds it.
bool settle(TarnResource* rsrc, Registration& r, RegEvent_t slot) {
  if (r.stored) return true;
  if (r.cb == nullptr || r.resp == nullptr || rsrc == nullptr) return false;
  if (r.group != nullptr && !r.group->sent) return false;  // dropUnsent's
  switch (r.resp->claim()) {
    case EvntRgstrResp::Claim::Granted:
      // Id and callback enter the slot together, and only for a granted registration.
      rsrc->setRegEvntID(slot, r.resp->getRegID(), r.cb);
      r.stored = true;
      return true;
    case EvntRgstrResp::Claim::Refused:
      return false;
    case EvntRgstrResp::Claim::Abandoned:
      tarnTrace(1, "registration of %s (slot %d) unanswered: left to its late answer",
                rsrc->getNameConst() != nullptr ? rsrc->getNameConst() : "(null)", static_cast<int>(slot));
      // The response owns the callback from here on. Null keeps the later quiet and dropUnsent
      // from touching a callback that the late answer may free at any moment.
      r.cb = nullptr;
      return false;
  }
  return false;
}

// A failing call leaves no granted registration without an owner: one
// whose answer came without error goes into its slot of the resource
// like those stored before the failure.
void keepGranted(TarnResource* rsrc, Registration& r, RegEvent_t slot) { settle(rsrc, r, slot); }

// A callback whose registration never went out (its group was not sent)
// is nobody else's either: it goes with the call.
void dropUnsent(Registration& r) {
  // Needs no response, only the group's sent flag, which closeGroup leaves as it is. The failure
  // paths can therefore call this last, after responses and groups are gone.
  if (r.stored || r.cb == nullptr || r.group == nullptr || r.group->sent) return;
  r.cb->doNotSignal(false);
  delete r.cb;
  r.cb = nullptr;
}

// Tells a callback not to signal. A first event holds the callback's
// signalling lock while it takes the bundle's mutex, so this is never
// called with that mutex held: quietHeld lets it go for the call.
void quiet(RsrcQUIVEventCallback* cb) {
  if (cb != nullptr) cb->doNotSignal(false);
}
void quietHeld(BundleLock& lk, RsrcQUIVEventCallback* cb) {
  // Answers and events can get in while the mutex is free, so counters and errors read before this
  // call may be out of date after it. The callers read the callback's error afterwards for that
  // reason.
  if (cb != nullptr) lk.whileReleased([cb] { cb->doNotSignal(false); });
}

}  // namespace

// Registers one resource in two steps: configuration, move state and quorum state together with
// the monitoring switch, then operational and health state once the first group has been judged.
// True means the resource is registered. On failure, granted registrations still go into its
// slots, the resource leaves the managed list and the result is false; no OpFailure reaches the
// caller.
bool TarnOps::regRsrcEvnt(TarnResource* pRsrc, ZenorInit::initializing init) {
  if (pRsrc == nullptr) return false;
  const bool normal = init == ZenorInit::NORMAL;
  // What one registration adds to the pending count. In normal running the callbacks get the
  // bundle too, so both the answer and the first event are awaited; otherwise only the answer is.
  // A class with move state, quorum state and the monitoring switch gives 2 + 2 + 2 + 1 = 7
  // normally and 1 + 1 + 1 + 1 = 4 during start-up.
  const std::int32_t contribution = normal ? 2 : 1;
  TarnCore* c = core();
  TarnPort* p = port();
  ConditionBundle* bundle = nullptr;
  RegGroup g1, g2;
  Registration cfg, move, rboq, op, health;
  SetResAttrResp* switchResp = nullptr;
  bool unregister = false;

  auto openGroup = [&](RegGroup& g) {
    g.cb = pool().newCompCB();
    g.index = step("new QUIVCommandGroup", [&] { return p->newGroup(); });
    g.open = true;
    g.cb->setGroup(g.index);
  };
  auto sendGroup = [&](RegGroup& g) {
    step("sendCommandGroup", [&] {
      p->sendCommandGroup(g.index, g.cb);
      return 0;
    });
    g.sent = true;
  };
  auto closeGroup = [&](RegGroup& g) {
    if (g.cb == nullptr) return;
    // A sent group needs only the requester's release, as its completion makes the other. One that
    // was not sent needs both here, and its finish as well if it was opened.
    if (!g.sent) {
      if (g.open) p->finishedCommandGroup(g.index);
      CompCB::deleteMe(g.cb);  // in place of the completion that never runs
    }
    if (!g.released) CompCB::deleteMe(g.cb);
    g.released = true;
    g.cb = nullptr;
  };
  const qn_resource_handle rh = *pRsrc->getRsrcHndl();
  std::uint32_t nameCount = 0;
  char** names = nullptr;
  auto registerFor = [&](RegGroup& g, Registration& r, RsrcQUIVEventCallback* cb, const char* expr,
                         bool classNames, bool countVerify) {
    // Noted before the request is built, so that a failure in any step below leaves the callback
    // where the clean-up finds it. The group is noted here as well, since dropUnsent needs it to
    // see that nothing went out.
    r.cb = cb;
    r.group = &g;
    auto* req = step("new QUIVEventRegHandleRequest", [&] {
      return new QUIVEventRegHandleRequestV1(TN_REG_OPTS_IMMED_EVAL, rh, classNames ? names : nullptr,
                                             classNames ? nameCount : 0, expr, nullptr, cb);
    });
    r.resp = new EvntRgstrResp(c, bundle);
    r.resp->watch(cb, p, &pool());
    g.cb->addRequest(req, QUIV_EVENTREGHANDLE_REQUEST, r.resp);
    if (countVerify && c != nullptr) c->incVerifyCnt();
    step("submitRequest", [&] {
      p->submitRequest(g.index, req, r.resp);
      return 0;
    });
  };
  // Waits while the pending count is above 0; true when it timed out.
  auto waitFor = [&](RegGroup& g, int seconds) QN_REQUIRES(bundle->aMutex) {
    const qn::MonoTime deadline = deadlineIn(seconds);
    while (bundle->aValue[0] > 0) {
      if (bundle->waitUntil(deadline) == std::cv_status::timeout) {
        // The last answer can coincide with the time-out; the wait then counts as complete.
        // Otherwise the record is told not to signal, because nobody waits for it any more.
        if (bundle->aValue[0] <= 0) return false;
        g.cb->doNotSignal();
        return true;
      }
    }
    return false;
  };
  auto store = [&](Registration& r, RegEvent_t slot) { settle(pRsrc, r, slot); };
  auto keepAll = [&] {
    keepGranted(pRsrc, move, MOVESTATE_EVENT);
    keepGranted(pRsrc, cfg, CONFIGCHG_EVENT);
    keepGranted(pRsrc, rboq, RBOQ_EVENT);
    keepGranted(pRsrc, op, OPSTATE_EVENT);
    keepGranted(pRsrc, health, HEALTHSTATE_EVENT);
  };

  try {
    if (p == nullptr) failStep("new QUIVCommandGroup", ENOTCONN);
    ClassInfo* cls = pRsrc->getClassInfo();
    if (cls == nullptr) fail(nullptr);
    if (cls->getType() != kClsTypeUnknown) pRsrc->setType(cls->getType());
    ConditionBundle* forCallbacks = nullptr;

    openGroup(g1);
    bundle = ConditionBundle::create();
    // Held through both groups except while waiting and in quietHeld. This is what allows the
    // pending count to be raised after a request is submitted: no answer can be counted in
    // between.
    BundleLock lk(bundle);
    if (normal) forCallbacks = bundle;
    cls->getAttrName(nameCount, names);

    // First group.
    bundle->aValue[0] = contribution;
    registerFor(g1, cfg, new RsrcConfigChgCbk(pRsrc, forCallbacks), kExprConfigChanged, true, true);
    if (cls->getHasMoveState()) {
      registerFor(g1, move, new RsrcMoveStateCbk(pRsrc, forCallbacks), kExprMoveState, true, true);
      bundle->aValue[0] += contribution;
    }
    if (cls->getOpQuorumState()) {
      registerFor(g1, rboq, new RsrcOpQuorumStateCbk(pRsrc, forCallbacks), kExprOpQuorumState, false, false);
      bundle->aValue[0] += contribution;
    } else {
      pRsrc->setOpQuorumState(RBOQ_NOT_SUPPORTED);
    }
    if (cls->supportsAutoMonitor()) {
      tn_attribute_t on{};
      on.tn_at_name = const_cast<char*>(kAttrAutoMonitorName);
      on.tn_at_dtype = QN_UINT32;
      on.tn_at_value.u32 = 1;
      auto* req = step("new QUIVSetResAttrRequest", [&] { return new QUIVSetResAttrRequestV1(rh, &on, 1); });
      switchResp = new SetResAttrResp(c, bundle, 0);
      g1.cb->addRequest(req, QUIV_SETRESATTR_REQUEST, switchResp);
      step("submitRequest", [&] {
        p->submitRequest(g1.index, req, switchResp);
        return 0;
      });
      // Adds 1 in either mode: setting an attribute brings an answer but no first event.
      bundle->aValue[0] += 1;
    }
    sendGroup(g1);
    // waitFor runs in both modes, but a time-out counts as a failure only in normal running.
    // During start-up the call goes on, and settle leaves unanswered registrations to their late
    // answers.
    const bool firstTimedOut = waitFor(g1, kRequestWait) && normal;

    if (move.resp != nullptr) {
      if (errorFails(move.resp->getError())) fail(cu_dup_error_1(move.resp->getError()));
      store(move, MOVESTATE_EVENT);
    }
    if (errorFails(cfg.resp->getError())) fail(cu_dup_error_1(cfg.resp->getError()));
    store(cfg, CONFIGCHG_EVENT);
    // Unlike a refusal of the move state or configuration registration, one of the quorum state
    // does not end the call: it is not stored, and dropRefused frees its callback later.
    if (rboq.resp != nullptr && !errorFails(rboq.resp->getError())) store(rboq, RBOQ_EVENT);
    for (Registration* r : {&move, &cfg, &rboq}) {
      // Null when the class has no such state, or when settle gave the callback up to its
      // response.
      if (r->cb == nullptr) continue;
      quietHeld(lk, r->cb);
      if (callbackFails(r->cb->getError())) {
        // Granted registrations are already in the resource's slots at this point; the flag has
        // the catch block take them back with unreg().
        unregister = true;
        fail(nullptr);
      }
    }
    if (firstTimedOut) {
      unregister = true;
      fail(nullptr);
    }

    // Second group.
    openGroup(g2);
    // Outside normal running the resource counts as registered before the second group goes out;
    // in normal running it does so only after both groups have succeeded.
    if (!normal) pRsrc->setRegistered(true);
    bundle->aValue[0] = contribution;
    registerFor(g2, op, new RsrcOpStateCbk(pRsrc, forCallbacks), kExprOpState, true, true);
    if (cls->getHealthState()) {
      registerFor(g2, health, new RsrcHealthStateCbk(pRsrc, forCallbacks), kExprHealthState, false, false);
      bundle->aValue[0] += contribution;
    } else {
      pRsrc->setHealthState(TARN_HEALTHSTATE_NOTAPPLICABLE);
    }
    sendGroup(g2);
    // The registration time-out is derived from another manager's
    // attributes: one beyond what an int holds waits as long as one can,
    // never a negative (already passed) time.
    const std::uint32_t regTO = std::min<std::uint32_t>(
        pRsrc->getRegistrationTO(), static_cast<std::uint32_t>(std::numeric_limits<int>::max()));
    // The longer of the resource's own time-out and kMinSecondGroupWait. A time-out of 0 gives the
    // minimum, and 4294967295 has been cut to 2147483647 above, so the conversion to int cannot
    // turn negative.
    const int second = regTO > static_cast<std::uint32_t>(kMinSecondGroupWait) ? static_cast<int>(regTO)
                                                                               : kMinSecondGroupWait;
    const bool secondTimedOut = waitFor(g2, second);

    // A refused registration is a failure in either group (its packaged
    // error carries no Tarn number of its own).
    if (errorFails(op.resp->getError())) fail(cu_dup_error_1(op.resp->getError()));
    store(op, OPSTATE_EVENT);
    if (health.resp != nullptr) {
      if (errorFails(health.resp->getError())) fail(cu_dup_error_1(health.resp->getError()));
      store(health, HEALTHSTATE_EVENT);
    }
    for (Registration* r : {&op, &health}) {
      if (r->cb == nullptr) continue;
      quietHeld(lk, r->cb);
      if (callbackFails(r->cb->getError())) fail(nullptr);
    }
    // Tested last, so that registrations granted before the time-out are already in their slots
    // when the call fails.
    if (secondTimedOut && normal) fail(nullptr);

    pRsrc->setRegistered(true);
    closeGroup(g1);
    closeGroup(g2);
    lk.unlock();
    for (Registration* r : {&cfg, &move, &rboq, &op, &health}) {
      dropRefused(*r);
      EvntRgstrResp::deleteSelf(r->resp);
    }
    SetResAttrResp::deleteSelf(switchResp);
    ConditionBundle::release(bundle);
    return true;
  } catch (OpFailure& f) {
    if (f.error != nullptr) {
      tarnTrace(1, "regRsrcEvnt: failed (%u)", ZENOR_get_error_num(f.error));
      cu_rel_error_1(f.error);
    }
    // The order matters. keepAll and dropRefused need the responses and so come before deleteSelf;
    // the callbacks are quieted before the bundle they may signal is released; unreg() comes after
    // keepAll, so that it finds the granted registrations in their slots.
    keepAll();
    for (Registration* r : {&cfg, &move, &rboq, &op, &health}) {
      dropRefused(*r);
      EvntRgstrResp::deleteSelf(r->resp);
    }
    SetResAttrResp::deleteSelf(switchResp);
    closeGroup(g1);
    closeGroup(g2);
    // Plain quiet is enough here: unwinding has already ended the hold on the bundle's mutex.
    for (Registration* r : {&cfg, &rboq, &health, &op, &move}) quiet(r->cb);
    for (Registration* r : {&cfg, &move, &rboq, &op, &health}) dropUnsent(*r);
    if (unregister) pRsrc->unreg();
    ConditionBundle::release(bundle);
    pRsrc->leaveManagedList();
    return false;
  } catch (const std::exception& e) {
    tarnTrace(1, "regRsrcEvnt: %s", e.what());
    // Reached by exceptions that step did not convert, for example a bad_alloc from creating a
    // response. The clean-up is the same but for unreg(): unregister is set only directly before a
    // fail, which ends in the other handler.
    keepAll();
    for (Registration* r : {&cfg, &move, &rboq, &op, &health}) {
      dropRefused(*r);
      EvntRgstrResp::deleteSelf(r->resp);
    }
    SetResAttrResp::deleteSelf(switchResp);
    closeGroup(g1);
    closeGroup(g2);
    for (Registration* r : {&cfg, &rboq, &health, &op, &move}) quiet(r->cb);
    for (Registration* r : {&cfg, &move, &rboq, &op, &health}) dropUnsent(*r);
    ConditionBundle::release(bundle);
    pRsrc->leaveManagedList();
    return false;
  }
}

// ---------------------------------------------------------------- roles

namespace {
constexpr char kPeerNodeClass[] = "Quor.PeerNode";

bool isSlot(TarnCore* c, int list, std::uint32_t classId) {
  const int id = c->getZENORclass(list);
  // A list without a class gives 0 or less and matches nothing. Without the first test, a class id
  // of 0 would match such a list.
  return id > 0 && static_cast<std::uint32_t>(id) == classId;
}

const char* roleName(ResKind kind) {
  switch (kind) {
    case RESOURCE:
      return "Resource";
    case TGTMBR:
      return "Target";
    case SOURCE:
      return "Source";
    case EQUMBR:
      return "Equivalency member";
    default:
      return "Unknown";
  }
}
}  // namespace

bool TarnOps::isValidClassforKind(std::uint16_t classId, ResKind kind, ZenorInit::initializing init) {
  ClassInfo* rec = nullptr;
  // True means the class could not be queried, so it is unfit for any role. After false rec is
  // set.
  if (getRsrcClsAttr(classId, rec, false, init)) return false;
  TarnCore* c = core();
  switch (kind) {
    case RESOURCE:
    case SOURCE:
      // Sources and group members follow the same rule: a controllable class that is none of these
      // four built-in ones. Handles of the group class do not get this far from isValidRHforKind,
      // which accepts them itself.
      return !(isSlot(c, LISTEQU, classId) || isSlot(c, LISTMGDRSRC, classId) ||
               isSlot(c, LISTMGDREL, classId) || isSlot(c, LISTNODE, classId) || rec == nullptr ||
               !rec->isControllable());
    case TGTMBR:
      return !(isSlot(c, LISTMGDREL, classId) || isSlot(c, LISTMGDRSRC, classId) || rec == nullptr);
    case EQUMBR:
      return !(isSlot(c, LISTEQU, classId) || isSlot(c, LISTRG, classId) || isSlot(c, LISTMGDRSRC, classId) ||
               isSlot(c, LISTMGDREL, classId) || rec == nullptr || rec->hasDependsOn());
    default:
      return false;
  }
}

bool TarnOps::isValidRHforKind(const qn_resource_handle* rh, ResKind kind, ResBase*& pRes, bool find,
                               bool* emptyGroup, ZenorInit::initializing init) {
  tarnTrace(2, "isValidRHforKind: %s", roleName(kind));
  if (emptyGroup != nullptr) *emptyGroup = false;
  // Null on entry and in several accepted cases, so true with a null pRes means that the handle
  // suits the role but no object was looked up or found. regRsrcListByRH creates the resource in
  // that case.
  pRes = nullptr;
  TarnCore* c = core();
  if (rh == nullptr || c == nullptr) return false;
  const std::uint32_t cid = cu_get_resource_class_id(rh);
  const auto id16 = static_cast<std::uint16_t>(cid);
  switch (kind) {
    case RESOURCE:
    case SOURCE:
      // A group is accepted by its class alone, without a class query, even if the handle belongs
      // to no object; pRes then stays null.
      if (isSlot(c, LISTRG, cid)) {
        if (find) pRes = c->findObject(LISTRG, rh);
        return true;
      }
      if (!isValidClassforKind(id16, kind, init)) return false;
      break;
    case TGTMBR:
      if (isSlot(c, LISTEQU, cid)) {
        if (find) pRes = c->findObject(LISTEQU, rh);
        return true;
      }
      if (isSlot(c, LISTRG, cid)) {
        if (find) {
          pRes = c->findObject(LISTRG, rh);
          if (pRes != nullptr && emptyGroup != nullptr) *emptyGroup = c->groupIsEmpty(pRes);
        }
        return true;
      }
      if (!isValidClassforKind(id16, kind, init)) return false;
      break;
    case EQUMBR:
      if (!isValidClassforKind(id16, kind, init)) return false;
      break;
    default:
      return false;
  }
  if (!find) return true;
  pRes = c->findObject(LISTMGDRSRC, rh);
  if (pRes != nullptr) {
    // A resource that is already managed cannot become an equivalency member, and pRes is cleared
    // for that. As a target or source it is accepted; as a group member it is refused, but pRes
    // still shows the caller which object is in the way.
    if (c->isManagedResource(pRes)) {
      if (kind == EQUMBR) {
        pRes = nullptr;
        return false;
      }
      return kind != RESOURCE;
    }
    // The object exists but is not managed: it may serve in any role except as a source, which is
    // accepted only while containers are being initialised.
    return kind != SOURCE || init == ZenorInit::INIT_CONTAINER;
  }
  if (kind == EQUMBR) {
    ClassInfo* info = c->getClsInfo(id16);
    if (info == nullptr) {
      throwError(kErrInvalidClassId, kRowInvalidClassId, __func__, __LINE__, __FILE__, nullptr, cid);
    }
    // Nodes are kept in their own list, so the search among managed resources above does not find
    // them.
    if (std::strcmp(info->getClsName(), kPeerNodeClass) == 0) pRes = c->findObject(LISTNODE, rh);
  }
  return true;
}

// ---------------------------------------------------------------- lists of handles

namespace {
// What the batch keeps of one new resource.
struct BatchEntry {
  // Not owned by the batch: the clean-up settles its registrations but leaves the object in place.
  TarnResource* r = nullptr;
  Registration op, move, cfg, rboq, health;
  SetResAttrResp* sw = nullptr;
};
}  // namespace

bool TarnOps::regRsrcListByRH(const qn_array_t* mbr, std::list<ResBase*>* listRsrc, ResKind kind,
                              ZenorInit::initializing init, bool chkCtrl) {
  // Registers many resources with one bundle, two groups and a single wait. True covers a missing
  // or empty array, and also a run in which some resources were passed over; false means the call
  // as a whole failed.
  if (mbr == nullptr || mbr->element_count == 0) return true;
  const bool normal = init == ZenorInit::NORMAL;
  TarnCore* c = core();
  TarnPort* p = port();
  ConditionBundle* bundle = nullptr;
  RegGroup g1, g2;
  std::vector<BatchEntry> batch;
  auto closeGroup = [&](RegGroup& g) {
    if (g.cb == nullptr) return;
    if (!g.sent) {
      if (g.open && p != nullptr) p->finishedCommandGroup(g.index);
      CompCB::deleteMe(g.cb);
    }
    if (!g.released) CompCB::deleteMe(g.cb);
    g.released = true;
    g.cb = nullptr;
  };
  auto releaseResponses = [&](BatchEntry& e) {
    for (Registration* r : {&e.op, &e.move, &e.cfg, &e.rboq, &e.health}) {
      dropRefused(*r);
      EvntRgstrResp::deleteSelf(r->resp);
      r->resp = nullptr;
    }
    SetResAttrResp::deleteSelf(e.sw);
    e.sw = nullptr;
  };
  // Objects already made stay, and so do those already in the caller's list.
  // A resource passed over, or a failed call, leaves no granted
  // registration without its resource.
  auto keepAll = [&](BatchEntry& e) {
    keepGranted(e.r, e.op, OPSTATE_EVENT);
    keepGranted(e.r, e.move, MOVESTATE_EVENT);
    keepGranted(e.r, e.cfg, CONFIGCHG_EVENT);
    keepGranted(e.r, e.rboq, RBOQ_EVENT);
    keepGranted(e.r, e.health, HEALTHSTATE_EVENT);
  };
  // Runs after the bundle's hold ended with the failure.
  auto cleanup = [&] {
    // keepAll needs the responses and comes first. dropUnsent comes after closeGroup, which it
    // can, as the groups' sent flags stay. The bundle goes last because callbacks may still signal
    // it until they are quieted. batch is declared outside the try block, so it is still whole
    // here.
    for (BatchEntry& e : batch) keepAll(e);
    for (BatchEntry& e : batch) releaseResponses(e);
    closeGroup(g1);
    closeGroup(g2);
    for (BatchEntry& e : batch) {
      for (Registration* r : {&e.op, &e.move, &e.cfg, &e.rboq, &e.health}) {
        quiet(r->cb);
        dropUnsent(*r);
      }
    }
    ConditionBundle::release(bundle);
    tarnTrace(1, "regRsrcListByRH: failed");
  };
  try {
    // Sorting the array.
    std::vector<qn_resource_handle> handles;
    for (std::uint32_t i = 0; i < mbr->element_count; ++i) {
      const qn_resource_handle* h = mbr->elements[i].rh;
      if (h == nullptr) continue;
      ResBase* obj = nullptr;
      // NORMAL is passed whatever init is, so a failed class query in this check throws or is
      // reported by its result and does not reach the fatal exit.
      if (!isValidRHforKind(h, kind, obj, true, nullptr, ZenorInit::NORMAL)) continue;
      if (c->findObject(LISTINVALID, h) != nullptr) continue;
      if (obj == nullptr) {
        handles.push_back(*h);
      } else if (!c->objectValid(obj)) {
        // In normal running one invalid object ends the whole call; otherwise it is only left out
        // of the list.
        if (normal) {
          fail(pkgError(kErrTargetNotValid, kRowTargetNotValid, __func__, __LINE__, __FILE__, nullptr));
        }
      } else if (listRsrc != nullptr) {
        listRsrc->push_back(obj);
      }
    }
    if (handles.empty()) return true;
    validateRsrcRH(handles.data(), nullptr, static_cast<std::uint32_t>(handles.size()), !normal);
    if (p == nullptr) failStep("new QUIVCommandGroup", ENOTCONN);

    // Building the batch.
    for (RegGroup* g : {&g1, &g2}) {
      g->cb = pool().newCompCB();
      g->index = step("new QUIVCommandGroup", [&] { return p->newGroup(); });
      g->open = true;
      g->cb->setGroup(g->index);
    }
    bundle = ConditionBundle::create();
    BundleLock lk(bundle);
    // Each resource has at least the operational state and configuration registrations, each with
    // an answer and a first event: 2 * 2 = 4. Three resources start at 12; if one of them also has
    // a move state and the monitoring switch, the count becomes 12 + 2 + 1 = 15.
    bundle->aValue[0] = static_cast<std::int32_t>(4 * handles.size());
    batch.reserve(handles.size());
    for (const qn_resource_handle& h : handles) {
      ClassInfo* cls = nullptr;
      getRsrcClsAttr(static_cast<std::uint16_t>(cu_get_resource_class_id(&h)), cls, chkCtrl,
                     ZenorInit::NORMAL);
      TarnResource* r = c->newManagedResource(&h, cls);
      if (r == nullptr) failStep("new Resource", ENOMEM);
      batch.emplace_back();
      BatchEntry& e = batch.back();
      e.r = r;
      std::uint32_t nameCount = 0;
      char** names = nullptr;
      cls->getAttrName(nameCount, names);
      auto reg = [&](RegGroup& g, Registration& slot, RsrcQUIVEventCallback* cb, const char* expr,
                     bool classNames, bool countVerify) {
        slot.cb = cb;
        slot.group = &g;
        auto* req = step("new QUIVEventRegHandleRequest", [&] {
          return new QUIVEventRegHandleRequestV1(TN_REG_OPTS_IMMED_EVAL, h, classNames ? names : nullptr,
                                                 classNames ? nameCount : 0, expr, nullptr, cb);
        });
        slot.resp = new EvntRgstrResp(c, bundle);
        slot.resp->watch(cb, p, &pool());
        g.cb->addRequest(req, QUIV_EVENTREGHANDLE_REQUEST, slot.resp);
        if (countVerify) c->incVerifyCnt();
        step("submitRequest", [&] {
          p->submitRequest(g.index, req, slot.resp);
          return 0;
        });
      };
      reg(g1, e.op, new RsrcOpStateCbk(r, bundle), kExprOpState, true, true);
      if (cls->getHasMoveState()) {
        reg(g1, e.move, new RsrcMoveStateCbk(r, bundle), kExprMoveState, true, true);
        bundle->aValue[0] += 2;
      }
      // The configuration registrations are alone in g2, which is sent before g1. If sending g1
      // then fails, g2 is already out; closeGroup and dropUnsent deal with that by looking at each
      // group's own sent flag.
      reg(g2, e.cfg, new RsrcConfigChgCbk(r, bundle), kExprConfigChanged, true, true);
      if (cls->getOpQuorumState()) {
        reg(g1, e.rboq, new RsrcOpQuorumStateCbk(r, bundle), kExprOpQuorumState, false, false);
        bundle->aValue[0] += 2;
      } else {
        r->setOpQuorumState(RBOQ_NOT_SUPPORTED);
      }
      if (cls->getHealthState()) {
        reg(g1, e.health, new RsrcHealthStateCbk(r, bundle), kExprHealthState, false, false);
        bundle->aValue[0] += 2;
      } else {
        r->setHealthState(TARN_HEALTHSTATE_OKAY);
      }
      if (cls->supportsAutoMonitor()) {
        tn_attribute_t on{};
        on.tn_at_name = const_cast<char*>(kAttrAutoMonitorName);
        on.tn_at_dtype = QN_UINT32;
        on.tn_at_value.u32 = 1;
        auto* req = step("new QUIVSetResAttrRequest", [&] { return new QUIVSetResAttrRequestV1(h, &on, 1); });
        e.sw = new SetResAttrResp(c, bundle, 0);
        g1.cb->addRequest(req, QUIV_SETRESATTR_REQUEST, e.sw);
        step("submitRequest", [&] {
          p->submitRequest(g1.index, req, e.sw);
          return 0;
        });
        bundle->aValue[0] += 1;
      }
    }

    // Waiting.
    for (RegGroup* g : {&g2, &g1}) {
      step("sendCommandGroup", [&] {
        p->sendCommandGroup(g->index, g->cb);
        return 0;
      });
      g->sent = true;
    }
    // One period for the whole batch, not for each resource.
    const qn::MonoTime deadline = deadlineIn(kRequestWait);
    while (bundle->aValue[0] > 0) {
      if (bundle->waitUntil(deadline) == std::cv_status::timeout) {
        if (bundle->aValue[0] <= 0) break;
        // A time-out is not a failure of the call: the loop is left and the evaluation takes what
        // has been granted. Both records and the callbacks must stop signalling first, as nobody
        // waits on the bundle after this.
        g1.cb->doNotSignal();
        g2.cb->doNotSignal();
        for (BatchEntry& e : batch) {
          for (Registration* r : {&e.op, &e.move, &e.cfg, &e.rboq, &e.health}) quietHeld(lk, r->cb);
        }
        break;
      }
    }

    // Evaluating.
    auto take = [&](BatchEntry& e, Registration& r, RegEvent_t slot) {
      // Any error counts here, tolerated numbers included. It ends the call in normal running and
      // passes over this registration otherwise. An unanswered one has no error, and settle
      // returns false for it.
      if (r.resp->getError() != nullptr) {
        if (normal) fail(cu_dup_error_1(r.resp->getError()));
        return false;
      }
      return settle(e.r, r, slot);
    };
    for (BatchEntry& e : batch) {
      // The configuration registration is not looked at when the first take returns false; keepAll
      // below still stores it if it was granted. When ok is true both callbacks are non-null,
      // because settle clears them only for unanswered registrations.
      bool ok = take(e, e.op, OPSTATE_EVENT) && take(e, e.cfg, CONFIGCHG_EVENT);
      if (ok) {
        if (callbackFails(e.op.cb->getError())) e.r->setHasInfo(false);
        // This error keeps the resource out of the caller's list, while one from the operational
        // state callback alone only clears its information flag.
        if (callbackFails(e.cfg.cb->getError())) {
          e.r->setHasInfo(false);
        } else if (listRsrc != nullptr) {
          listRsrc->push_back(e.r->asObject());
        }
        // Assigns ok as well as testing it: if the quorum state registration cannot be taken, the
        // health state is skipped too. The resource is in the list by then and stays there.
        if (e.rboq.resp != nullptr && (ok = take(e, e.rboq, RBOQ_EVENT))) {
          if (callbackFails(e.rboq.cb->getError())) e.r->setHasInfo(false);
        }
        if (ok && e.health.resp != nullptr && take(e, e.health, HEALTHSTATE_EVENT)) {
          if (callbackFails(e.health.cb->getError())) e.r->setHasInfo(false);
        }
      }
    }
    for (BatchEntry& e : batch) {
      if (e.move.resp == nullptr) continue;
      if (!take(e, e.move, MOVESTATE_EVENT)) continue;
      if (e.move.cb->getError() != nullptr) {
        if (normal) fail(cu_dup_error_1(e.move.cb->getError()));
        e.r->unreg();
      }
    }
    closeGroup(g1);
    closeGroup(g2);
    lk.unlock();
    // Picks up granted registrations that the short-circuited tests above did not reach; stored
    // ones are skipped by settle. It must come before releaseResponses, which gives up the
    // responses it asks.
    for (BatchEntry& e : batch) keepAll(e);
    for (BatchEntry& e : batch) releaseResponses(e);
    ConditionBundle::release(bundle);
    return true;
  } catch (OpFailure& f) {
    if (f.error != nullptr) cu_rel_error_1(f.error);
    cleanup();
    return false;
  } catch (...) {
    // Failures of the validation and the class queries end the call alike.
    cleanup();
    return false;
  }
}
