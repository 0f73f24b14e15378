// Tarn requests. Every constructor copies what it is given (texts, handles,
// attribute values, structured data) into the request's own encoded form,
// so the caller may free its inputs once the constructor returns. A request
// must live until its answer has been processed (the end of the group's
// completion callback, or the return of a one-shot submitRequest).
// Constructors throw QUIVOperErrorV1 (TN_E_INVALID_ARGUMENT) for inputs that
// cannot be encoded (a null class name, a value of an unusable type).
#pragma once

#include <cstdint>
#include <vector>

#include "tarn/tn.h"

class QUIVEventCallbackV1;
class QUIVClassEventCallbackV1;

class QUIVRequestRootV1 {
 public:
  virtual ~QUIVRequestRootV1();
  QUIVRequestRootV1(const QUIVRequestRootV1&) = delete;
  QUIVRequestRootV1& operator=(const QUIVRequestRootV1&) = delete;

  // The request's wire kind and body (internal).
  std::uint16_t kind() const { return kind_; }
  const std::vector<std::uint8_t>& body() const { return body_; }
  // The event callback of a registration (null for other requests).
  QUIVEventCallbackV1* eventCallback() const { return eventCallback_; }
  QUIVClassEventCallbackV1* classEventCallback() const { return classEventCallback_; }

 protected:
  explicit QUIVRequestRootV1(std::uint16_t kind);
  void setBody(std::vector<std::uint8_t> body) { body_ = std::move(body); }
  QUIVEventCallbackV1* eventCallback_ = nullptr;
  QUIVClassEventCallbackV1* classEventCallback_ = nullptr;

 private:
  std::uint16_t kind_;
  std::vector<std::uint8_t> body_;
};

// ---- classes and definitions ----
class QUIVQdefResClassRequestV1 : public QUIVRequestRootV1 {
 public:
  // `classNames` null: every class served in the domain. `flags` unused.
  QUIVQdefResClassRequestV1(const char* const* classNames, unsigned flags, unsigned count = 0);
};
class QUIVQdefPAttrRequestV1 : public QUIVRequestRootV1 {
 public:
  // The persistent attribute definitions of a class: resource attributes
  // when `resourceAttrs` is non-zero, else class attributes; `names` null:
  // every attribute. `variety` unused.
  QUIVQdefPAttrRequestV1(const char* className, unsigned resourceAttrs, unsigned variety,
                         const char* const* names, unsigned count);
};
class QUIVQdefDAttrRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVQdefDAttrRequestV1(const char* className, unsigned resourceAttrs, unsigned variety,
                         const char* const* names, unsigned count);
};

// ---- resources ----
class QUIVValidateRHRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVValidateRHRequestV1(const qn_resource_handle* handles, unsigned count);
};
class QUIVEnumerateResourcesRequestV1 : public QUIVRequestRootV1 {
 public:
  // `selection` null or "": every resource of the class.
  QUIVEnumerateResourcesRequestV1(const char* className, const char* selection);
};
class QUIVQueryPersistentClassAttrsRequestV1 : public QUIVRequestRootV1 {
 public:
  // `names` null: every attribute.
  QUIVQueryPersistentClassAttrsRequestV1(const char* className, const char* const* names, unsigned count);
};
class QUIVQueryDynamicClassAttrsRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVQueryDynamicClassAttrsRequestV1(const char* className, const char* const* names, unsigned count);
};
class QUIVQueryPersistentRsrcAttrsRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVQueryPersistentRsrcAttrsRequestV1(const qn_resource_handle& handle, const char* const* names,
                                        unsigned count);
};
class QUIVQueryDynamicRsrcAttrsRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVQueryDynamicRsrcAttrsRequestV1(const qn_resource_handle& handle, const char* const* names,
                                     unsigned count);
};
// Attributes of every resource of a class that matches a selection.
class QUIVQueryPersistentSelectAttrsRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVQueryPersistentSelectAttrsRequestV1(const char* className, const char* selection,
                                          const char* const* names, unsigned count);
};
class QUIVQueryDynamicSelectAttrsRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVQueryDynamicSelectAttrsRequestV1(const char* className, const char* selection, const char* const* names,
                                       unsigned count);
};
class QUIVDefineResourceRequestV1 : public QUIVRequestRootV1 {
 public:
  // Defines a resource of `className` on the node with `nodeNumber` (0:
  // the node the resource manager chooses, this node for a local one).
  QUIVDefineResourceRequestV1(const char* className, const tn_attribute_t* attrs, unsigned count,
                              std::uint32_t nodeNumber = 0);
};
class QUIVUndefineResourceRequestV1 : public QUIVRequestRootV1 {
 public:
  explicit QUIVUndefineResourceRequestV1(const qn_resource_handle& handle,
                                         tn_undefine_opts_t options = TN_UNDEFINE_OPTS_NONE);
};
class QUIVSetResAttrRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVSetResAttrRequestV1(const qn_resource_handle& handle, const tn_attribute_t* attrs, unsigned count);
  QUIVSetResAttrRequestV1(const qn_resource_handle* handle, const tn_attribute_t* attrs, unsigned count)
      : QUIVSetResAttrRequestV1(*handle, attrs, count) {}
};
class QUIVSetClassAttrRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVSetClassAttrRequestV1(const char* className, const tn_attribute_t* attrs, unsigned count);
};

// ---- operations ----
class QUIVOnlineRequestV1 : public QUIVRequestRootV1 {
 public:
  // `nodeNames`: the node(s) to bring it online on (null: its own).
  QUIVOnlineRequestV1(const qn_resource_handle* handle, char** nodeNames, unsigned count,
                      const qn_structured_data* options);
};
class QUIVOfflineRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVOfflineRequestV1(const qn_resource_handle* handle, tn_offline_opts_t options,
                       const qn_structured_data* optionData);
};
class QUIVResetRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVResetRequestV1(const qn_resource_handle* handle, const qn_structured_data* options);
};
class QUIVInvokeActionRequestV1 : public QUIVRequestRootV1 {
 public:
  // The action `action` of the resource, with `input` (null: none).
  QUIVInvokeActionRequestV1(qn_resource_handle handle, const char* action, const qn_structured_data* input);
  // The same with the input given as `count` (data type, value) pairs, as
  // RMMakeSdImm reads them.
  QUIVInvokeActionRequestV1(qn_resource_handle handle, const char* action, unsigned count, ...);
};
class QUIVInvokeClassActionRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVInvokeClassActionRequestV1(const char* className, const char* action, const qn_structured_data* input);
};

// ---- events ----
// `names`: the attributes each event carries (null: those of the
// expression). `expression` null: every change of those attributes;
// `rearm` null: none (the expression re-arms itself when it turns false).
class QUIVEventRegHandleRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVEventRegHandleRequestV1(tn_reg_opts_t options, const qn_resource_handle& handle,
                              const char* const* names, unsigned count, const char* expression,
                              const char* rearm, QUIVEventCallbackV1* callback);
  QUIVEventRegHandleRequestV1(tn_reg_opts_t options, const qn_resource_handle* handle,
                              const char* const* names, unsigned count, const char* expression,
                              const char* rearm, QUIVEventCallbackV1* callback)
      : QUIVEventRegHandleRequestV1(options, *handle, names, count, expression, rearm, callback) {}
};
class QUIVEventRegSelectRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVEventRegSelectRequestV1(tn_reg_opts_t options, const char* className, const char* selection,
                              const char* const* names, unsigned count, const char* expression,
                              const char* rearm, QUIVEventCallbackV1* callback);
};
class QUIVEventRegClassRequestV1 : public QUIVRequestRootV1 {
 public:
  QUIVEventRegClassRequestV1(tn_reg_opts_t options, const char* className, const char* const* names,
                             unsigned count, const char* expression, const char* rearm,
                             QUIVClassEventCallbackV1* callback);
};
class QUIVUnregEventRequestV1 : public QUIVRequestRootV1 {
 public:
  explicit QUIVUnregEventRequestV1(tn_registration_id_t registrationId);
};
