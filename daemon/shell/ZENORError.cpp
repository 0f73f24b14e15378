/*
 * Builds error objects from the daemon's message table and either returns them, traced, or throws
 * them. The variadic functions pass their arguments on to the catalogue packaging. ZENOR_pkgError
 * instead wraps a number and text from another manager as arguments 1 and 2, and the two ZENOR_get
 * functions read them back from those positions, so the order and types there must stay in step.
 */
#include "morvane/shell/ZENORError.h"

#include <cstdarg>
#include <string>
#include <string_view>

#include "morvane/shell/DaemonTrace.h"
#include "cu_mesgtbl_Morvane_set.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMErrors.h"

namespace {
// The default text of an error that carries another manager's number and
// text (arguments 1 and 2): the row's own text with that text in place of
// its one text argument, and the number after it ("... is: [the link to
// node 1 is down] (error 0x4000a)."); a row of another form gives the two
// as a sentence of their own. A catalogue text takes the arguments only
// when it names them the same way, so this is what is shown.
std::string foreignErrorText(int msgId) {
  constexpr std::string_view kTextArgument = "%1$s";
  std::string text = morvaneDefaultText(msgId);
  std::string lineEnd;
  // Line ends are set aside so that the full stop is the last character when it is tested below,
  // and are put back at the end.
  while (!text.empty() && text.back() == '\n') {
    lineEnd += '\n';
    text.pop_back();
  }
  const std::size_t at = text.find(kTextArgument);
  // The argument must be the first and only percent sign. "Down: %1$s." passes, while "%1$s on
  // %2$s" fails, because a second argument would clash with the number and text supplied here.
  const bool oneTextArgument = at != std::string::npos && text.find('%') == at &&
                               text.find('%', at + kTextArgument.size()) == std::string::npos;
  if (!oneTextArgument) return "Error 0x%1$x from a resource manager: %2$s.";
  // The text is argument 2 here, the number argument 1. "Down: %1$s.\n" thus ends up as "Down:
  // %2$s (error 0x%1$x).\n".
  text.replace(at, kTextArgument.size(), "%2$s");
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + " (error 0x%1$x)." + lineEnd;
}

cu_error_t* packageRow(int errorId, int msgId, const char* ffdcId, va_list args) {
  return cu_vpkg_error_1(errorId, ffdcId, kMorvaneCatalog, kMorvaneMsgSet, msgId, morvaneDefaultText(msgId),
                         args);
}

void traceError(const cu_error_t* error, const char* funcName, unsigned line, const char* file) {
  if (pTrace != nullptr && error != nullptr)
    pTrace->recordError(kCatErrors, 1, kTpPkgError, error, funcName, line, file);
}
}  // namespace

const char* morvaneDefaultText(int msgId) {
  // Ids start at 1, so 0 is refused as well; a bad id yields a fixed text instead of a read
  // outside the table.
  if (msgId < 1 || msgId > kMorvaneRows) return cu_badid_Morvane_set;
  return cu_mesgtbl_Morvane_set[msgId];
}

ZENORError::ZENORError(const char* funcName, unsigned line, const char* file, cu_error_t* error,
                       moxa_base::CTraceComponent* trace)
    : moxa_base::CErrorException(funcName, error, line, file, trace, 0xFFFFFFFFu, 0, 1) {}

ZENORError::~ZENORError() = default;

cu_error_t* pkgError(int errorId, int msgId, const char* funcName, unsigned line, const char* file,
                     const char* ffdcId, ...) {
  va_list args;
  va_start(args, ffdcId);
  cu_error_t* error = packageRow(errorId, msgId, ffdcId, args);
  va_end(args);
  traceError(error, funcName, line, file);
  return error;
}

void throwError(int errorId, int msgId, const char* funcName, unsigned line, const char* file,
                const char* ffdcId, ...) {
  va_list args;
  va_start(args, ffdcId);
  // The error is packaged before the throw so that va_end runs first. traceError is not called on
  // this path; the exception is given pTrace instead.
  cu_error_t* error = packageRow(errorId, msgId, ffdcId, args);
  va_end(args);
  throw ZENORError(funcName, line, file, error, pTrace);
}

cu_error_t* pkgCommonError(int errorId, const char* funcName, unsigned line, const char* file,
                           const char* ffdcId, ...) {
  const char* catalog = nullptr;
  const char* text = nullptr;
  std::int32_t set = 0;
  std::int32_t num = 0;
  // Looks up catalogue, set, number and text by errorId. If that fails the result is null and
  // nothing is traced, so callers must allow for null.
  if (::rm_get_common_error(errorId, &catalog, &set, &num, &text) != 0) return nullptr;
  va_list args;
  va_start(args, ffdcId);
  cu_error_t* error = cu_vpkg_error_1(errorId, ffdcId, catalog, set, num, text, args);
  va_end(args);
  traceError(error, funcName, line, file);
  return error;
}

cu_error_t* ZENOR_pkgError(int errorId, int msgId, const char* funcName, unsigned line, const char* file,
                           const char* ffdcId, unsigned errnum, const char* errmsg) {
  cu_error_arg_t args[2];
  args[0].cu_arg_type = CU_ERROR_ARG_INT;
  // Stored as a signed int and cast back by ZENOR_get_error_num, so numbers with the top bit set
  // survive the round trip.
  args[0].cu_arg_value.cu_arg_int = static_cast<int>(errnum);
  args[1].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  args[1].cu_arg_value.cu_arg_char_str = const_cast<char*>(errmsg != nullptr ? errmsg : "");
  const std::string text = foreignErrorText(msgId);
  cu_error_t* error =
      cu_apkg_error_1(errorId, ffdcId, kMorvaneCatalog, kMorvaneMsgSet, msgId, text.c_str(), 2, args);
  traceError(error, funcName, line, file);
  return error;
}

unsigned ZENOR_get_error_num(const cu_error_t* error) {
  if (error == nullptr || error->cu_arg_cnt < 1 || error->cu_args == nullptr) return 0;
  // The type is tested before the union is read. A result of 0 can mean either no number or a
  // stored 0.
  if (error->cu_args[0].cu_arg_type != CU_ERROR_ARG_INT) return 0;
  return static_cast<unsigned>(error->cu_args[0].cu_arg_value.cu_arg_int);
}

char* ZENOR_get_error_msg(const cu_error_t* error) {
  if (error == nullptr || error->cu_arg_cnt < 2 || error->cu_args == nullptr) return nullptr;
  if (error->cu_args[1].cu_arg_type != CU_ERROR_ARG_CHAR_STR) return nullptr;
  // Returns the error's own pointer, not a copy, so it must not be used after the error is
  // released.
  return error->cu_args[1].cu_arg_value.cu_arg_char_str;
}
