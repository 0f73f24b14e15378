// The responses of the daemon's synchronous Tarn requests.
//
// Each response stores its answer where the requester reads it, and, unless
// told not to signal, changes its slot of the requester's ConditionBundle
// and signals. The do-not-signal flag is read under the bundle's mutex (the
// requester sets it while holding that mutex), so a response told not to
// signal never touches the bundle again; each response also holds a
// reference on the bundle for its own life.
//
// Release: the requester releases a response with deleteSelf(); the session
// dispatch thread processes its answer. Whichever comes second deletes it
// (decided under the response's own lock, so it happens exactly once).
//
// Every response reads its records through processAnswer(records, count),
// which processResponse calls with the records of the answer; tests call it
// with records of their own.
//
// Thread safety: processResponse/processAnswer run on the dispatch thread;
// deleteSelf, doNotSignal and the getters on the requester's thread, the
// getters only after the response has signalled (or under the bundle's
// mutex).
#pragma once

#include "qn/attr_names.h"
#include <atomic>
#include <cstdint>
#include <vector>

#include "morvane/classes/ClassNames.h"
#include "morvane/tarnapi/CompCB.h"
#include "morvane/tarnapi/ConditionBundle.h"
#include "cu_error.h"
#include "qn/mutex.h"
#include "tarn/QUIV.h"

class ClassInfo;
class TarnCore;
class TarnResource;

// Texts of the answers the responses look for.
inline constexpr char kAttrResourceType[] = "ResourceType";
inline constexpr char kAttrClassStartSequence[] = "ClassStartSequence";
inline constexpr char kAttrSupportingClasses[] = "SupportingClasses";
inline constexpr char kAttrShareCount[] = "ShareCount";
inline constexpr char kAttrControlTimeout[] = "ControlTimeout";
inline constexpr char kAttrRetryCount[] = "RetryCount";
inline constexpr char kAttrDependsOn[] = "DependsOn";
inline constexpr const char* kAttrOpState = qn::attr::kOpState;
inline constexpr char kAttrOpQuorumState[] = "OpQuorumState";
inline constexpr char kAttrHealthState[] = "HealthState";
inline constexpr char kRegistrationErrorName[] = "Registration error";

// The daemon's own class names (kClass*) come from morvane/classes/ClassNames.h.

// Validation answers counted as "does not exist".
inline constexpr std::uint32_t kTnNoSuchResource = 0x10008;

class AnswerSink {
 public:
  virtual int processAnswer(const void* records, std::uint32_t count) = 0;

 protected:
  virtual ~AnswerSink() = default;
};

// The release protocol and the bundle link shared by the responses.
class SyncResponse : public SignallingResponse, public AnswerSink {
 public:
  void doNotSignal() override { _noSignal.store(true); }
  void neverAnswered() override;
  bool toldNotToSignal() const { return _noSignal.load(); }
  bool processed();
  // The packaged error kept for the requester (the response's own), or null.
  const cu_error_t* getError();
  // The requester's bundle (null without one).
  ConditionBundle* bundle() const { return pCond; }

 protected:
  SyncResponse(ConditionBundle* bundle, int answers);
  ~SyncResponse() override;
  // Runs `change` on the bundle under its mutex, unless told not to signal.
  template <typename F>
  void signal(F change) {
    if (pCond == nullptr) return;
    qn::MutexLock lk(pCond->aMutex);
    if (_noSignal.load()) return;
    // Called as a member, so that the analysis matches the bundle argument
    // (not the callable) to the change's QN_REQUIRES(b.aMutex).
    change.operator()(*pCond);
  }
  // After one answer; true: the caller must delete the response.
  bool answerDone();
  // The requester's release; true: the caller must delete the response.
  bool releaseDone();
  void keepError(cu_error_t* error);

  ConditionBundle* const pCond;
  std::atomic<bool> _noSignal{false};

 private:
  qn::Mutex releaseLock_;
  int outstanding_ QN_GUARDED_BY(releaseLock_);
  bool released_ QN_GUARDED_BY(releaseLock_) = false;
  bool processed_ QN_GUARDED_BY(releaseLock_) = false;
  qn::Mutex errorLock_;
  cu_error_t* pError QN_GUARDED_BY(errorLock_) = nullptr;
};

// Validation of resource handles; slot 0 counts the answers outstanding.
// The response keeps copies of the handles and its own results; the
// requester copies the results out under the bundle's mutex, so a late
// answer never writes the requester's memory.
class ValidRHResp final : public QUIVValidateRHResponseV1, public SyncResponse {
 public:
  ValidRHResp(ConditionBundle* bundle, std::uint32_t count, const qn_resource_handle* handles);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  int processIndividualResponse(tn_validate_resp_t* answer, std::uint32_t index, void* data) override;
  // 1 exists, -1 does not exist, 0 not answered. Under the bundle's mutex.
  std::int32_t result(std::uint32_t index) const;
  static void deleteSelf(ValidRHResp* r);

 private:
  ~ValidRHResp() override = default;
  std::vector<qn_resource_handle> RHAry;
  std::vector<std::int32_t> RHOkay;
};

// Enumeration by selection; slot 0 is a flag.
class RsrcCntResp final : public QUIVEnumerateResourcesResponseV1, public SyncResponse {
 public:
  RsrcCntResp(TarnCore* core, ConditionBundle* bundle);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  std::uint32_t getEntries() const { return pCount.load(); }
  static void deleteSelf(RsrcCntResp* r);

 private:
  ~RsrcCntResp() override = default;
  std::atomic<std::uint32_t> pCount{0};
};

// The node count of the domain (its requester owns it).
class NodeCntResp final : public QUIVEnumerateResourcesResponseV1, public AnswerSink {
 public:
  explicit NodeCntResp(TarnCore* core) : pItsZENOR(core) {}
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  bool getErr() const { return err.load(); }

 private:
  TarnCore* const pItsZENOR;
  std::atomic<bool> err{false};
};

// The class definitions of the domain: one ClassInfo per class, filed in
// the core object. Deletes itself when made with deleteMe true.
class QdefClsResp final : public QUIVQdefResClassResponseV1, public AnswerSink {
 public:
  QdefClsResp(TarnCore* core, bool deleteMe) : pZENOR(core), _deleteMe(deleteMe) {}
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  int processIndividualResponse(tn_qdef_class_resp_t* answer, std::uint32_t index, void* data) override;

 private:
  TarnCore* const pZENOR;
  const bool _deleteMe;
};

// Persistent class attributes of one class; slot 0 is a flag.
class QryClsPAttrResp final : public QUIVQueryResourceClassResponseV1, public SyncResponse {
 public:
  QryClsPAttrResp(ClassInfo* cls, ConditionBundle* bundle);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  static void deleteSelf(QryClsPAttrResp* r);

 private:
  ~QryClsPAttrResp() override = default;
  ClassInfo* const pClass;
};

// Persistent attribute definitions of one class; slot 1 is a flag.
class QdefPAttrResp final : public QUIVQdefPAttrResponseV1, public SyncResponse {
 public:
  QdefPAttrResp(ClassInfo* cls, ConditionBundle* bundle);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  static void deleteSelf(QdefPAttrResp* r);

 private:
  ~QdefPAttrResp() override = default;
  ClassInfo* const pClass;
};

// One dynamic attribute of one class; slot 2, 3 or 4 is a flag.
class QdefDAttrResp final : public QUIVQdefDAttrResponseV1, public SyncResponse {
 public:
  enum QType { OPSTATE = 0, OPQUORUMSTATE = 1, HEALTHSTATE = 2 };
  QdefDAttrResp(ClassInfo* cls, ConditionBundle* bundle, QType type);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  static void deleteSelf(QdefDAttrResp* r);
  static const char* attrName(QType type);

 private:
  ~QdefDAttrResp() override = default;
  ClassInfo* const pClass;
  const QType qType;
};

// An event registration; slot 0 counts the answers outstanding, and on a
// refused registration also drops the value of slot 1 (the first events
// that will not come).
//
// The callback of the registration belongs to whoever the answer finds
// holding it. The requester asks with claim() once it stops waiting: an
// answer already there settles it (Granted: the requester stores the id
// and the callback with the resource; Refused: the requester frees the
// callback). Before the answer the requester gives the callback up
// (Abandoned): it is made invalid at once, and the answer when it comes
// deals with it itself: a refusal frees it, a grant is unregistered at
// once with its real id, and the callback is freed only after that
// unregistration's answer (no event can reach it afterwards). So a
// registration answered too late is never left live behind a slot the
// resource holds with id 0. The same holds for a container's selection
// callbacks.
class RsrcQUIVEventCallback;
class SlctQUIVEventCallback;
class TarnPort;
class CompCBPool;
class EvntRgstrResp final : public QUIVRegistrationResponseV1, public SyncResponse {
 public:
  enum class Claim { Granted, Refused, Abandoned };
  EvntRgstrResp(TarnCore* core, ConditionBundle* bundle);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  void setRsrc(TarnResource* r) { pRsrc = r; }
  // The registration's callback, and where a late grant is unregistered
  // (null: the daemon's port and pool). Before the request is submitted.
  void watch(RsrcQUIVEventCallback* cb, TarnPort* port, CompCBPool* pool);
  void watch(SlctQUIVEventCallback* cb, TarnPort* port, CompCBPool* pool);
  // The requester's decision on the callback (see above); once.
  Claim claim();
  tn_registration_id_t getRegID() const { return id.load(); }
  static void deleteSelf(EvntRgstrResp* r);

 private:
  ~EvntRgstrResp() override = default;
  // Unregisters a grant that came too late; `cb` goes with the answer.
  void unregisterLate(tn_registration_id_t rid, QUIVEventCallbackV1* cb);
  void watchCallback(QUIVEventCallbackV1* cb, TarnPort* port, CompCBPool* pool);
  TarnCore* const pZENOR;
  TarnResource* pRsrc = nullptr;
  std::atomic<tn_registration_id_t> id{0};
  TarnPort* port_ = nullptr;
  CompCBPool* pool_ = nullptr;
  qn::Mutex handLock_;
  QUIVEventCallbackV1* cb_ QN_GUARDED_BY(handLock_) = nullptr;
  bool answered_ QN_GUARDED_BY(handLock_) = false;
  bool granted_ QN_GUARDED_BY(handLock_) = false;
  bool abandoned_ QN_GUARDED_BY(handLock_) = false;
};

// The answer to the unregistration of a grant that came after its
// requester gave up. Frees the callback once Tarn confirms (no event can
// come after that); on an error answer the registration may still be live,
// so the callback, already invalid, is kept rather than freed. Deletes
// itself after its answer; the request goes with the group's completion.
class LateUnregResp final : public QUIVUnregEventResponseV1, public AnswerSink {
 public:
  LateUnregResp(QUIVEventCallbackV1* cb, tn_registration_id_t rid) : cb_(cb), rid_(rid) {}
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  tn_registration_id_t regId() const { return rid_; }
  QUIVEventCallbackV1* callback() const { return cb_; }

 private:
  ~LateUnregResp() override = default;
  friend class EvntRgstrResp;
  QUIVEventCallbackV1* cb_;
  const tn_registration_id_t rid_;
};

// Setting resource attributes; slot 0 counts the answers outstanding.
// `answers` is the number of answers to expect (at least one comes). With
// an order's Action (set before the request is submitted) the first answer
// goes to the resource's answer processing (ActionResponses.h).
class Action;
class SetResAttrResp final : public QUIVSetResAttrResponseV1, public SyncResponse {
 public:
  SetResAttrResp(TarnCore* core, ConditionBundle* bundle, int answers);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  void setAction(Action* action) { its_pAct = action; }
  static void deleteSelf(SetResAttrResp* r);

 private:
  ~SetResAttrResp() override = default;
  Action* its_pAct = nullptr;
  std::atomic<bool> handedOver_{false};
};

class ResBase;

// The answer to an unregistration: drops the registration of slot `cnt`
// (per-resource when `rsrcEvnt`, else by selection), whose callback goes
// with it (a per-resource callback whose unregistration was answered with
// an error is made inert and kept instead: the registration may be live); when that leaves the object no
// registration and `delRes` is set, the object is deleted the object model's way (marked, and destroyed once
// nothing holds it). The response holds a reference on the object from its
// construction to the end of its answer, and releases it last (which may
// destroy a marked object). Deletes the unregistration request, then itself.
class RsrcUnregEvtResp final : public QUIVUnregEventResponseV1, public AnswerSink {
 public:
  // The registration answered is the one the slot holds now.
  RsrcUnregEvtResp(ResBase* rsrc, QUIVRequestRootV1* req, unsigned cnt, bool rsrcEvnt, bool delRes);
  // The registration answered is `id` with callback `cb`, as the slot held
  // them when the unregistration was made: a slot registered anew before
  // the answer keeps its new registration (ResBase::endRegistration).
  RsrcUnregEvtResp(ResBase* rsrc, QUIVRequestRootV1* req, unsigned cnt, bool rsrcEvnt, bool delRes,
                   tn_registration_id_t id, QUIVEventCallbackV1* cb);
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;

 private:
  ~RsrcUnregEvtResp() override = default;
  ResBase* _rsrc;
  QUIVRequestRootV1* _req;
  const unsigned _cnt;
  const bool _rsrcEvnt;
  const bool _delRes;
  tn_registration_id_t _id = 0;
  QUIVEventCallbackV1* _cb = nullptr;
};
