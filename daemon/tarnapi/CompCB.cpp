/*
 * Keeps the requests of a command group with their responses, in holders that a pool reuses. A
 * holder is released twice through deleteMe, normally by handleCallback and by the requester; the
 * second release frees the requests and gives the holder back. If both releases come without a
 * completed callback, the waiting responses are told that no answer will come.
 */
#include "morvane/tarnapi/CompCB.h"

#include <algorithm>

#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnPort.h"

QUIVRegistrationResponseV1* pDefaultRegistrationResponse = nullptr;
QUIVSetResAttrResponseV1* pDefaultSetAttrResponse = nullptr;
QUIVActionResponseV1* pDefaultInvokeActionResp = nullptr;
QUIVValidateRHResponseV1* pDefaultValidRHResp = nullptr;
QUIVEnumerateResourcesResponseV1* pDefaultRsrcCntResp = nullptr;
QUIVRegistrationResponseV1* pDefaultEvntRgstrResp = nullptr;

// Pointers already set are kept, so a repeated call changes nothing. The checks take no lock, so
// finish this before other threads use the defaults.
void ZENOR_initializeDefaultResponses() {
  if (pDefaultRegistrationResponse == nullptr)
    pDefaultRegistrationResponse = new QUIVRegistrationResponseV1();
  if (pDefaultSetAttrResponse == nullptr) pDefaultSetAttrResponse = new QUIVSetResAttrResponseV1();
  if (pDefaultInvokeActionResp == nullptr) pDefaultInvokeActionResp = new QUIVActionResponseV1();
  if (pDefaultValidRHResp == nullptr) pDefaultValidRHResp = new QUIVValidateRHResponseV1();
  if (pDefaultRsrcCntResp == nullptr) pDefaultRsrcCntResp = new QUIVEnumerateResourcesResponseV1();
  if (pDefaultEvntRgstrResp == nullptr) pDefaultEvntRgstrResp = new QUIVRegistrationResponseV1();
}

namespace {
// Compares addresses, not types, because a default object is shared between requests and must not
// be signalled for one of them. Unset defaults are null and would match a null response, so
// callers test for null first.
bool isDefaultResponse(const QUIVResponseBaseV1* r) {
  return r == pDefaultRegistrationResponse || r == pDefaultSetAttrResponse || r == pDefaultInvokeActionResp ||
         r == pDefaultValidRHResp || r == pDefaultRsrcCntResp || r == pDefaultEvntRgstrResp;
}
}  // namespace

CompCB::~CompCB() { deleteObjects(); }

void CompCB::init(bool finishGroup) {
  qn::MutexLock lk(_lock);
  _deleteSelf = false;
  _completed = false;
  _finishGroup = finishGroup;
}

// Leaves _finishGroup as it was, unlike the overload above.
void CompCB::init() {
  qn::MutexLock lk(_lock);
  _deleteSelf = false;
  _completed = false;
}

void CompCB::addRequest(QUIVRequestRootV1* request, zenor_request_object_type_t kind,
                        QUIVResponseBaseV1* response) {
  if (request == nullptr) return;
  qn::MutexLock lk(_lock);
  RequestVec.push_back({request, kind, response});
}

std::size_t CompCB::requestCount() {
  qn::MutexLock lk(_lock);
  return RequestVec.size();
}

void CompCB::handleCallback(QUIVResponseBaseV1* response) {
  if (response != nullptr) response->processResponse();
  if (_finishGroup) {
    if (TarnPort* port = tarnPort()) port->finishedCommandGroup(itsGroup);
  }
  {
    qn::MutexLock lk(_lock);
    // Must be set before deleteMe; otherwise, if this is the second release, the answered
    // responses would be told neverAnswered.
    _completed = true;
  }
  deleteMe(this);
}

void CompCB::deleteMe(CompCB* cb) {
  if (cb == nullptr) return;
  bool second = false;
  bool completed = false;
  // Filled under the lock but called after it, so neverAnswered runs without _lock held.
  std::vector<SignallingResponse*> unanswered;
  {
    qn::MutexLock lk(cb->_lock);
    second = cb->_deleteSelf;
    cb->_deleteSelf = true;
    completed = cb->_completed;
    if (second && !completed) {
      for (const RequestObjectPair& p : cb->RequestVec) {
        if (p.request == nullptr || p.response == nullptr || isDefaultResponse(p.response)) continue;
        if (auto* s = dynamic_cast<SignallingResponse*>(p.response)) unanswered.push_back(s);
      }
    }
  }
  // After the first release another thread may recycle or delete cb, so only the local copy is
  // read here.
  if (!second) return;
  // Both releases were the requester's: the group never went out.
  for (SignallingResponse* s : unanswered) s->neverAnswered();
  cb->deleteObjects();
  if (cb->itsPool != nullptr) {
    cb->itsPool->deleteCompCB(cb);
  } else {
    delete cb;
  }
}

void CompCB::deleteObjects() {
  std::vector<RequestObjectPair> gone;
  {
    qn::MutexLock lk(_lock);
    // The swap leaves the list empty, so a later call, such as the one from the destructor, frees
    // nothing twice, and the deletes run without the lock.
    gone.swap(RequestVec);
  }
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    // Requests of a kind above QUIV_UNREGEVENT_REQUEST are dropped without being deleted, and
    // responses are not deleted here at all.
    if (it->request != nullptr && it->kind <= QUIV_UNREGEVENT_REQUEST) delete it->request;
  }
}

void CompCB::doNotSignal() {
  qn::MutexLock lk(_lock);
  for (const RequestObjectPair& p : RequestVec) {
    if (p.request == nullptr || p.response == nullptr) continue;
    // Kinds from online to action keep their signal.
    if (p.kind >= QUIV_ONLINE_REQUEST && p.kind <= QUIV_ACTION_REQUEST) continue;
    if (isDefaultResponse(p.response)) continue;
    if (auto* s = dynamic_cast<SignallingResponse*>(p.response)) s->doNotSignal();
  }
}

// ---- pool ----

namespace {
constexpr std::size_t kPoolFirst = 20;
constexpr std::size_t kPoolGrowth = 3;
}  // namespace

CompCBPool::CompCBPool() {
  qn::MutexLock lk(mu_);
  for (std::size_t i = 0; i < kPoolFirst; ++i) {
    auto* cb = new CompCB(true);
    cb->itsPool = this;
    all_.push_back(cb);
    free_.push_back(cb);
  }
}

CompCBPool::~CompCBPool() {
  qn::MutexLock lk(mu_);
  // Also deletes holders still handed out, so none may be in use by now.
  for (CompCB* cb : all_) delete cb;
}

CompCB* CompCBPool::newCompCB() {
  qn::MutexLock lk(mu_);
  // With 20 holders out, the next request adds 3 and takes one, which leaves 23 in all and 2 free.
  if (free_.empty()) {
    for (std::size_t i = 0; i < kPoolGrowth; ++i) {
      auto* cb = new CompCB(true);
      cb->itsPool = this;
      all_.push_back(cb);
      free_.push_back(cb);
    }
  }
  CompCB* cb = free_.back();
  free_.pop_back();
  // init takes the holder's _lock while mu_ is held, so code holding _lock must not call into the
  // pool.
  cb->init(true);
  return cb;
}

void CompCBPool::deleteCompCB(CompCB* cb) {
  qn::MutexLock lk(mu_);
  // A holder listed twice would later be handed to two requesters at once.
  if (std::find(free_.begin(), free_.end(), cb) != free_.end()) {
    tarnTrace(1, "CompCB %p given back twice", static_cast<void*>(cb));
    return;
  }
  free_.push_back(cb);
}

std::size_t CompCBPool::freeCount() {
  qn::MutexLock lk(mu_);
  return free_.size();
}

std::size_t CompCBPool::size() {
  qn::MutexLock lk(mu_);
  return all_.size();
}

CompCBPool& compCBPool() {
  // Never deleted, so the pool stays usable while other statics are destroyed at exit.
  static CompCBPool* pool = new CompCBPool();
  return *pool;
}
