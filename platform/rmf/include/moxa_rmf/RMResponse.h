// Responses: the answer channel of every command the framework hands a
// control point. A control point answers per identifier (attribute id,
// resource handle, action) and then completes the response exactly once, or
// redirects it to another node (the client resends the command there).
//
// Ownership: a response copies everything it is given (packaged errors,
// values, handles, structured data); the caller keeps and releases its own.
// The response is owned by whoever made it (the dispatcher's caller or the
// Tarn server), which must keep it alive until waitComplete returns true:
// that happens once it is complete and the command thread that worked on it
// has let go of it (the dispatcher holds it while the command runs).
//
// Refusals: an answer or a completion after completion is refused: the call
// returns false, changes nothing and is recorded in the framework's trace
// (component "_RMF", category Errors) and counted (refusedCount()).
//
// Thread safety: every member may be called from any thread; completion
// wakes every waiter and then runs the completion callback once, on the
// completing thread, without the response's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <cu_error.h>
#include <qn/clock.h>
#include <qn/mutex.h>
#include <qn/thread_annotations.h>

#include "moxa_rmf/qn_value.h"

namespace moxa_rmf2v {

enum class RMResponseKind {
  Simple,
  EnumResources,
  ValidateHandles,
  AttributeValue,
  AttributeId,
  Action,
  DefineResource,
  UndefineResources,
};

// One answer for an attribute or action identifier (error null: success).
struct RMIdAnswer {
  std::int32_t id;
  cu_error_t* error;
};
// One answer for a resource handle (error null: success).
struct RMHandleAnswer {
  qn_resource_handle handle;
  cu_error_t* error;
};

class RMResponse {
 public:
  explicit RMResponse(RMResponseKind kind);
  virtual ~RMResponse();
  RMResponse(const RMResponse&) = delete;
  RMResponse& operator=(const RMResponse&) = delete;

  RMResponseKind getKind() const { return kind_; }

  // Completes the response; false (refused) when it was complete already.
  bool complete();
  // Completes the response as a redirection to the node with id `nodeId`.
  bool redirect(std::uint64_t nodeId);

  bool isComplete() const;
  bool isRedirected() const;
  std::uint64_t getRedirectNodeId() const;
  // Answers and completions refused so far.
  int refusedCount() const;

  // Waits for completion and its callback, and for the command thread to let
  // go (the clock's timed wait); true when complete and let go.
  bool waitComplete(qn::Duration limit);
  // Waits for completion without a limit.
  void waitComplete();

  // Runs `cb` once when the response completes (at once, on this thread,
  // when it is complete already).
  void setCompletionCallback(std::function<void(RMResponse&)> cb);
  // For an owner that does not wait: runs `cb` once when the response is
  // complete, its completion callback has run and no command thread holds
  // it (at once, on this thread, when that is so already). The framework
  // does not touch the response after `cb` begins, so `cb` may destroy it.
  // Nobody may wait for a response that has one.
  void setLetGoCallback(std::function<void()> cb);

  // The framework's hold on a response a command thread works on: the
  // dispatcher takes one when it queues a command and lets go when the
  // command (or its refusal) has ended. waitComplete does not return while a
  // hold is taken.
  void hold();
  void release();

 protected:
  // Takes the response's lock for an answer; false (and recorded) when the
  // response is complete. The caller must end with endAnswer().
  bool beginAnswer(const char* what) QN_TRY_ACQUIRE(true, mu_);
  void endAnswer() QN_RELEASE(mu_);
  // Completes once; with `setError` the response's final error becomes a
  // copy of `error` in the same step.
  bool finish(const char* what, bool redirected, std::uint64_t nodeId, bool setError = false,
              const cu_error_t* error = nullptr);
  // A copy of the final error (caller releases), or null.
  cu_error_t* finalError() const;

  mutable qn::Mutex mu_;

 private:
  void refuse(const char* what) QN_REQUIRES(mu_);

  const RMResponseKind kind_;
  std::condition_variable cv_;
  bool complete_ QN_GUARDED_BY(mu_) = false;
  // Set after the completion callback ran: waiters return only then, so an
  // owner that destroys the response after waitComplete never races the
  // completing thread.
  bool settled_ QN_GUARDED_BY(mu_) = false;
  int holds_ QN_GUARDED_BY(mu_) = 0;
  bool redirected_ QN_GUARDED_BY(mu_) = false;
  std::uint64_t redirectNode_ QN_GUARDED_BY(mu_) = 0;
  int refused_ QN_GUARDED_BY(mu_) = 0;
  std::function<void(RMResponse&)> callback_ QN_GUARDED_BY(mu_);
  std::function<void()> letGo_ QN_GUARDED_BY(mu_);
  cu_error_t* finalError_ QN_GUARDED_BY(mu_) = nullptr;
};

// Complete with an error or none (refresh, online, offline, reset ...).
class RMSimpleResponse : public RMResponse {
 public:
  RMSimpleResponse();
  ~RMSimpleResponse() override;
  using RMResponse::complete;
  // Completes with a copy of `error` (null: success).
  bool complete(const cu_error_t* error);
  // A copy of the error (caller releases), or null.
  cu_error_t* getError() const;
};

// Enumeration: resource handles, or a failure.
class RMEnumResourcesResponse : public RMResponse {
 public:
  RMEnumResourcesResponse();
  ~RMEnumResourcesResponse() override;
  bool addResourceHandle(const qn_resource_handle* handle);
  bool addResourceHandles(const qn_resource_handle* handles, std::uint32_t count);
  // Fails the enumeration with a copy of `error`; handles added before stay.
  bool fail(const cu_error_t* error);
  std::vector<qn_resource_handle> getHandles() const;
  cu_error_t* getError() const;

 private:
  std::vector<qn_resource_handle> handles_ QN_GUARDED_BY(mu_);
};

// Per-handle answers (validation, undefinition).
class RMHandleAnswersResponse : public RMResponse {
 public:
  explicit RMHandleAnswersResponse(RMResponseKind kind);
  ~RMHandleAnswersResponse() override;
  bool addHandleResponse(const qn_resource_handle* handle, const cu_error_t* error);
  // Copies of the answers in order (the caller releases each error).
  std::vector<RMHandleAnswer> getAnswers() const;

 private:
  std::vector<RMHandleAnswer> answers_ QN_GUARDED_BY(mu_);
};

class RMValidateResourceHandlesResponse : public RMHandleAnswersResponse {
 public:
  RMValidateResourceHandlesResponse();
};

class RMUndefineResourcesResponse : public RMHandleAnswersResponse {
 public:
  RMUndefineResourcesResponse();
};

// Definition: the new resource's handle with an error or a warning (null:
// none), or a failure of the whole definition.
class RMDefineResourceResponse : public RMResponse {
 public:
  RMDefineResourceResponse();
  ~RMDefineResourceResponse() override;
  bool addResourceHandle(const qn_resource_handle* handle, const cu_error_t* errorOrWarning);
  bool fail(const cu_error_t* error);
  // The refusal of one attribute of the definition (before fail()).
  bool addAttributeError(std::int32_t id, const cu_error_t* error);
  std::vector<RMHandleAnswer> getAnswers() const;
  std::vector<RMIdAnswer> getAttributeErrors() const;
  cu_error_t* getError() const;

 private:
  std::vector<RMHandleAnswer> answers_ QN_GUARDED_BY(mu_);
  std::vector<RMIdAnswer> attrErrors_ QN_GUARDED_BY(mu_);
};

// Attribute identifiers answered with an error or none (set, notification
// switches, stop of monitoring).
class RMAttributeIdResponse : public RMResponse {
 public:
  RMAttributeIdResponse();
  ~RMAttributeIdResponse() override;
  bool addResponse(std::int32_t id, const cu_error_t* error);
  std::vector<RMIdAnswer> getAnswers() const;

 private:
  std::vector<RMIdAnswer> answers_ QN_GUARDED_BY(mu_);
};

// Attribute values, and per-identifier errors (get, report, start of
// monitoring). Values are copied (packed).
class RMAttributeValueResponse : public RMResponse {
 public:
  RMAttributeValueResponse();
  ~RMAttributeValueResponse() override;
  bool addAttributeValues(const rm_attribute_value* values, std::uint32_t count);
  bool addErrorResponse(std::int32_t id, const cu_error_t* error);
  // Packed copies of the values (the caller frees them with
  // RMFreeAttributeValues), and copies of the errors.
  std::vector<rm_attribute_value> getValues() const;
  std::vector<RMIdAnswer> getErrors() const;

 private:
  std::vector<rm_attribute_value> values_ QN_GUARDED_BY(mu_);
  std::vector<RMIdAnswer> errors_ QN_GUARDED_BY(mu_);
};

// An action: its error or its output.
class RMActionResponse : public RMResponse {
 public:
  RMActionResponse();
  ~RMActionResponse() override;
  bool setActionError(const cu_error_t* error);
  bool setOutput(const qn_structured_data* output);
  cu_error_t* getError() const;
  // A packed copy of the output (free with free()), or null.
  qn_structured_data* getOutput() const;

 private:
  cu_error_t* error_ QN_GUARDED_BY(mu_) = nullptr;
  qn_structured_data* output_ QN_GUARDED_BY(mu_) = nullptr;
};

// Releases the errors of answers taken from a response.
void RMReleaseAnswers(std::vector<RMIdAnswer>& answers);
void RMReleaseAnswers(std::vector<RMHandleAnswer>& answers);

}  // namespace moxa_rmf2v
