// Responses: per-identifier answers and the one completion.
#include "moxa_rmf/RMResponse.h"

#include <cstdlib>

#include "rm_trace.h"

namespace moxa_rmf2v {
namespace {

const char* kindName(RMResponseKind k) {
  switch (k) {
    case RMResponseKind::Simple:
      return "RMSimpleResponse";
    case RMResponseKind::EnumResources:
      return "RMEnumResourcesResponse";
    case RMResponseKind::ValidateHandles:
      return "RMValidateResourceHandlesResponse";
    case RMResponseKind::AttributeValue:
      return "RMAttributeValueResponse";
    case RMResponseKind::AttributeId:
      return "RMAttributeIdResponse";
    case RMResponseKind::Action:
      return "RMActionResponse";
    case RMResponseKind::DefineResource:
      return "RMDefineResourceResponse";
    case RMResponseKind::UndefineResources:
      return "RMUndefineResourcesResponse";
  }
  return "RMResponse";
}

// Null stands for no error and stays null; otherwise the result is a separate error that its
// holder must release with cu_rel_error_1.
cu_error_t* dup(const cu_error_t* e) { return e != nullptr ? cu_dup_error_1(e) : nullptr; }

}  // namespace

RMResponse::RMResponse(RMResponseKind kind) : kind_(kind) {}
RMResponse::~RMResponse() { cu_rel_error_1(finalError_); }

cu_error_t* RMResponse::finalError() const {
  qn::MutexLock lk(mu_);
  return dup(finalError_);
}

// Expects mu_ to be held, since refused_ is changed here; both beginAnswer and finish call it
// under the lock.
void RMResponse::refuse(const char* what) {
  ++refused_;
  RMF_TRACE_ERROR(moxa_rmf::detail::kTpResponseRefused, "%s: %s refused: the response is complete",
                  kindName(kind_), what);
}

// On true, mu_ is still locked and the caller must call endAnswer after storing its answer, so a
// completion cannot slip in between the check and the store. On false, the lock is already
// released and endAnswer must not be called.
bool RMResponse::beginAnswer(const char* what) {
  mu_.lock();
  if (complete_) {
    refuse(what);
    mu_.unlock();
    return false;
  }
  return true;
}

void RMResponse::endAnswer() { mu_.unlock(); }

// complete, redirect and fail end here, and just the first succeeds; later ones are counted and
// return false. complete_ closes the response to further answers before the callback runs, while
// settled_ follows after it, so waiters stay blocked as long as the callback uses the response.
// With one hold outstanding, the let-go callback is left in place and release runs it when holds_
// drops from 1 to 0.
bool RMResponse::finish(const char* what, bool redirected, std::uint64_t nodeId, bool setError,
                        const cu_error_t* error) {
  std::function<void(RMResponse&)> cb;
  cu_error_t* copy = setError ? dup(error) : nullptr;
  {
    qn::MutexLock lk(mu_);
    if (complete_) {
      refuse(what);
      cu_rel_error_1(copy);
      return false;
    }
    if (setError) {
      cu_rel_error_1(finalError_);
      finalError_ = copy;
    }
    complete_ = true;
    redirected_ = redirected;
    redirectNode_ = nodeId;
    // Moved to a local so that it runs once and without mu_ held; the callback can then call the
    // getters, which lock mu_ themselves.
    cb = std::move(callback_);
    callback_ = nullptr;
  }
  if (cb) cb(*this);
  std::function<void()> letGo;
  {
    qn::MutexLock lk(mu_);
    settled_ = true;
    if (holds_ == 0) letGo.swap(letGo_);
    // Notified under the lock: a waiter cannot return (and destroy the
    // response) before this thread has let go of it.
    cv_.notify_all();
  }
  // Last: the owner may destroy the response in it.
  if (letGo) letGo();
  return true;
}

bool RMResponse::complete() { return finish("complete", false, 0); }
bool RMResponse::redirect(std::uint64_t nodeId) { return finish("redirect", true, nodeId); }

bool RMResponse::isComplete() const {
  qn::MutexLock lk(mu_);
  return complete_;
}
bool RMResponse::isRedirected() const {
  qn::MutexLock lk(mu_);
  return redirected_;
}
std::uint64_t RMResponse::getRedirectNodeId() const {
  qn::MutexLock lk(mu_);
  return redirectNode_;
}
int RMResponse::refusedCount() const {
  qn::MutexLock lk(mu_);
  return refused_;
}

// True means that the completion callback has returned and no hold is left. The deadline is fixed
// once, so repeated wake-ups do not extend the wait, and the condition is tested again on timeout
// in case it became true at that moment.
bool RMResponse::waitComplete(qn::Duration limit) {
  const qn::MonoTime deadline = qn::clock().now() + limit;
  qn::MutexLock lk(mu_);
  while (!settled_ || holds_ > 0) {
    if (lk.waitUntil(cv_, deadline) == std::cv_status::timeout) return settled_ && holds_ == 0;
  }
  return true;
}

// Must not be called from the completion callback: settled_ is set only after that returns, so the
// wait would not end.
void RMResponse::waitComplete() {
  qn::MutexLock lk(mu_);
  while (!settled_ || holds_ > 0) lk.wait(cv_);
}

// Keeps waiters blocked and the let-go callback pending until a matching release, even if the
// response has completed.
void RMResponse::hold() {
  qn::MutexLock lk(mu_);
  ++holds_;
}

void RMResponse::release() {
  std::function<void()> letGo;
  {
    qn::MutexLock lk(mu_);
    // A release without a matching hold keeps the count at 0 instead of taking it below.
    if (holds_ > 0) --holds_;
    if (holds_ == 0 && settled_) letGo.swap(letGo_);
    // Under the lock, as in finish(): a waiter returns only after this.
    cv_.notify_all();
  }
  if (letGo) letGo();
}

// Runs cb at once on the calling thread if the response is already settled without holds;
// otherwise stores it, replacing an earlier one. It is called outside the lock because it may
// destroy the response and with it mu_.
void RMResponse::setLetGoCallback(std::function<void()> cb) {
  {
    qn::MutexLock lk(mu_);
    if (!settled_ || holds_ > 0) {
      letGo_ = std::move(cb);
      return;
    }
  }
  if (cb) cb();
}

// After completion cb runs immediately on the calling thread, so registering late does not miss
// the event. The test is on complete_, not settled_, so an earlier callback may still be running
// on another thread.
void RMResponse::setCompletionCallback(std::function<void(RMResponse&)> cb) {
  {
    qn::MutexLock lk(mu_);
    if (!complete_) {
      callback_ = std::move(cb);
      return;
    }
  }
  if (cb) cb(*this);
}

// ---- RMSimpleResponse ----

RMSimpleResponse::RMSimpleResponse() : RMResponse(RMResponseKind::Simple) {}
RMSimpleResponse::~RMSimpleResponse() = default;

bool RMSimpleResponse::complete(const cu_error_t* error) { return finish("complete", false, 0, true, error); }

cu_error_t* RMSimpleResponse::getError() const { return finalError(); }

// ---- RMEnumResourcesResponse ----

RMEnumResourcesResponse::RMEnumResourcesResponse() : RMResponse(RMResponseKind::EnumResources) {}
RMEnumResourcesResponse::~RMEnumResourcesResponse() = default;

bool RMEnumResourcesResponse::addResourceHandle(const qn_resource_handle* handle) {
  return addResourceHandles(handle, handle != nullptr ? 1 : 0);
}

// The batch is added under one lock, so a completion comes either before it or after it, not
// halfway.
bool RMEnumResourcesResponse::addResourceHandles(const qn_resource_handle* handles, std::uint32_t count) {
  if (!beginAnswer("addResourceHandle")) return false;
  for (std::uint32_t i = 0; handles != nullptr && i < count; ++i) handles_.push_back(handles[i]);
  endAnswer();
  return true;
}

// Handles added before the failure are kept and still returned by getHandles.
bool RMEnumResourcesResponse::fail(const cu_error_t* error) { return finish("fail", false, 0, true, error); }

std::vector<qn_resource_handle> RMEnumResourcesResponse::getHandles() const {
  qn::MutexLock lk(mu_);
  return handles_;
}
cu_error_t* RMEnumResourcesResponse::getError() const { return finalError(); }

// ---- per-handle answers ----

RMHandleAnswersResponse::RMHandleAnswersResponse(RMResponseKind kind) : RMResponse(kind) {}
RMHandleAnswersResponse::~RMHandleAnswersResponse() { RMReleaseAnswers(answers_); }

// A null handle still records an answer, with the handle left at its default, so the error is not
// lost.
bool RMHandleAnswersResponse::addHandleResponse(const qn_resource_handle* handle, const cu_error_t* error) {
  if (!beginAnswer("addHandleResponse")) return false;
  RMHandleAnswer a{};
  if (handle != nullptr) a.handle = *handle;
  a.error = dup(error);
  answers_.push_back(a);
  endAnswer();
  return true;
}

std::vector<RMHandleAnswer> RMHandleAnswersResponse::getAnswers() const {
  qn::MutexLock lk(mu_);
  // Copies the error pointers only; the loop then replaces each with a duplicate, so that the
  // caller can release the result with RMReleaseAnswers without touching the response's errors.
  std::vector<RMHandleAnswer> out = answers_;
  for (auto& a : out) a.error = dup(a.error);
  return out;
}

RMValidateResourceHandlesResponse::RMValidateResourceHandlesResponse()
    : RMHandleAnswersResponse(RMResponseKind::ValidateHandles) {}
RMUndefineResourcesResponse::RMUndefineResourcesResponse()
    : RMHandleAnswersResponse(RMResponseKind::UndefineResources) {}

// ---- RMDefineResourceResponse ----

RMDefineResourceResponse::RMDefineResourceResponse() : RMResponse(RMResponseKind::DefineResource) {}
RMDefineResourceResponse::~RMDefineResourceResponse() {
  RMReleaseAnswers(answers_);
  RMReleaseAnswers(attrErrors_);
}

bool RMDefineResourceResponse::addAttributeError(std::int32_t id, const cu_error_t* error) {
  if (!beginAnswer("addAttributeError")) return false;
  attrErrors_.push_back({id, dup(error)});
  endAnswer();
  return true;
}

std::vector<RMIdAnswer> RMDefineResourceResponse::getAttributeErrors() const {
  qn::MutexLock lk(mu_);
  std::vector<RMIdAnswer> out = attrErrors_;
  for (auto& a : out) a.error = dup(a.error);
  return out;
}

// Records a result without completing the response, so attribute errors may be added before or
// after it.
bool RMDefineResourceResponse::addResourceHandle(const qn_resource_handle* handle,
                                                 const cu_error_t* errorOrWarning) {
  if (!beginAnswer("addResourceHandle")) return false;
  RMHandleAnswer a{};
  if (handle != nullptr) a.handle = *handle;
  a.error = dup(errorOrWarning);
  answers_.push_back(a);
  endAnswer();
  return true;
}

bool RMDefineResourceResponse::fail(const cu_error_t* error) { return finish("fail", false, 0, true, error); }

std::vector<RMHandleAnswer> RMDefineResourceResponse::getAnswers() const {
  qn::MutexLock lk(mu_);
  std::vector<RMHandleAnswer> out = answers_;
  for (auto& a : out) a.error = dup(a.error);
  return out;
}
cu_error_t* RMDefineResourceResponse::getError() const { return finalError(); }

// ---- RMAttributeIdResponse ----

RMAttributeIdResponse::RMAttributeIdResponse() : RMResponse(RMResponseKind::AttributeId) {}
RMAttributeIdResponse::~RMAttributeIdResponse() { RMReleaseAnswers(answers_); }

bool RMAttributeIdResponse::addResponse(std::int32_t id, const cu_error_t* error) {
  if (!beginAnswer("addResponse")) return false;
  answers_.push_back({id, dup(error)});
  endAnswer();
  return true;
}

std::vector<RMIdAnswer> RMAttributeIdResponse::getAnswers() const {
  qn::MutexLock lk(mu_);
  std::vector<RMIdAnswer> out = answers_;
  for (auto& a : out) a.error = dup(a.error);
  return out;
}

// ---- RMAttributeValueResponse ----

RMAttributeValueResponse::RMAttributeValueResponse() : RMResponse(RMResponseKind::AttributeValue) {}
RMAttributeValueResponse::~RMAttributeValueResponse() {
  RMFreeAttributeValues(values_.data(), static_cast<std::uint32_t>(values_.size()), 0);
  RMReleaseAnswers(errors_);
}

bool RMAttributeValueResponse::addAttributeValues(const rm_attribute_value* values, std::uint32_t count) {
  // Copies are made before the lock is taken: a value that cannot be
  // copied refuses the whole call and leaves the response as it was.
  std::vector<rm_attribute_value> copies;
  for (std::uint32_t i = 0; values != nullptr && i < count; ++i) {
    rm_attribute_value c = values[i];
    if (RMDupValue(values[i].rm_data_type, &values[i].rm_value, &c.rm_value) != 0) {
      // The failed value was not added to copies, so just the earlier ones are freed: if the third
      // of five fails, two are released.
      RMFreeAttributeValues(copies.data(), static_cast<std::uint32_t>(copies.size()), 0);
      RMF_TRACE_ERROR(moxa_rmf::detail::kTpResponseRefused,
                      "RMAttributeValueResponse: value of attribute %u (type %d) cannot be copied",
                      values[i].rm_attribute_id, static_cast<int>(values[i].rm_data_type));
      return false;
    }
    copies.push_back(c);
  }
  if (!beginAnswer("addAttributeValues")) {
    RMFreeAttributeValues(copies.data(), static_cast<std::uint32_t>(copies.size()), 0);
    return false;
  }
  // Ownership passes to values_ with this shallow insert; copies then gives up just its array.
  values_.insert(values_.end(), copies.begin(), copies.end());
  endAnswer();
  return true;
}

bool RMAttributeValueResponse::addErrorResponse(std::int32_t id, const cu_error_t* error) {
  if (!beginAnswer("addErrorResponse")) return false;
  errors_.push_back({id, dup(error)});
  endAnswer();
  return true;
}

std::vector<rm_attribute_value> RMAttributeValueResponse::getValues() const {
  qn::MutexLock lk(mu_);
  std::vector<rm_attribute_value> out;
  for (const auto& v : values_) {
    rm_attribute_value c = v;
    // A value that cannot be copied keeps its id and type but is zeroed, so the caller does not
    // get, and later free, a pointer owned by the response.
    if (RMDupValue(v.rm_data_type, &v.rm_value, &c.rm_value) != 0) c.rm_value.u64 = 0;
    out.push_back(c);
  }
  return out;
}

std::vector<RMIdAnswer> RMAttributeValueResponse::getErrors() const {
  qn::MutexLock lk(mu_);
  std::vector<RMIdAnswer> out = errors_;
  for (auto& a : out) a.error = dup(a.error);
  return out;
}

// ---- RMActionResponse ----

RMActionResponse::RMActionResponse() : RMResponse(RMResponseKind::Action) {}
RMActionResponse::~RMActionResponse() {
  cu_rel_error_1(error_);
  std::free(output_);
}

// A later call replaces the earlier error, and null clears it. It is kept apart from the final
// error, and getError of this class returns this one.
bool RMActionResponse::setActionError(const cu_error_t* error) {
  if (!beginAnswer("setActionError")) return false;
  cu_rel_error_1(error_);
  error_ = dup(error);
  endAnswer();
  return true;
}

// Copies before locking, like addAttributeValues. Null clears a stored output. A false return can
// mean a failed copy or a completed response; only the latter is counted in refusedCount.
bool RMActionResponse::setOutput(const qn_structured_data* output) {
  qn_value_t src{}, dst{};
  src.sd = const_cast<qn_structured_data*>(output);
  if (output != nullptr && RMDupValue(QN_SD_PTR, &src, &dst) != 0) return false;
  if (!beginAnswer("setOutput")) {
    std::free(dst.sd);
    return false;
  }
  std::free(output_);
  output_ = dst.sd;
  endAnswer();
  return true;
}

cu_error_t* RMActionResponse::getError() const {
  qn::MutexLock lk(mu_);
  return dup(error_);
}

// The caller owns the returned copy; null means either that no output was set or that it could not
// be copied.
qn_structured_data* RMActionResponse::getOutput() const {
  qn::MutexLock lk(mu_);
  qn_value_t src{}, dst{};
  src.sd = output_;
  if (output_ == nullptr || RMDupValue(QN_SD_PTR, &src, &dst) != 0) return nullptr;
  return dst.sd;
}

void RMReleaseAnswers(std::vector<RMIdAnswer>& answers) {
  for (auto& a : answers) cu_rel_error_1(a.error);
  answers.clear();
}
void RMReleaseAnswers(std::vector<RMHandleAnswer>& answers) {
  for (auto& a : answers) cu_rel_error_1(a.error);
  answers.clear();
}

}  // namespace moxa_rmf2v
