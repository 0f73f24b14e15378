// The client classes over ClientSession.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tarn/Answer.h"
#include "tarn/ClientSession.h"
#include "tarn/TarnWire.h"
#include "tarn/QUIV.h"

using tarn::wire::Command;

namespace {

// A null string becomes an empty one, so an optional selection, expression or rearm left null is
// encoded exactly as if "" had been passed.
std::string textOf(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// A null array gives an empty list whatever count says, whereas a null entry inside an array
// throws. With count 3 and {"a", "b", null} the throw comes at index 2 and the two names gathered
// so far are dropped. The text is copied, so the caller's array need only last for the call.
std::vector<std::string> namesOf(const char* const* names, unsigned count) {
  std::vector<std::string> out;
  if (names == nullptr) return out;
  for (unsigned i = 0; i < count; ++i) {
    if (names[i] == nullptr) throw QUIVOperErrorV1("a null attribute name", TN_E_INVALID_ARGUMENT);
    out.emplace_back(names[i]);
  }
  return out;
}

// Unlike namesOf, this refuses a null array when count is nonzero; null with count 0 is a valid
// empty list. The first unusable attribute throws, so a caller gets the whole list or nothing.
std::vector<tarn::wire::Attr> attrsOf(const tn_attribute_t* attrs, unsigned count) {
  std::vector<tarn::wire::Attr> out;
  if (attrs == nullptr && count > 0) throw QUIVOperErrorV1("null attributes", TN_E_INVALID_ARGUMENT);
  for (unsigned i = 0; i < count; ++i) {
    if (attrs[i].tn_at_name == nullptr) {
      throw QUIVOperErrorV1("an attribute without a name", TN_E_INVALID_ARGUMENT);
    }
    tarn::wire::Attr a;
    a.name = attrs[i].tn_at_name;
    a.id = attrs[i].tn_at_id;
    a.value = tarn::wire::OwnedValue(attrs[i].tn_at_dtype, attrs[i].tn_at_value);
    // An empty value after construction counts as failure, so an attribute the wire layer will not
    // hold is refused here instead of being sent without its value.
    if (a.value.empty())
      throw QUIVOperErrorV1("an attribute value that cannot be sent", TN_E_INVALID_ARGUMENT);
    out.push_back(std::move(a));
  }
  return out;
}

// Null input means that no data was given and yields an empty value, which is allowed. An empty
// value built from non-null input means failure and throws. The null test has to come first,
// because afterwards both cases look the same.
tarn::wire::OwnedValue sdOf(const qn_structured_data* sd) {
  if (sd == nullptr) return {};
  qn_value_t v{};
  // The union's sd member is not const, so the cast is needed just to store the pointer.
  v.sd = const_cast<qn_structured_data*>(sd);
  tarn::wire::OwnedValue out(QN_SD_PTR, v);
  if (out.empty()) throw QUIVOperErrorV1("structured data that cannot be sent", TN_E_INVALID_ARGUMENT);
  return out;
}

// Null and "" are both refused. Callers run this before they copy the name into the command, since
// copying from a null pointer would be undefined.
void needClass(const char* className) {
  if (className == nullptr || *className == '\0') {
    throw QUIVOperErrorV1("a request without a class name", TN_E_INVALID_ARGUMENT);
  }
}

// Throws when encoding fails, so setBody never receives a partly written command.
std::vector<std::uint8_t> encoded(const Command& c) {
  tarn::wire::Writer w;
  if (!tarn::wire::encode(w, c))
    throw QUIVOperErrorV1("a request that cannot be encoded", TN_E_INVALID_ARGUMENT);
  // `out` is a member of w, which a plain return would copy; the move hands over its buffer just
  // before w is destroyed.
  return std::move(w.out);
}

}  // namespace

// ---------------------------------------------------------------- requests

QUIVRequestRootV1::QUIVRequestRootV1(std::uint16_t kind) : kind_(kind) {}
QUIVRequestRootV1::~QUIVRequestRootV1() = default;

// The argument is expanded once, so it can be a call that builds a Command as well as a variable.
// Each request constructor uses this as its last step: whatever check fails earlier throws out of
// the constructor, and the caller never holds a request without a body.
#define TARN_BODY(c) setBody(encoded(c))

// The base is constructed first, so kind() already returns the kind given to it when the body
// runs. A null classNames is accepted and encodes an empty name list.
QUIVQdefResClassRequestV1::QUIVQdefResClassRequestV1(const char* const* classNames, unsigned, unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQdefClass) {
  Command c;
  c.kind = kind();
  c.names = namesOf(classNames, count);
  TARN_BODY(c);
}

QUIVQdefPAttrRequestV1::QUIVQdefPAttrRequestV1(const char* className, unsigned resourceAttrs, unsigned,
                                               const char* const* names, unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQdefPAttr) {
  needClass(className);
  Command c;
  c.kind = kind();
  c.className = className;
  // Any nonzero flag is reduced to 1, so 4 and 1 encode the same option.
  c.options = resourceAttrs != 0 ? 1 : 0;
  c.names = namesOf(names, count);
  TARN_BODY(c);
}

// Fills the command in the same way as the QUIVQdefPAttrRequestV1 constructor; for equal arguments
// the two commands differ in their kind alone.
QUIVQdefDAttrRequestV1::QUIVQdefDAttrRequestV1(const char* className, unsigned resourceAttrs, unsigned,
                                               const char* const* names, unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQdefDAttr) {
  needClass(className);
  Command c;
  c.kind = kind();
  c.className = className;
  c.options = resourceAttrs != 0 ? 1 : 0;
  c.names = namesOf(names, count);
  TARN_BODY(c);
}

QUIVValidateRHRequestV1::QUIVValidateRHRequestV1(const qn_resource_handle* handles, unsigned count)
    : QUIVRequestRootV1(tarn::wire::kValidate) {
  // The assign below reads count handles from the array, so null is accepted only with count 0,
  // where the range is empty.
  if (handles == nullptr && count > 0) throw QUIVOperErrorV1("null handles", TN_E_INVALID_ARGUMENT);
  Command c;
  c.kind = kind();
  c.handles.assign(handles, handles + count);
  TARN_BODY(c);
}

QUIVEnumerateResourcesRequestV1::QUIVEnumerateResourcesRequestV1(const char* className, const char* selection)
    : QUIVRequestRootV1(tarn::wire::kEnumerate) {
  needClass(className);
  Command c;
  c.kind = kind();
  c.className = className;
  // The selection is optional, while the class name is not: null here encodes an empty selection
  // and no error is raised.
  c.selection = textOf(selection);
  TARN_BODY(c);
}

// Shared by the class and select queries. Class queries pass a null selection, which is encoded as
// an empty string, so the kind is what separates them from a select query whose selection is
// empty.
static Command classQuery(std::uint16_t kind, const char* className, const char* selection,
                          const char* const* names, unsigned count) {
  needClass(className);
  Command c;
  c.kind = kind;
  c.className = className;
  c.selection = textOf(selection);
  c.names = namesOf(names, count);
  return c;
}

// Puts the one handle into the command's handle list, so the caller's reference need only be valid
// during construction.
static Command handleQuery(std::uint16_t kind, const qn_resource_handle& h, const char* const* names,
                           unsigned count) {
  Command c;
  c.kind = kind;
  c.handles.push_back(h);
  c.names = namesOf(names, count);
  return c;
}

QUIVQueryPersistentClassAttrsRequestV1::QUIVQueryPersistentClassAttrsRequestV1(const char* className,
                                                                               const char* const* names,
                                                                               unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQueryPClass) {
  // The temporary Command lives until the end of this full expression, long enough for encoded to
  // read it. An invalid class name or attribute list throws before any encoding starts.
  TARN_BODY(classQuery(kind(), className, nullptr, names, count));
}
QUIVQueryDynamicClassAttrsRequestV1::QUIVQueryDynamicClassAttrsRequestV1(const char* className,
                                                                         const char* const* names,
                                                                         unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQueryDClass) {
  TARN_BODY(classQuery(kind(), className, nullptr, names, count));
}
QUIVQueryPersistentRsrcAttrsRequestV1::QUIVQueryPersistentRsrcAttrsRequestV1(const qn_resource_handle& handle,
                                                                             const char* const* names,
                                                                             unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQueryPRsrc) {
  TARN_BODY(handleQuery(kind(), handle, names, count));
}
QUIVQueryDynamicRsrcAttrsRequestV1::QUIVQueryDynamicRsrcAttrsRequestV1(const qn_resource_handle& handle,
                                                                       const char* const* names,
                                                                       unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQueryDRsrc) {
  TARN_BODY(handleQuery(kind(), handle, names, count));
}
QUIVQueryPersistentSelectAttrsRequestV1::QUIVQueryPersistentSelectAttrsRequestV1(const char* className,
                                                                                 const char* selection,
                                                                                 const char* const* names,
                                                                                 unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQueryPSelect) {
  // The selection text is passed on without being parsed; here only null is treated specially, by
  // becoming an empty string.
  TARN_BODY(classQuery(kind(), className, selection, names, count));
}
QUIVQueryDynamicSelectAttrsRequestV1::QUIVQueryDynamicSelectAttrsRequestV1(const char* className,
                                                                           const char* selection,
                                                                           const char* const* names,
                                                                           unsigned count)
    : QUIVRequestRootV1(tarn::wire::kQueryDSelect) {
  TARN_BODY(classQuery(kind(), className, selection, names, count));
}

QUIVDefineResourceRequestV1::QUIVDefineResourceRequestV1(const char* className, const tn_attribute_t* attrs,
                                                         unsigned count, std::uint32_t nodeNumber)
    : QUIVRequestRootV1(tarn::wire::kDefine) {
  needClass(className);
  Command c;
  c.kind = kind();
  c.className = className;
  // Attributes are converted before the body is set, so one bad entry prevents the whole define. A
  // null array with count 0 is accepted and gives a define with no attributes.
  c.attrs = attrsOf(attrs, count);
  c.nodeNumber = nodeNumber;
  TARN_BODY(c);
}

QUIVUndefineResourceRequestV1::QUIVUndefineResourceRequestV1(const qn_resource_handle& handle,
                                                             tn_undefine_opts_t options)
    : QUIVRequestRootV1(tarn::wire::kUndefine) {
  Command c;
  c.kind = kind();
  c.options = options;
  c.handles.push_back(handle);
  TARN_BODY(c);
}

QUIVSetResAttrRequestV1::QUIVSetResAttrRequestV1(const qn_resource_handle& handle,
                                                 const tn_attribute_t* attrs, unsigned count)
    : QUIVRequestRootV1(tarn::wire::kSetRsrc) {
  Command c;
  c.kind = kind();
  c.handles.push_back(handle);
  // An empty list is not refused: count 0 encodes a command with one handle and no attributes.
  c.attrs = attrsOf(attrs, count);
  TARN_BODY(c);
}

// Takes the same attribute list as QUIVSetResAttrRequestV1 but addresses the target by class name,
// so needClass replaces the handle.
QUIVSetClassAttrRequestV1::QUIVSetClassAttrRequestV1(const char* className, const tn_attribute_t* attrs,
                                                     unsigned count)
    : QUIVRequestRootV1(tarn::wire::kSetClass) {
  needClass(className);
  Command c;
  c.kind = kind();
  c.className = className;
  c.attrs = attrsOf(attrs, count);
  TARN_BODY(c);
}

// For requests that take their handle by pointer. It must run before the handle is dereferenced
// into the command.
static void needHandle(const qn_resource_handle* h) {
  if (h == nullptr) throw QUIVOperErrorV1("a request without a resource handle", TN_E_INVALID_ARGUMENT);
}

QUIVOnlineRequestV1::QUIVOnlineRequestV1(const qn_resource_handle* handle, char** nodeNames, unsigned count,
                                         const qn_structured_data* options)
    : QUIVRequestRootV1(tarn::wire::kOnline) {
  needHandle(handle);
  Command c;
  c.kind = kind();
  c.handles.push_back(*handle);
  // Node names share the command field that other requests use for attribute names. A null array
  // leaves the list empty even if count is nonzero.
  c.names = namesOf(nodeNames, count);
  c.input = sdOf(options);
  TARN_BODY(c);
}

QUIVOfflineRequestV1::QUIVOfflineRequestV1(const qn_resource_handle* handle, tn_offline_opts_t options,
                                           const qn_structured_data* optionData)
    : QUIVRequestRootV1(tarn::wire::kOffline) {
  needHandle(handle);
  Command c;
  c.kind = kind();
  c.handles.push_back(*handle);
  // The option flags and the structured option data travel in separate fields, so either can be
  // given without the other; null optionData leaves input empty.
  c.options = options;
  c.input = sdOf(optionData);
  TARN_BODY(c);
}

QUIVResetRequestV1::QUIVResetRequestV1(const qn_resource_handle* handle, const qn_structured_data* options)
    : QUIVRequestRootV1(tarn::wire::kReset) {
  needHandle(handle);
  Command c;
  c.kind = kind();
  c.handles.push_back(*handle);
  c.input = sdOf(options);
  TARN_BODY(c);
}

QUIVInvokeActionRequestV1::QUIVInvokeActionRequestV1(qn_resource_handle handle, const char* action,
                                                     const qn_structured_data* input)
    : QUIVRequestRootV1(tarn::wire::kAction) {
  // Only a null action is refused; an empty string passes, unlike a class name checked by
  // needClass. The handle comes by value and needs no null check.
  if (action == nullptr) throw QUIVOperErrorV1("an action without a name", TN_E_INVALID_ARGUMENT);
  Command c;
  c.kind = kind();
  c.handles.push_back(handle);
  c.action = action;
  c.input = sdOf(input);
  TARN_BODY(c);
}

// Reads count elements from the variable arguments, each a type tag followed by its value, and
// packs them into one structured data block. For example, count 2 with QN_INT32, 5, QN_NONE gives
// two elements from three arguments. The compiler cannot check the list, so count and each value's
// type must match what the caller really passes.
QUIVInvokeActionRequestV1::QUIVInvokeActionRequestV1(qn_resource_handle handle, const char* action,
                                                     unsigned count, ...)
    : QUIVRequestRootV1(tarn::wire::kAction) {
  if (action == nullptr) throw QUIVOperErrorV1("an action without a name", TN_E_INVALID_ARGUMENT);
  // Each element starts zeroed, so a case that writes only a 32-bit member leaves no stray bytes
  // in the rest of the union.
  std::vector<qn_sd_element_t> elements(count);
  va_list ap;
  va_start(ap, count);
  for (unsigned i = 0; i < count; ++i) {
    const auto type = static_cast<qn_data_type_t>(va_arg(ap, int));
    elements[i].data_type = type;
    qn_value_t& v = elements[i].value;
    switch (type) {
      // This type has no value argument. Nothing is read after its tag, so the next va_arg is the
      // tag of the following element.
      case QN_NONE:
        v.u32 = 1;
        break;
      case QN_INT32:
        v.i32 = va_arg(ap, int);
        break;
      case QN_UINT32:
        v.u32 = va_arg(ap, unsigned);
        break;
      // Variable arguments are not widened to 64 bits. The caller must pass a true 64-bit integer;
      // a bare literal such as 5 is an int, and reading it here would be undefined.
      case QN_INT64:
        v.i64 = va_arg(ap, std::int64_t);
        break;
      case QN_UINT64:
        v.u64 = va_arg(ap, std::uint64_t);
        break;
      case QN_FLOAT32:
        // A float passed through `...` arrives as a double, so it must be read as one and narrowed
        // afterwards.
        v.f32 = static_cast<float>(va_arg(ap, double));
        break;
      case QN_FLOAT64:
        v.f64 = va_arg(ap, double);
        break;
      default:
        // A type that is neither listed above nor a pointer type has no known argument size, so
        // reading cannot continue past it. va_end comes before the throw because each va_start
        // must be matched within the same function.
        if (!RMIsPointerType(type)) {
          va_end(ap);
          throw QUIVOperErrorV1("an action input of an unusable type", TN_E_INVALID_ARGUMENT);
        }
        // Every pointer type is read as one void* and stored through the str member, whatever it
        // points to.
        v.str = static_cast<char*>(va_arg(ap, void*));
        break;
    }
  }
  va_end(ap);
  // This runs after all arguments have been read, and a null result is reported as an invalid
  // argument.
  qn_structured_data* sd = RMMakeSd(elements.data(), count);
  if (sd == nullptr) throw QUIVOperErrorV1("an action input that cannot be built", TN_E_INVALID_ARGUMENT);
  Command c;
  c.kind = kind();
  c.handles.push_back(handle);
  c.action = action;
  qn_value_t v{};
  v.sd = sd;
  // The block from RMMakeSd is handed to c.input through adopt, and this constructor does not
  // release it itself. sdOf uses the ordinary OwnedValue constructor instead, because there the
  // data belongs to the caller.
  c.input = tarn::wire::OwnedValue::adopt(QN_SD_PTR, v);
  TARN_BODY(c);
}

QUIVInvokeClassActionRequestV1::QUIVInvokeClassActionRequestV1(const char* className, const char* action,
                                                               const qn_structured_data* input)
    : QUIVRequestRootV1(tarn::wire::kClassAction) {
  // A class action needs both names, and the class name is checked first; the command carries no
  // handle.
  needClass(className);
  if (action == nullptr) throw QUIVOperErrorV1("an action without a name", TN_E_INVALID_ARGUMENT);
  Command c;
  c.kind = kind();
  c.className = className;
  c.action = action;
  c.input = sdOf(input);
  TARN_BODY(c);
}

// Fills the fields common to the three registration requests. The callers then add their target, a
// handle or a class name, and encode last, since changes to the Command after encoding would not
// reach the body.
static Command registration(std::uint16_t kind, tn_reg_opts_t options, const char* const* names,
                            unsigned count, const char* expression, const char* rearm) {
  Command c;
  c.kind = kind;
  c.options = options;
  c.names = namesOf(names, count);
  c.expression = textOf(expression);
  c.rearm = textOf(rearm);
  return c;
}

QUIVEventRegHandleRequestV1::QUIVEventRegHandleRequestV1(tn_reg_opts_t options,
                                                         const qn_resource_handle& handle,
                                                         const char* const* names, unsigned count,
                                                         const char* expression, const char* rearm,
                                                         QUIVEventCallbackV1* callback)
    : QUIVRequestRootV1(tarn::wire::kRegHandle) {
  // Checked before anything is stored, because setRequest is called on this pointer below.
  if (callback == nullptr) throw QUIVOperErrorV1("a registration without a callback", TN_E_INVALID_ARGUMENT);
  Command c = registration(kind(), options, names, count, expression, rearm);
  c.handles.push_back(handle);
  // Request and callback now refer to each other: the request holds the callback, and the callback
  // can read the registered names back from the request's body. These are plain pointers, so both
  // objects must stay alive for as long as either may use the other.
  eventCallback_ = callback;
  callback->setRequest(this);
  TARN_BODY(c);
}

QUIVEventRegSelectRequestV1::QUIVEventRegSelectRequestV1(tn_reg_opts_t options, const char* className,
                                                         const char* selection, const char* const* names,
                                                         unsigned count, const char* expression,
                                                         const char* rearm, QUIVEventCallbackV1* callback)
    : QUIVRequestRootV1(tarn::wire::kRegSelect) {
  needClass(className);
  if (callback == nullptr) throw QUIVOperErrorV1("a registration without a callback", TN_E_INVALID_ARGUMENT);
  Command c = registration(kind(), options, names, count, expression, rearm);
  c.className = className;
  // The selection narrows a registration by class and may be null, which is encoded as empty; the
  // class name itself is mandatory.
  c.selection = textOf(selection);
  eventCallback_ = callback;
  callback->setRequest(this);
  TARN_BODY(c);
}

QUIVEventRegClassRequestV1::QUIVEventRegClassRequestV1(tn_reg_opts_t options, const char* className,
                                                       const char* const* names, unsigned count,
                                                       const char* expression, const char* rearm,
                                                       QUIVClassEventCallbackV1* callback)
    : QUIVRequestRootV1(tarn::wire::kRegClass) {
  needClass(className);
  if (callback == nullptr) throw QUIVOperErrorV1("a registration without a callback", TN_E_INVALID_ARGUMENT);
  Command c = registration(kind(), options, names, count, expression, rearm);
  c.className = className;
  // Class event callbacks have a type and a field of their own, so eventCallback_ is left alone
  // for this kind of registration.
  classEventCallback_ = callback;
  callback->setRequest(this);
  TARN_BODY(c);
}

// The registration id is the only thing that names the target; no handle, class or callback is
// needed to end a registration.
QUIVUnregEventRequestV1::QUIVUnregEventRequestV1(tn_registration_id_t registrationId)
    : QUIVRequestRootV1(tarn::wire::kUnreg) {
  Command c;
  c.kind = kind();
  c.regId = registrationId;
  TARN_BODY(c);
}

// ---------------------------------------------------------------- responses

QUIVResponseBaseV1::QUIVResponseBaseV1() = default;
// Defined here, where Answer.h is included, because destroying the unique_ptr needs the complete
// tarn::Answer type.
QUIVResponseBaseV1::~QUIVResponseBaseV1() = default;
// The default reports 0, so in a command group a response that keeps it does not affect the
// group's result.
int QUIVResponseBaseV1::processResponse() { return 0; }
// Without an answer this returns 0, the same as for an answer whose error number is 0. Zero alone
// therefore does not show that an answer has arrived.
std::uint32_t QUIVResponseBaseV1::getErrorNumber() const { return answer_ ? answer_->errnum() : 0; }
const char* QUIVResponseBaseV1::getErrorMessage() const { return answer_ ? answer_->message() : ""; }
// Takes ownership and destroys any earlier answer, so pointers into that earlier answer must not
// be used afterwards.
void QUIVResponseBaseV1::setAnswer(std::unique_ptr<tarn::Answer> answer) { answer_ = std::move(answer); }
// Without an answer the records are null and recordCount() is 0, so a loop bounded by the count
// never touches the null pointer.
const void* QUIVResponseBaseV1::records() const { return answer_ ? answer_->records() : nullptr; }
std::uint32_t QUIVResponseBaseV1::recordCount() const { return answer_ ? answer_->count() : 0; }

// Visits the records in index order and discards what each handler returns, so the result is 0
// even if a handler reports something else.
int QUIVValidateRHResponseV1::processResponse() {
  for (std::uint32_t i = 0; i < getResponseCount(); ++i) {
    processIndividualResponse(getResponse(i), i, nullptr);
  }
  return 0;
}
int QUIVValidateRHResponseV1::processIndividualResponse(tn_validate_resp_t*, std::uint32_t, void*) {
  return 0;
}

int QUIVQdefResClassResponseV1::processResponse() {
  int last = 0;
  for (std::uint32_t i = 0; i < getResponseCount(); ++i) {
    // Only the last handler's result survives: results of 3 then 0 return 0, and an answer with no
    // records returns 0 as well.
    last = processIndividualResponse(getResponse(i), i, nullptr);
  }
  return last;
}
int QUIVQdefResClassResponseV1::processIndividualResponse(tn_qdef_class_resp_t*, std::uint32_t, void*) {
  return 0;
}

tn_event_2_t* QUIVEventResponseV1::getEvent() const {
  // event() cannot be called on a const Answer, hence the cast. The pointer comes from the answer
  // this response owns, so it must not be used once the answer has been replaced or destroyed.
  return answer() != nullptr ? const_cast<tarn::Answer*>(answer())->event() : nullptr;
}
tn_class_event_t* QUIVClassEventResponseV1::getClassEvent() const {
  return answer() != nullptr ? const_cast<tarn::Answer*>(answer())->classEvent() : nullptr;
}

// ---------------------------------------------------------------- callbacks

QUIVCompletionCallbackV1::~QUIVCompletionCallbackV1() = default;
QUIVEventCallbackV1::~QUIVEventCallbackV1() = default;
QUIVClassEventCallbackV1::~QUIVClassEventCallbackV1() = default;

// Recovers the attribute names by decoding the request's own body, which keeps the encoded command
// as the one source for them. The text goes into `keep` and the C string pointers into `ptrs`,
// both supplied by the caller, so the returned array remains valid after the local Command is
// gone.
static const char* const* requestNames(QUIVRequestRootV1* request, std::uint32_t* count,
                                       std::vector<std::string>& keep, std::vector<const char*>& ptrs) {
  *count = 0;
  if (request == nullptr) return nullptr;
  tarn::wire::Reader r(request->body().data(), request->body().size());
  Command c;
  // A body that does not decode and a request without names give the same result: null with a
  // count of 0.
  if (!tarn::wire::decode(r, &c) || c.names.empty()) return nullptr;
  // The strings must reach their final place before c_str() is taken. Moving them later could
  // invalidate the pointers, as short strings may store their text inside the string object.
  keep = std::move(c.names);
  ptrs.clear();
  for (const auto& s : keep) ptrs.push_back(s.c_str());
  *count = static_cast<std::uint32_t>(ptrs.size());
  return ptrs.data();
}

// The storage belongs to the thread, not to the callback object. The returned array is valid until
// the next call on the same thread that finds names, even one made through another callback, so
// copy whatever must last longer.
const char* const* QUIVEventCallbackV1::getPersistentAttributes(std::uint32_t* count) {
  static thread_local std::vector<std::string> keep;
  static thread_local std::vector<const char*> ptrs;
  return requestNames(getRequest(), count, keep, ptrs);
}
const char* const* QUIVEventCallbackV1::getDynamicAttributes(std::uint32_t* count) {
  // A registration carries a single name list, so both getters return the same names and share the
  // same storage.
  return getPersistentAttributes(count);
}

// ---------------------------------------------------------------- group

QUIVCommandGroupV1::QUIVCommandGroupV1(QUIVSessionV1* session, tn_cmd_grp_opts_t) : session_(session) {
  // The initializer has only copied the pointer, so this test still comes before its first
  // dereference on the next line.
  if (session == nullptr) throw QUIVNoSessionV1("a command group without a session");
  // The session is given this object's address and returns the index by which the group is
  // addressed in later session calls.
  index_ = session->impl().newGroup(this);
}
QUIVCommandGroupV1::~QUIVCommandGroupV1() = default;
bool QUIVCommandGroupV1::isGroupEmpty() const { return entries_.empty(); }
void QUIVCommandGroupV1::add(QUIVRequestRootV1* request, QUIVResponseBaseV1* response) {
  // Entries keep the order in which they were added, which is also the order in which
  // processResponse visits them.
  entries_.push_back({request, response});
}
// Returns a copy, so a caller can walk it while the group itself gains entries.
std::vector<QUIVCommandGroupV1::Entry> QUIVCommandGroupV1::entries() const { return entries_; }
// Runs every entry even after one reports nonzero, and returns the first nonzero result. Results
// of 0, 5 and 7 give 5; an empty group gives 0.
int QUIVCommandGroupV1::processResponse() {
  int first = 0;
  for (const Entry& e : entries_) {
    const int rc = e.response->processResponse();
    if (first == 0) first = rc;
  }
  return first;
}

// ---------------------------------------------------------------- session

QUIVSessionV1::QUIVSessionV1(QUIVTrace::QUIVTraceLevel, const char* host, int, tn_session_opts_t)
    : impl_(std::make_unique<tarn::ClientSession>("", tarn::wire::kRoleClient, "client")) {
  if (host != nullptr && *host != '\0') {
    // Only this node's moxad is reachable by socket; moxad routes the rest.
  }
}
// Takes ownership of a session built elsewhere, which lets the caller choose ClientSession
// arguments other than the client role fixed in the public constructor.
QUIVSessionV1::QUIVSessionV1(std::unique_ptr<tarn::ClientSession> impl) : impl_(std::move(impl)) {}
QUIVSessionV1::~QUIVSessionV1() = default;

void QUIVSessionV1::dispatchAndStay() { impl_->dispatchAndStay(); }
// With a group index the pair is filed under that group, and sendCommandGroup later names the same
// index. The overload without an index goes through submitAndWait instead and needs no group.
void QUIVSessionV1::submitRequest(unsigned groupIndex, QUIVRequestRootV1* request,
                                  QUIVResponseBaseV1* response) {
  impl_->submit(groupIndex, request, response);
}
void QUIVSessionV1::submitRequest(QUIVRequestRootV1* request, QUIVResponseBaseV1* response) {
  impl_->submitAndWait(request, response);
}
void QUIVSessionV1::sendCommandGroup(unsigned groupIndex, QUIVCompletionCallbackV1* callback) {
  impl_->send(groupIndex, callback);
}
void QUIVSessionV1::finishedCommandGroup(unsigned groupIndex, bool) { impl_->finished(groupIndex); }
// The handle is the address of the ClientSession, so it is valid only as long as this object
// lives, and two live sessions never share one.
tn_session_t QUIVSessionV1::getHandle() { return reinterpret_cast<tn_session_t>(impl_.get()); }
void QUIVSessionV1::close() { impl_->close(); }
bool QUIVSessionV1::isOpen() const { return impl_->isOpen(); }
std::uint32_t QUIVSessionV1::getNodeNumber() const { return impl_->nodeNumber(); }
std::string QUIVSessionV1::getNodeName() const { return impl_->nodeName(); }

// Asks through call() directly, without a request or response object. The result is a malloc'd
// copy that the caller must release with free().
char* QUIVSessionV1::getClassNameById(std::uint32_t classId) {
  Command c;
  c.kind = tarn::wire::kClassName;
  c.classId = classId;
  auto a = impl_->call(c);
  // An error, an answer without records and an empty name all give null. The order matters:
  // front() may only be used once raw() is known to hold something.
  if (a->errnum() != 0 || a->raw().empty() || a->raw().front().className.empty()) return nullptr;
  // The name belongs to the answer, which is destroyed on return, so it has to be duplicated.
  // strdup itself returns null when memory runs out.
  return ::strdup(a->raw().front().className.c_str());
}
