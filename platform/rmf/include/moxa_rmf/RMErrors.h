// The framework's errors: its exceptions (RMOperError, RMNoTrace), its table
// of common errors (RMPkgCommonError, rm_get_common_error) and the mapping of
// any exception to a packaged error (RMMapExceptionToError).
//
// Common errors live in the catalogue "Quor.RMF.cat", set 1; the compiled
// default texts stand in when the catalogue is not installed. The table is
// fixed: each identifier has one message whose conversions say which
// arguments RMPkgCommonError takes for it (most take none).
//
// Ownership: every cu_error_t returned here is the caller's (release it with
// cu_rel_error_1). Thread safety: every call may be made from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <cu_error.h>
#include <moxa_base/CException.h>

namespace moxa_rmf {

// The common error identifiers and what they mean.
enum RMCommonErrorId : std::int32_t {
  RM_E_ATTR_READ_ONLY = 0x10005,    // the attribute cannot be set by a client
  RM_E_ATTR_ID = 0x10006,           // attribute id outside the table / not definable
  RM_E_CLASS_UNKNOWN = 0x10007,     // the class is not served here
  RM_E_RSRC_HANDLE = 0x10008,       // no control point for the handle
  RM_E_NOT_SUPPORTED = 0x10009,     // the control point does not implement the operation
  RM_E_ACTION_ID = 0x1000e,         // no such action
  RM_E_INVALID_VALUE = 0x1000f,     // a value was refused by a check
  RM_E_DATA_TYPE = 0x10014,         // value of another data type than the attribute's
  RM_E_VARIETY = 0x10015,           // attribute or variety not of the resource's variety
  RM_E_FAILED = 0x18001,            // "An error occurred in %1$s" (text argument)
  RM_E_OPER_FAILED = 0x18002,       // an RMOperError
  RM_E_EXCEPTION = 0x18003,         // any other exception
  RM_E_ATTR_TWICE = 0x18004,        // an attribute given twice in one request
  RM_E_NOT_MADE = 0x18005,          // refused together with another attribute
  RM_E_ATTR_REQUIRED = 0x18006,     // required attribute missing at definition
  RM_E_ALREADY_COMPLETE = 0x18007,  // a response was completed twice
  RM_E_STOPPING = 0x18008,          // command not run: the framework is stopping
  RM_E_PERMISSION = 0x18009,        // the caller may not run the command
  RM_E_REQUEST_FAILED = 0x18028,    // "%1$d: %2$s": error number and text of another party
  RM_E_STATE = 0x1802d,             // refused in the resource's current state
  RM_E_RECOVERABLE = 0x1802e,       // recoverable, may be repeated
};

// Catalogue of the framework's messages.
inline constexpr const char* kRMCatalog = "Quor.RMF.cat";
inline constexpr std::int32_t kRMMsgSet = 1;

// The failure of one step of an operation: the function, the source line and
// file, the step's text ("malloc", "new ResourceGroupRccp") and the errno
// value (0 when none). what() reads "<function>: <text> failed (<file>:<line>):
// <strerror>" and getErrorCode() is the errno value.
class RMOperError : public moxa_base::CException {
 public:
  RMOperError(const char* function, unsigned line, const char* file, const char* text, int err);
  const char* getFunction() const noexcept { return function_.c_str(); }
  unsigned getLine() const noexcept { return line_; }
  const char* getFile() const noexcept { return file_.c_str(); }
  const char* getText() const noexcept { return text_.c_str(); }
  int getErrno() const noexcept { return getErrorCode(); }

 private:
  std::string function_;
  unsigned line_;
  std::string file_;
  std::string text_;
};

// A program could not create its trace component.
class RMNoTrace : public moxa_base::CException {
 public:
  RMNoTrace();
};

// Packages common error `id` with the arguments its message takes (see the
// table in rm_errors.cpp: RM_E_FAILED one text, RM_E_OPER_FAILED text, text,
// text, int, RM_E_EXCEPTION one text, RM_E_REQUEST_FAILED an int and a text,
// all others none). Returns null for an identifier that is not in the table
// or when packaging fails.
cu_error_t* RMPkgCommonError(std::int32_t id, ...);

// The detail forms used by the framework's own checks: the common error `id`
// with the attribute's name (and, for the data-type form, both type names).
cu_error_t* RMPkgAttrReadOnly(const char* attrName);
cu_error_t* RMPkgAttrIdInvalid(std::int32_t attrId, const char* className);
cu_error_t* RMPkgAttrNotDefinable(const char* attrName);
cu_error_t* RMPkgAttrRequired(const char* attrName);
cu_error_t* RMPkgAttrDataType(const char* attrName, int givenType, int rowType);
cu_error_t* RMPkgAttrVariety(const char* attrName, std::uint32_t variety);
cu_error_t* RMPkgAttrTwice(const char* attrName);
cu_error_t* RMPkgVarietyInvalid(std::uint32_t variety, const char* className);
cu_error_t* RMPkgActionIdInvalid(std::int32_t actionId, const char* className);
cu_error_t* RMPkgHandleUnknown(const char* handleText, const char* className);
// RM_E_PERMISSION with the caller's uid, whether the command changes state
// and the class.
cu_error_t* RMPkgPermissionDenied(std::uint32_t uid, bool change, const char* className);

// Turns any exception into a packaged error: a CErrorException gives a copy
// of its own error; an RMOperError RM_E_OPER_FAILED with its step, function
// and errno; anything else RM_E_EXCEPTION with what(). Never returns null
// unless memory runs out.
cu_error_t* RMMapExceptionToError(const std::exception& e);
// The same for the exception in flight (for catch (...)).
cu_error_t* RMMapExceptionToError(std::exception_ptr e);

// The text of `e`: its message with its arguments, else its default text;
// empty for null. `e` stays the caller's.
std::string RMErrorText(const cu_error_t* e);

}  // namespace moxa_rmf

extern "C" {
// The catalogue, set, message number and default text of common error `id`.
// Returns 0, or -1 (outputs untouched) for an identifier not in the table.
// The texts are static.
int rm_get_common_error(std::int32_t id, const char** catalog, std::int32_t* msgSet, std::int32_t* msgNum,
                        const char** defaultText);
}
