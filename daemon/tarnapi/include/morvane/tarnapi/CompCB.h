// The completion record of one Tarn command group, its pool, the request
// kinds it records and the default responses.
//
// A CompCB has two holders: the requester and the group's completion
// (handleCallback). Each releases it once with deleteMe(); the second
// release deletes the recorded requests and gives the record back to its
// pool. Requests are therefore freed only after the group's completion has
// run (or, for a group never sent, after the requester's two releases).
// Responses are never the record's (their own release protocol frees them);
// but when the second release comes without a completion (a group never
// sent), the recorded responses that wait for an answer are told that none
// will come, so that their requester's release frees them.
//
// Thread safety: handleCallback runs on the session dispatch thread; the
// other members may be called from any thread. _lock guards the request
// vector and the release flag and is taken alone.
#pragma once

#include <cstdint>
#include <vector>

#include "qn/mutex.h"
#include "tarn/QUIV.h"

enum zenor_request_object_type_t : std::uint32_t {
  QUIV_EVENTREGHANDLE_REQUEST = 0,
  QUIV_SETRESATTR_REQUEST = 1,
  QUIV_INVOKEACTION_REQUEST = 2,
  QUIV_VALIDATERH_REQUEST = 3,
  QUIV_ENUMRSRC_REQUEST = 4,
  QUIV_EVENTSCLTHANDLE_REQUEST = 5,
  QUIV_ONLINE_REQUEST = 6,
  QUIV_OFFLINE_REQUEST = 7,
  QUIV_RESET_REQUEST = 8,
  QUIV_ACTION_REQUEST = 9,
  QUIV_QDEF_ATTR_CLASS_REQUEST = 10,
  QUIV_QDEF_ATTR_PERS_REQUEST = 11,
  QUIV_QDEF_ATTR_DYN_REQUEST = 12,
  QUIV_UNREGEVENT_REQUEST = 13,
};

// How a synchronous request of the core object behaves while the daemon
// starts.
struct ZenorInit {
  enum initializing : std::int32_t { NORMAL = 0, INIT = 1, NOWAIT = 2, INIT_CONTAINER = 3 };
};

// A response that signals a waiting requester and can be told not to.
class SignallingResponse {
 public:
  virtual void doNotSignal() = 0;
  // Its group was never sent, so no answer will come: the response settles
  // as if answered (the bundle untouched), and its requester's release
  // deletes it (at once when that release was made already).
  virtual void neverAnswered() = 0;

 protected:
  virtual ~SignallingResponse() = default;
};

struct RequestObjectPair {
  QUIVRequestRootV1* request;
  zenor_request_object_type_t kind;
  // The response submitted with the request (the request does not know it).
  QUIVResponseBaseV1* response;
};

class CompCBPool;

class CompCB : public QUIVCompletionCallbackV1 {
 public:
  explicit CompCB(bool finishGroup = true) : _finishGroup(finishGroup) {}
  ~CompCB() override;

  void init(bool finishGroup);
  void init();
  // Records a request (and its response) before it is submitted. Null-safe.
  void addRequest(QUIVRequestRootV1* request, zenor_request_object_type_t kind,
                  QUIVResponseBaseV1* response = nullptr);
  // The group this record completes (set by the requester before sending).
  void setGroup(unsigned group) { itsGroup = group; }
  unsigned getGroup() const { return itsGroup; }
  // Runs the group's responses, finishes the group, releases the record.
  void handleCallback(QUIVResponseBaseV1* response) override;
  // One holder's release; the second returns the record to its pool.
  // Null-safe.
  static void deleteMe(CompCB* cb);
  void deleteMe() { deleteMe(this); }
  void deleteObjects();
  // Tells every recorded response that signals a requester not to; online,
  // offline, reset and action responses (kinds 6 to 9) are passed over.
  void doNotSignal();
  void invalidateResponses(bool) {}
  void lock() QN_ACQUIRE(_lock) { _lock.lock(); }
  void unlock() QN_RELEASE(_lock) { _lock.unlock(); }
  std::size_t requestCount();

 private:
  friend class CompCBPool;
  qn::Mutex _lock;
  bool _finishGroup;
  bool _deleteSelf QN_GUARDED_BY(_lock) = false;
  bool _completed QN_GUARDED_BY(_lock) = false;  // handleCallback has run
  std::vector<RequestObjectPair> RequestVec QN_GUARDED_BY(_lock);
  unsigned itsGroup = 0;
  CompCBPool* itsPool = nullptr;
};

// The pool of completion records: 20 made in advance, growing by 3.
class CompCBPool {
 public:
  CompCBPool();
  ~CompCBPool();
  CompCB* newCompCB();
  void deleteCompCB(CompCB* cb);
  std::size_t freeCount();
  std::size_t size();

 private:
  qn::Mutex mu_;
  std::vector<CompCB*> all_ QN_GUARDED_BY(mu_);
  std::vector<CompCB*> free_ QN_GUARDED_BY(mu_);
};

// The daemon's pool (made on first use, never deleted).
CompCBPool& compCBPool();

// The six default responses, made once.
extern QUIVRegistrationResponseV1* pDefaultRegistrationResponse;
extern QUIVSetResAttrResponseV1* pDefaultSetAttrResponse;
extern QUIVActionResponseV1* pDefaultInvokeActionResp;
extern QUIVValidateRHResponseV1* pDefaultValidRHResp;
extern QUIVEnumerateResourcesResponseV1* pDefaultRsrcCntResp;
extern QUIVRegistrationResponseV1* pDefaultEvntRgstrResp;
void ZENOR_initializeDefaultResponses();
