/*
 * Turns the records that answer Tarn requests into results, class information and settled
 * registrations, and wakes the thread that asked. For a waiting requester, processAnswer settles
 * the result no later than it signals a slot of the shared ConditionBundle, and then calls
 * answerDone. The requester wakes or times out, reads the result and calls deleteSelf, which goes
 * through releaseDone. Whichever side comes last deletes the response, so neither may touch it
 * after its own step. The answers to class lists, node counts and unregistrations have no waiting
 * requester: they update the core or the object directly.
 */
#include "morvane/tarnapi/TarnResponses.h"

#include <cstring>

#include "morvane/tarnapi/ActionResponses.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/ClassNames.h"
#include "morvane/objects/ResBase.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "morvane/tarnapi/SlctCallback.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnCore.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnResource.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/ZENORError.h"

// ---------------------------------------------------------------- common

SyncResponse::SyncResponse(ConditionBundle* bundle, int answers)
    : pCond(bundle), outstanding_(answers < 1 ? 1 : answers) {
  // The response holds a reference of its own until its destructor, so a requester that times out
  // and lets its bundle go does not take the mutex away from an answer still to come.
  if (pCond != nullptr) {
    pCond->upRef();
  } else {
    // Without a bundle there is nobody to wake, so the response starts in the state releaseDone
    // would otherwise put it in.
    _noSignal.store(true);
  }
}

// The kept error belongs to the response: a pointer got from getError ends here, so the requester
// has to be done with it before it calls deleteSelf.
SyncResponse::~SyncResponse() {
  {
    qn::MutexLock lk(errorLock_);
    if (pError != nullptr) cu_rel_error_1(pError);
    pError = nullptr;
  }
  ConditionBundle::release(pCond);
}

// True after the first answer or after neverAnswered. A response that expects two answers already
// reports true after one, so this does not mean that everything is in.
bool SyncResponse::processed() {
  qn::MutexLock lk(releaseLock_);
  return processed_;
}

// The pointer is only lent, and the lock covers just the reading of it: a later keepError frees
// what it points to.
const cu_error_t* SyncResponse::getError() {
  qn::MutexLock lk(errorLock_);
  return pError;
}

// Takes over the error and frees the one before, so the last one wins: two failing handles in one
// validation leave only the second handle's error.
void SyncResponse::keepError(cu_error_t* error) {
  qn::MutexLock lk(errorLock_);
  if (pError != nullptr) cu_rel_error_1(pError);
  pError = error;
}

// The answering side's half of the hand-over. True tells the caller to delete the response, which
// it must do after this returns, because the lock is a member. With two answers expected and the
// requester gone after the first, the first call leaves 1 and returns false or the second leaves 0
// and returns true.
bool SyncResponse::answerDone() {
  qn::MutexLock lk(releaseLock_);
  processed_ = true;
  --outstanding_;
  return released_ && outstanding_ <= 0;
}

// For a request that will get no answer. Clearing the count lets a later releaseDone return true,
// so the requester's deleteSelf frees the response; if the requester has already let go, it is
// freed here.
void SyncResponse::neverAnswered() {
  _noSignal.store(true);
  bool released = false;
  {
    qn::MutexLock lk(releaseLock_);
    processed_ = true;
    outstanding_ = 0;
    released = released_;
  }
  // Decided from the local copy, after the lock is gone: deleting inside the block would destroy
  // the mutex while it is held.
  if (released) delete this;
}

// The requester's half of the hand-over, to be called once. It returns true only when all answers
// are in; otherwise the last answerDone sees released_ and returns true instead. Both decide under
// releaseLock_, so the response is not deleted twice.
bool SyncResponse::releaseDone() {
  _noSignal.store(true);
  qn::MutexLock lk(releaseLock_);
  released_ = true;
  return processed_ && outstanding_ <= 0;
}

namespace {
std::uint32_t errnumOf(const tn_error& e) { return e.tn_errnum; }
// A missing message becomes an empty string, because the result goes straight into a %s of the
// traces.
const char* msgOf(const tn_error& e) { return e.tn_error_msg != nullptr ? e.tn_error_msg : ""; }
// Guards the reading of a value as a 32-bit number; signed and unsigned are both accepted.
bool isNumber(const tn_attribute_t& a) { return a.tn_at_dtype == QN_UINT32 || a.tn_at_dtype == QN_INT32; }
}  // namespace

// ---------------------------------------------------------------- ValidRHResp

ValidRHResp::ValidRHResp(ConditionBundle* bundle, std::uint32_t count, const qn_resource_handle* handles)
    : SyncResponse(bundle, 1), RHAry(handles, handles + count), RHOkay(count, 0) {}

// Only fetches the records; the work is in processAnswer, which takes them as plain arguments and
// so does not depend on where they came from. The other responses are split in the same way.
int ValidRHResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int ValidRHResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<tn_validate_resp_t*>(const_cast<void*>(records));
  for (std::uint32_t i = 0; i < count; ++i) processIndividualResponse(recs + i, i, nullptr);
  // Counted once per delivery and not per record: the constructor announced one answer, however
  // many handles were asked about.
  if (answerDone()) delete this;
  return 0;
}

// Finds the handle by comparing and not by position, so the records may come in any order. An
// entry of RHOkay is 0 while open, 1 when the resource is kept as existing and -1 when it is gone.
int ValidRHResp::processIndividualResponse(tn_validate_resp_t* answer, std::uint32_t, void*) {
  if (answer == nullptr) return 0;
  const std::uint32_t errnum = errnumOf(answer->tn_error);
  tarnTrace(2, "ValidRHResp: answer %#x", errnum);
  // The size itself stands for "not found", since no entry has that index.
  std::size_t index = RHAry.size();
  for (std::size_t i = 0; i < RHAry.size(); ++i) {
    if (cu_rsrcs_are_same(&RHAry[i], &answer->tn_rsrc_hndl) != 0) {
      index = i;
      break;
    }
  }
  if (index == RHAry.size()) {
    // An error that names no resource is a node that could not be asked
    // (unreachable, or out of the domain's membership): it comes after the
    // answers of the nodes that could, and no other answer follows for the
    // handles still open. They are kept as existing (a node that cannot be
    // asked never says a resource is gone), so the requester does not wait
    // out its time-out for them.
    const qn_resource_handle none{};
    // Only an error with the empty handle settles the open entries. A good answer for an unknown
    // handle, or an error naming one that was not asked about, is dropped without lowering the
    // count.
    if (errnum == 0 || cu_rsrcs_are_same(&answer->tn_rsrc_hndl, &none) == 0) return 0;
    keepError(pkgError(kErrInvalidRH, kRowInvalidRH, __func__, __LINE__, __FILE__, nullptr));
    signal([&](ConditionBundle& b) QN_REQUIRES(b.aMutex) {
      // The count goes down by the entries still open, so that it matches one step per handle: of
      // three handles with one answered, two are open, and 1 + 2 makes the 3. With nothing open
      // there is no signal.
      std::int32_t open = 0;
      for (std::int32_t& okay : RHOkay)
        if (okay == 0) {
          okay = 1;
          ++open;
        }
      if (open != 0) b.lowerAndSignal(0, open);
    });
    return static_cast<int>(errnum);
  }
  if (errnum != 0) {
    keepError(pkgError(kErrInvalidRH, kRowInvalidRH, __func__, __LINE__, __FILE__, nullptr));
  }
  // The result is written only while the requester still waits for it; it
  // reads the results under the same mutex.
  signal([&](ConditionBundle& b) QN_REQUIRES(b.aMutex) {
    // Only "no such resource" marks the handle as gone. Any other error says nothing about whether
    // it exists, so the entry becomes 1 although an error is kept.
    RHOkay[index] = errnum == kTnNoSuchResource ? -1 : 1;
    b.lowerAndSignal(0, 1);
  });
  return static_cast<int>(errnum);
}

// An index past the end gives 0, the same as a handle that has no answer yet.
std::int32_t ValidRHResp::result(std::uint32_t index) const {
  return index < RHOkay.size() ? RHOkay[index] : 0;
}

// Called by the requester when it is done, with or without an answer; the pointer must not be used
// afterwards. Null is accepted.
void ValidRHResp::deleteSelf(ValidRHResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

// ---------------------------------------------------------------- RsrcCntResp

RsrcCntResp::RsrcCntResp(TarnCore*, ConditionBundle* bundle) : SyncResponse(bundle, 1) {}

int RsrcCntResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

// Reads the first record only. On an error or an empty answer pCount keeps its earlier value, but
// the signal still goes out, so the requester does not wait for a count that will not come.
int RsrcCntResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_enumerate_resp_t*>(records);
  if (count > 0 && errnumOf(recs[0].tn_error) == 0) {
    pCount.store(recs[0].tn_rsrc_handle_count);
  } else if (count > 0) {
    tarnTrace(1, "RsrcCntResp: error %#x %s", errnumOf(recs[0].tn_error), msgOf(recs[0].tn_error));
  }
  signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.lowerAndSignal(0, 1); });
  if (answerDone()) delete this;
  return 0;
}

void RsrcCntResp::deleteSelf(RsrcCntResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

// ---------------------------------------------------------------- NodeCntResp

int NodeCntResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

// Nobody waits for this answer, so there is no signal, and the response does not delete itself: it
// can take further answers. With several good records the last count stands, and err, once set, is
// not cleared here.
int NodeCntResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_enumerate_resp_t*>(records);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (errnumOf(recs[i].tn_error) == 0) {
      pItsZENOR->setNodeCnt(static_cast<int>(recs[i].tn_rsrc_handle_count));
    } else {
      err.store(true);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- QdefClsResp

int QdefClsResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int QdefClsResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<tn_qdef_class_resp_t*>(const_cast<void*>(records));
  int last = 0;
  for (std::uint32_t i = 0; i < count; ++i) last = processIndividualResponse(recs + i, i, nullptr);
  // Raised after the loop, so the classes of this answer are handled before the flag is seen. It
  // is also raised when records failed or none came.
  pZENOR->setHasClsInfo(true);
  if (_deleteMe) delete this;
  return last;
}

// A failed record is traced and skipped; it does not stop the records after it.
int QdefClsResp::processIndividualResponse(tn_qdef_class_resp_t* a, std::uint32_t, void*) {
  if (a == nullptr) return 0;
  if (errnumOf(a->tn_error) != 0) {
    tarnTrace(1, "QdefClsResp: error %#x %s", errnumOf(a->tn_error), msgOf(a->tn_error));
    return 0;
  }
  const char* name = a->tn_class_name != nullptr ? a->tn_class_name : "";
  // The slot is set whether or not the class was read before: a class one
  // of the daemon's own objects made known early has its information
  // already, but the daemon still has to know its id.
  const int slot = ownClassList(name);
  const bool mine = slot >= 0;
  if (mine) pZENOR->setZENORclass(slot, a->tn_class_id);
  // A class read before stays: objects hold its information.
  if (ClassInfo* known = pZENOR->findClassByName(name)) {
    if (mine) known->setMyClass(true);
    return 0;
  }
  tarnTrace(2, "QdefClsResp: class %s id %#x properties %#x", name, static_cast<unsigned>(a->tn_class_id),
            static_cast<unsigned>(a->tn_properties));
  auto* info = new ClassInfo(a->tn_class_id, a->tn_properties, name);
  if (mine) info->setMyClass(true);
  pZENOR->addClassInfo(info);
  return 0;
}

// ---------------------------------------------------------------- class queries

QryClsPAttrResp::QryClsPAttrResp(ClassInfo* cls, ConditionBundle* bundle)
    : SyncResponse(bundle, 1), pClass(cls) {}

int QryClsPAttrResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int QryClsPAttrResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_query_resp_t*>(records);
  // An empty answer is treated as a lost session. That leads to the error branch, so recs[0] is
  // not read below when there is no record.
  const std::uint32_t errnum = count > 0 ? errnumOf(recs[0].tn_error) : TN_E_NO_SESSION;
  if (errnum != 0) {
    pClass->setClsAttrAvail(false);
    keepError(pkgError(kErrClsAttrQuery, kRowClsAttrQuery, __func__, __LINE__, __FILE__, nullptr,
                       pClass->getClsName()));
  } else {
    // A count that comes without an array is taken as no attributes.
    for (std::uint32_t a = 0; a < recs[0].tn_attr_count && recs[0].tn_attrs != nullptr; ++a) {
      const tn_attribute_t& at = recs[0].tn_attrs[a];
      const char* n = at.tn_at_name != nullptr ? at.tn_at_name : "";
      // The values come from another resource manager: each is taken only
      // with the data type it must have, so that a number is never
      // followed as an array pointer.
      if (std::strcmp(n, kAttrResourceType) == 0) {
        if (isNumber(at)) pClass->setType(at.tn_at_value.u32);
      } else if (std::strcmp(n, kAttrClassStartSequence) == 0) {
        if (at.tn_at_dtype == QN_CHAR_PTR_ARRAY) pClass->setStartSeq(&at.tn_at_value);
      } else if (std::strcmp(n, kAttrSupportingClasses) == 0) {
        if (at.tn_at_dtype == QN_SD_PTR_ARRAY) pClass->setSupportCls(&at.tn_at_value);
      } else if (std::strcmp(n, kAttrShareCount) == 0) {
        if (at.tn_at_dtype == QN_SD_PTR_ARRAY) pClass->setShareCnt(&at.tn_at_value);
      } else if (std::strcmp(n, kAttrControlTimeout) == 0) {
        if (isNumber(at)) pClass->modifyTO(&at.tn_at_value);
      } else if (std::strcmp(n, kAttrRetryCount) == 0) {
        pClass->modifyRetryCnt(&at.tn_at_value);
      } else if (std::strcmp(n, kAttrDependsOn) == 0) {
        // The presence of the attribute is enough; its value is not read.
        pClass->modifyDependsOn(true);
      }
    }
    // Set after the attributes, so whoever sees it finds them filled in. An attribute skipped for
    // its data type does not prevent it.
    pClass->setClsAttrAvail(true);
  }
  // The class queries signal different slots: 0 here, 1 for the persistent attribute names and 2
  // upwards for the state attributes. A requester can therefore tell them apart in one bundle.
  signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.clearAndSignal(0); });
  if (answerDone()) delete this;
  return 0;
}

void QryClsPAttrResp::deleteSelf(QryClsPAttrResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

QdefPAttrResp::QdefPAttrResp(ClassInfo* cls, ConditionBundle* bundle)
    : SyncResponse(bundle, 1), pClass(cls) {}

int QdefPAttrResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

// Collects the names that reqAttrList knows into one bit mask and ignores the others. Rows with
// the bits 0x1 and 0x4, for example, would give 0x5. An empty answer or a single failed record
// discards the whole mask, since a partial one would look like missing attributes.
int QdefPAttrResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_qdef_attr_resp_t*>(records);
  bool failed = count == 0;
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (errnumOf(recs[i].tn_error) != 0) {
      failed = true;
      continue;
    }
    const char* n = recs[i].tn_program_name != nullptr ? recs[i].tn_program_name : "";
    for (const ReqAttr& row : reqAttrList) {
      if (std::strcmp(n, row.name) == 0) mask |= row.bit;
    }
  }
  // The names are set once: when two threads queried the class at the
  // same time, the second answer leaves the array that registrations may
  // already be reading.
  if (pClass->attrNameAvail()) {
    // A failed second answer ends here too: it neither keeps an error nor takes back the names
    // already known.
    tarnTrace(2, "QdefPAttrResp %s: names known already", pClass->getClsName());
  } else if (failed) {
    keepError(pkgError(kErrPAttrQuery, kRowPAttrQuery, __func__, __LINE__, __FILE__, nullptr,
                       pClass->getClsName()));
    pClass->setAttrNameAvail(false);
  } else {
    pClass->setAttrName(mask);
  }
  signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.clearAndSignal(1); });
  if (answerDone()) delete this;
  return 0;
}

void QdefPAttrResp::deleteSelf(QdefPAttrResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

QdefDAttrResp::QdefDAttrResp(ClassInfo* cls, ConditionBundle* bundle, QType type)
    : SyncResponse(bundle, 1), pClass(cls), qType(type) {}

const char* QdefDAttrResp::attrName(QType type) {
  switch (type) {
    case OPSTATE:
      return kAttrOpState;
    case OPQUORUMSTATE:
      return kAttrOpQuorumState;
    case HEALTHSTATE:
      return kAttrHealthState;
  }
  // Reached only with a value outside the three enumerators.
  return kAttrOpState;
}

int QdefDAttrResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

// Asks whether the class defines one particular attribute. Failed records are passed over, so an
// error or an empty answer ends as "not found".
int QdefDAttrResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_qdef_attr_resp_t*>(records);
  const char* want = attrName(qType);
  bool found = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (errnumOf(recs[i].tn_error) == 0 && recs[i].tn_program_name != nullptr &&
        std::strcmp(recs[i].tn_program_name, want) == 0) {
      found = true;
    }
  }
  switch (qType) {
    case OPSTATE:
      // That the question was asked is recorded apart from its result, so a missing attribute
      // differs from one not yet looked up.
      pClass->setStateQueried(kQueriedOpState);
      pClass->setOpState(found);
      // Only a missing operational state leaves an error; the other two cases just record that the
      // attribute is absent.
      if (!found) {
        keepError(pkgError(kErrNoOpState, kRowNoOpState, __func__, __LINE__, __FILE__, nullptr));
      }
      break;
    case OPQUORUMSTATE:
      pClass->setStateQueried(kQueriedOpQuorumState);
      pClass->setOpQuorumState(found);
      break;
    case HEALTHSTATE:
      pClass->setStateQueried(kQueriedHealthState);
      pClass->setHealthState(found);
      break;
  }
  // Slots 0 and 1 belong to the other class queries, so the types start at 2: a type with the
  // value 1 signals slot 3.
  const int slot = 2 + static_cast<int>(qType);
  signal([slot](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.clearAndSignal(slot); });
  if (answerDone()) delete this;
  return 0;
}

void QdefDAttrResp::deleteSelf(QdefDAttrResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

// ---------------------------------------------------------------- registrations

EvntRgstrResp::EvntRgstrResp(TarnCore* core, ConditionBundle* bundle)
    : SyncResponse(bundle, 1), pZENOR(core) {}

int EvntRgstrResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

void EvntRgstrResp::watch(RsrcQUIVEventCallback* cb, TarnPort* port, CompCBPool* pool) {
  watchCallback(cb, port, pool);
}
void EvntRgstrResp::watch(SlctQUIVEventCallback* cb, TarnPort* port, CompCBPool* pool) {
  watchCallback(cb, port, pool);
}

// Has to run before the request is sent: port_ and pool_ are written outside the lock, and the
// answer reads them without it.
void EvntRgstrResp::watchCallback(QUIVEventCallbackV1* cb, TarnPort* port, CompCBPool* pool) {
  port_ = port;
  pool_ = pool;
  qn::MutexLock lk(handLock_);
  cb_ = cb;
}

// Called by the requester after its wait, and before deleteSelf, which may free the response.
// handLock_ settles the race with the answer. If the answer came first, the callback stays the
// requester's; if the claim came first, the result is Abandoned and the requester must leave the
// callback alone.
EvntRgstrResp::Claim EvntRgstrResp::claim() {
  qn::MutexLock lk(handLock_);
  if (answered_) return granted_ ? Claim::Granted : Claim::Refused;
  // From here the response answers for the callback: processAnswer frees it on a refusal and
  // unregisters it on a late grant.
  abandoned_ = true;
  // Set before the requester lets go: no event reaches the resource
  // through a callback its requester gave up.
  if (auto* r = dynamic_cast<RsrcQUIVEventCallback*>(cb_)) r->makeInvalid();
  // At most one of the two casts succeeds for a callback of either type, and with no callback
  // watched both give null.
  if (auto* s = dynamic_cast<SlctQUIVEventCallback*>(cb_)) s->makeInvalid();
  return Claim::Abandoned;
}

int EvntRgstrResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_registration_resp_t*>(records);
  const std::uint32_t errnum = count > 0 ? errnumOf(recs[0].tn_error) : TN_E_NO_SESSION;
  if (errnum == 0) {
    id.store(recs[0].tn_registration_id);
  } else {
    keepError(pkgError(kErrCallFailed, kRowCallFailed, __func__, __LINE__, __FILE__, nullptr,
                       kRegistrationErrorName, static_cast<int>(errnum)));
  }
  // Settled (with the id or the error) before the requester can be woken,
  // so that its claim after the wait finds the whole answer.
  QUIVEventCallbackV1* late = nullptr;
  {
    qn::MutexLock lk(handLock_);
    answered_ = true;
    granted_ = errnum == 0;
    // late is set only when the requester gave up first. Otherwise the requester disposes of the
    // callback, and it must not be freed here.
    if (abandoned_) {
      late = cb_;
      cb_ = nullptr;
    }
  }
  if (errnum != 0) {
    tarnTrace(1, "EvntRgstrResp: error %#x %s", errnum, count > 0 ? msgOf(recs[0].tn_error) : "");
    if (pRsrc != nullptr) pRsrc->setValid(false);
    if (pZENOR != nullptr) pZENOR->decVerifyCnt();
    // A refusal lowers slot 0 by its own 1 plus what slot 1 holds: with 2 in slot 1 that makes 3.
    // A grant takes off only the 1.
    signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.lowerAndSignal(0, 1 + b.aValue[1]); });
    // A refused registration delivers nothing: its callback can go.
    delete late;
  } else {
    // The woken requester may call deleteSelf at once. The response still survives the late
    // handling below, because its answer is not counted until answerDone.
    signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.lowerAndSignal(0, 1); });
    if (late != nullptr) unregisterLate(recs[0].tn_registration_id, late);
  }
  if (answerDone()) delete this;
  return 0;
}

// Ends a registration nobody wants any more. The callback cannot be freed here, since Tarn may
// still call it until the end is confirmed; it passes to LateUnregResp, which frees it on that
// confirmation.
void EvntRgstrResp::unregisterLate(tn_registration_id_t rid, QUIVEventCallbackV1* cb) {
  tarnTrace(1, "EvntRgstrResp: registration %u granted after its requester gave up: unregistering",
            static_cast<unsigned>(rid));
  // The port given to watch comes first; without one, the process-wide port is looked up at this
  // moment and may be null.
  TarnPort* p = port_ != nullptr ? port_ : tarnPort();
  if (p == nullptr) {
    // Without a session no event comes, but the registration's end is not
    // confirmed either: the callback (invalid) is kept.
    tarnTrace(1, "EvntRgstrResp: no session to unregister %u", static_cast<unsigned>(rid));
    return;
  }
  CompCB* done = (pool_ != nullptr ? *pool_ : compCBPool()).newCompCB();
  auto* req = new QUIVUnregEventRequestV1(rid);
  auto* resp = new LateUnregResp(cb, rid);
  done->addRequest(req, QUIV_UNREGEVENT_REQUEST, resp);
  bool opened = false;
  unsigned g = 0;
  try {
    g = p->newGroup();
    // Separates a failure in newGroup, where there is no group to finish, from a later one, where
    // the group has to be given back.
    opened = true;
    done->setGroup(g);
    p->submitRequest(g, req, resp);
    p->sendCommandGroup(g, done);
  } catch (const std::exception& e) {
    tarnTrace(1, "EvntRgstrResp: unregistering %u failed: %s", static_cast<unsigned>(rid), e.what());
    if (opened) p->finishedCommandGroup(g);
    CompCB::deleteMe(done);  // in place of the completion that never runs
    CompCB::deleteMe(done);
    delete resp;  // the callback (invalid) stays: its end was not confirmed
    return;
  }
  // Drops this function's own reference; the other one is left to the completion.
  CompCB::deleteMe(done);
}

int LateUnregResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

// No requester shares this response, so it skips the answerDone protocol and deletes itself after
// its single answer.
int LateUnregResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_registration_resp_t*>(records);
  const std::uint32_t errnum = count > 0 ? errnumOf(recs[0].tn_error) : TN_E_NO_SESSION;
  if (errnum == 0) {
    tarnTrace(2, "LateUnregResp: registration %u unregistered", static_cast<unsigned>(rid_));
    // Only a confirmed end allows this. On an error the callback stays allocated, because an event
    // may still arrive through it.
    delete cb_;
  } else {
    tarnTrace(1, "LateUnregResp: registration %u not unregistered (%#x %s): its callback is kept",
              static_cast<unsigned>(rid_), errnum, count > 0 ? msgOf(recs[0].tn_error) : "");
  }
  cb_ = nullptr;
  delete this;
  return 0;
}

void EvntRgstrResp::deleteSelf(EvntRgstrResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

SetResAttrResp::SetResAttrResp(TarnCore*, ConditionBundle* bundle, int answers)
    : SyncResponse(bundle, answers) {}

int SetResAttrResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

// Runs once per expected answer: each delivery lowers slot 0 by 1 and counts once in answerDone,
// so with two answers the response stays until the second.
int SetResAttrResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_command_resp_t*>(records);
  if (count > 0 && errnumOf(recs[0].tn_error) != 0) {
    tarnTrace(1, "SetResAttrResp: error %#x %s", errnumOf(recs[0].tn_error), msgOf(recs[0].tn_error));
  }
  signal([](ConditionBundle& b) QN_REQUIRES(b.aMutex) { b.lowerAndSignal(0, 1); });
  // The exchange lets only the first delivery pass its outcome to the action; with two answers the
  // second finds the flag set and is merely counted.
  if (its_pAct != nullptr && !handedOver_.exchange(true)) {
    handMoveAnswer("SetResAttrResp", its_pAct, leadingError<tn_command_resp_t>(records, count), nullptr);
  }
  if (answerDone()) delete this;
  return 0;
}

void SetResAttrResp::deleteSelf(SetResAttrResp* r) {
  if (r != nullptr && r->releaseDone()) delete r;
}

// ---------------------------------------------------------------- unregistration

RsrcUnregEvtResp::RsrcUnregEvtResp(ResBase* rsrc, QUIVRequestRootV1* req, unsigned cnt, bool rsrcEvnt,
                                   bool delRes)
    : RsrcUnregEvtResp(rsrc, req, cnt, rsrcEvnt, delRes, 0, nullptr) {}

RsrcUnregEvtResp::RsrcUnregEvtResp(ResBase* rsrc, QUIVRequestRootV1* req, unsigned cnt, bool rsrcEvnt,
                                   bool delRes, tn_registration_id_t id, QUIVEventCallbackV1* cb)
    : _rsrc(rsrc), _req(req), _cnt(cnt), _rsrcEvnt(rsrcEvnt), _delRes(delRes), _id(id), _cb(cb) {
  // An id of 0 together with a null callback means the caller named no registration, as the
  // shorter constructor does; both are then read from the object's slot. If either is given, the
  // caller's values stand.
  if (_rsrc != nullptr && _id == 0 && _cb == nullptr) _rsrc->getRegistration(cnt, rsrcEvnt, _id, _cb);
  // Held until the answer is done: the object cannot go while its
  // unregistration is answered, however it is released meanwhile.
  if (_rsrc != nullptr) _rsrc->upRef(false, false);
  tarnTrace(2, "RsrcUnregEvtResp: object %p slot %u id %u callback %p", static_cast<void*>(rsrc), cnt,
            static_cast<unsigned>(_id), static_cast<void*>(_cb));
}

int RsrcUnregEvtResp::processResponse() { return processAnswer(getResponses(), getResponseCount()); }

int RsrcUnregEvtResp::processAnswer(const void* records, std::uint32_t count) {
  auto* recs = static_cast<const tn_registration_resp_t*>(records);
  const std::uint32_t errnum = count > 0 ? errnumOf(recs[0].tn_error) : TN_E_NO_SESSION;
  const char* objName = _rsrc != nullptr ? _rsrc->getNameConst() : nullptr;
  if (errnum != 0) {
    tarnTrace(1, "RsrcUnregEvtResp: %s: %s", objName != nullptr ? objName : "(null)",
              count > 0 ? msgOf(recs[0].tn_error) : "");
  } else {
    tarnTrace(2, "RsrcUnregEvtResp: %s unregistered", objName != nullptr ? objName : "(null)");
  }
  if (_rsrc != nullptr) {
    // Keeping applies only to a failed unregistration of a resource event; in the other cases
    // endRegistration is told not to keep the callback.
    const bool keep = errnum != 0 && _rsrcEvnt;
    if (keep && _cb != nullptr) {
      // Tarn did not confirm the end of the registration (an id of 0
      // never names one): it may still call the slot's callback, which is
      // therefore made inert and kept instead of freed.
      if (auto* cb = dynamic_cast<RsrcQUIVEventCallback*>(_cb)) cb->makeInvalid();
      tarnTrace(1, "RsrcUnregEvtResp: %s: callback %p of slot %u kept",
                objName != nullptr ? objName : "(null)", static_cast<void*>(_cb), _cnt);
    }
    // The object is never destroyed behind its references: deleteSelf marks
    // it, and it goes once nothing holds it, at the latest when this
    // response lets its own reference go (the last touch of the object).
    if (_rsrc->endRegistration(_cnt, _rsrcEvnt, _id, _cb, keep) && _delRes) _rsrc->deleteSelf();
    _cb = nullptr;
    // The member is cleared before the reference goes, because decRef may destroy the object.
    // Nothing after it may use the object, nor objName, which was obtained from it.
    ResBase* held = _rsrc;
    _rsrc = nullptr;
    held->decRef(false);
  }
  // The request belongs to this response, which was given it in the constructor, and is freed with
  // it after the one answer.
  delete _req;
  delete this;
  return 0;
}
