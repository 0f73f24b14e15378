// The common error table and the framework's exceptions.
#include "moxa_rmf/RMErrors.h"

#include <cstdarg>
#include <cstring>

#include "cu_mesgtbl_RMF_set.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf {
namespace {

// Builds the packaged error objects that the framework hands back, and turns caught exceptions
// into them. An error takes one of two routes: RMPkgCommonError finds catalog, set, number and
// text through rm_get_common_error, while the detail forms go through pkg with a fixed message
// number of their own. RMMapExceptionToError picks a route from the exception's dynamic type, and
// RMErrorText goes the other way, from an error object to text. The tables are constant, so no
// call depends on an earlier one.
struct CommonError {
  std::int32_t id;
  std::int32_t msgNum;
};

// One row per identifier; a golden test pins it.
constexpr CommonError kCommonErrors[] = {
    {RM_E_ATTR_READ_ONLY, 1}, {RM_E_ATTR_ID, 2},      {RM_E_CLASS_UNKNOWN, 3},     {RM_E_RSRC_HANDLE, 4},
    {RM_E_NOT_SUPPORTED, 5},  {RM_E_ACTION_ID, 6},    {RM_E_INVALID_VALUE, 7},     {RM_E_DATA_TYPE, 8},
    {RM_E_VARIETY, 9},        {RM_E_FAILED, 10},      {RM_E_OPER_FAILED, 11},      {RM_E_EXCEPTION, 12},
    {RM_E_ATTR_TWICE, 13},    {RM_E_NOT_MADE, 14},    {RM_E_ATTR_REQUIRED, 15},    {RM_E_REQUEST_FAILED, 16},
    {RM_E_STATE, 17},         {RM_E_RECOVERABLE, 18}, {RM_E_ALREADY_COMPLETE, 19}, {RM_E_STOPPING, 20},
    {RM_E_PERMISSION, 21},
};

// Message numbers of the detail forms.
enum : std::int32_t {
  kMsgReadOnly = 30,
  kMsgAttrId = 31,
  kMsgNotDefinable = 32,
  kMsgRequired = 33,
  kMsgDataType = 34,
  kMsgAttrVariety = 35,
  kMsgTwice = 36,
  kMsgVariety = 37,
  kMsgActionId = 38,
  kMsgHandle = 39,
  kMsgPermission = 40,
};

// A number outside the generated set gives null instead of reading past the array.
const char* defaultText(std::int32_t msgNum) {
  if (msgNum < 0 || msgNum >= CU_MESGTBL_RMF_SET_COUNT) return nullptr;
  return cu_mesgtbl_RMF_set[msgNum];
}

const char* nn(const char* s) { return s != nullptr ? s : "(null)"; }

// The compiler does not check the variable arguments, so each caller has to pass them in the
// count, order and type that its message expects; hence the casts to int and the nn() calls below.
cu_error_t* pkg(std::int32_t id, std::int32_t msgNum, ...) {
  va_list ap;
  va_start(ap, msgNum);
  cu_error_t* e = cu_vpkg_error_1(id, nullptr, kRMCatalog, kRMMsgSet, msgNum, defaultText(msgNum), ap);
  va_end(ap);
  return e;
}

std::string operText(const char* function, unsigned line, const char* file, const char* text, int err) {
  std::string s = nn(function);
  s += ": ";
  s += nn(text);
  s += " failed (";
  s += nn(file);
  s += ":";
  s += std::to_string(line);
  s += ")";
  if (err != 0) {
    s += ": ";
    s += std::strerror(err);
  }
  return s;
}

}  // namespace

// The parts are kept beside the composed text because RMMapExceptionToError puts them into its
// message one by one.
RMOperError::RMOperError(const char* function, unsigned line, const char* file, const char* text, int err)
    : moxa_base::CException(err, operText(function, line, file, text, err)),
      function_(nn(function)),
      line_(line),
      file_(nn(file)),
      text_(nn(text)) {}

RMNoTrace::RMNoTrace() : moxa_base::CException(0, "the trace component could not be created") {}

// An identifier that is not in the table yields null, not a substitute error.
cu_error_t* RMPkgCommonError(std::int32_t id, ...) {
  const char* cat = nullptr;
  std::int32_t set = 0, num = 0;
  const char* text = nullptr;
  if (rm_get_common_error(id, &cat, &set, &num, &text) != 0) return nullptr;
  va_list ap;
  va_start(ap, id);
  cu_error_t* e = cu_vpkg_error_1(id, nullptr, cat, set, num, text, ap);
  va_end(ap);
  return e;
}

cu_error_t* RMPkgAttrReadOnly(const char* attrName) {
  return pkg(RM_E_ATTR_READ_ONLY, kMsgReadOnly, nn(attrName));
}
cu_error_t* RMPkgAttrIdInvalid(std::int32_t attrId, const char* className) {
  return pkg(RM_E_ATTR_ID, kMsgAttrId, static_cast<int>(attrId), nn(className));
}
// Shares its identifier with RMPkgAttrIdInvalid; only the message number tells the two apart.
cu_error_t* RMPkgAttrNotDefinable(const char* attrName) {
  return pkg(RM_E_ATTR_ID, kMsgNotDefinable, nn(attrName));
}
cu_error_t* RMPkgAttrRequired(const char* attrName) {
  return pkg(RM_E_ATTR_REQUIRED, kMsgRequired, nn(attrName));
}
cu_error_t* RMPkgAttrDataType(const char* attrName, int givenType, int rowType) {
  return pkg(RM_E_DATA_TYPE, kMsgDataType, nn(attrName),
             RMDataTypeName(static_cast<qn_data_type_t>(givenType)),
             RMDataTypeName(static_cast<qn_data_type_t>(rowType)));
}
cu_error_t* RMPkgAttrVariety(const char* attrName, std::uint32_t variety) {
  return pkg(RM_E_VARIETY, kMsgAttrVariety, nn(attrName), static_cast<int>(variety));
}
cu_error_t* RMPkgAttrTwice(const char* attrName) { return pkg(RM_E_ATTR_TWICE, kMsgTwice, nn(attrName)); }
cu_error_t* RMPkgVarietyInvalid(std::uint32_t variety, const char* className) {
  return pkg(RM_E_VARIETY, kMsgVariety, static_cast<int>(variety), nn(className));
}
cu_error_t* RMPkgActionIdInvalid(std::int32_t actionId, const char* className) {
  return pkg(RM_E_ACTION_ID, kMsgActionId, static_cast<int>(actionId), nn(className));
}
cu_error_t* RMPkgHandleUnknown(const char* handleText, const char* className) {
  return pkg(RM_E_RSRC_HANDLE, kMsgHandle, nn(handleText), nn(className));
}

cu_error_t* RMPkgPermissionDenied(std::uint32_t uid, bool change, const char* className) {
  return pkg(RM_E_PERMISSION, kMsgPermission, static_cast<int>(uid), change ? "changes state" : "reads",
             nn(className));
}

// An exception that already carries an error hands on a copy of it, which keeps the original
// identifier. If no copy can be had, the tests below go on and the last line still produces an
// error from what().
cu_error_t* RMMapExceptionToError(const std::exception& e) {
  if (auto* ce = dynamic_cast<const moxa_base::CErrorException*>(&e)) {
    if (cu_error_t* copy = ce->dupError()) return copy;
  }
  if (auto* oe = dynamic_cast<const RMOperError*>(&e)) {
    int err = oe->getErrno();
    return RMPkgCommonError(RM_E_OPER_FAILED, oe->getText(), oe->getFunction(),
                            err != 0 ? std::strerror(err) : "no error number", err);
  }
  return RMPkgCommonError(RM_E_EXCEPTION, nn(e.what()));
}

// Rethrowing is the way to get the type back from an exception_ptr; the second handler covers
// thrown values that do not derive from std::exception.
cu_error_t* RMMapExceptionToError(std::exception_ptr p) {
  if (!p) return RMPkgCommonError(RM_E_EXCEPTION, "no exception");
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return RMMapExceptionToError(e);
  } catch (...) {
    return RMPkgCommonError(RM_E_EXCEPTION, "an exception outside the standard exception family");
  }
}

// Prefers the message that the library builds and falls back on the default text inside the error;
// a null error gives an empty string.
std::string RMErrorText(const cu_error_t* e) {
  if (e == nullptr) return {};
  std::string text;
  char* msg = nullptr;
  if (cu_get_errmsg_1(e, &msg) == 0 && msg != nullptr) {
    text = msg;
    cu_rel_errmsg_1(msg);
  } else if (e->cu_msg_default != nullptr) {
    text = e->cu_msg_default;
  }
  return text;
}

}  // namespace moxa_rmf

// Each output pointer may be null when the caller does not want that part. On -1 none of them has
// been written.
extern "C" int rm_get_common_error(std::int32_t id, const char** catalog, std::int32_t* msgSet,
                                   std::int32_t* msgNum, const char** text) {
  for (const auto& row : moxa_rmf::kCommonErrors) {
    if (row.id != id) continue;
    if (catalog != nullptr) *catalog = moxa_rmf::kRMCatalog;
    if (msgSet != nullptr) *msgSet = moxa_rmf::kRMMsgSet;
    if (msgNum != nullptr) *msgNum = row.msgNum;
    if (text != nullptr) *text = moxa_rmf::defaultText(row.msgNum);
    return 0;
  }
  return -1;
}
