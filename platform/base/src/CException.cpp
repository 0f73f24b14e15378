/*
 * Exceptions that carry an error code and a text, and in CErrorException also a packaged
 * cu_error_t with the place it was raised. The CErrorException constructors take or package an
 * error and pass it to init(), which becomes its owner, works out the text for what() and stores
 * the state; those given a trace component then record themselves through traceSelf(). Text and
 * state sit behind shared pointers.
 */
#include "moxa_base/CException.h"

#include <cstdio>
#include <utility>

#include "moxa_base/CTraceManager.h"

namespace moxa_base {

namespace {

// The text of an exception that has no packaged error to show.
constexpr char kNoErrorText[] = "No packaged error (function %s, %s:%u)";
constexpr char kNoErrorNoPlaceText[] = "No packaged error";

// ErrorPtr skips the deleter for a null pointer, so an exception without a packaged error releases
// nothing.
struct ErrorDeleter {
  void operator()(cu_error_t* e) const { cu_rel_error_1(e); }
};
using ErrorPtr = std::unique_ptr<cu_error_t, ErrorDeleter>;

std::string orEmpty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The message text of `error`, or empty when there is none to give.
std::string messageOf(const cu_error_t* error) {
  if (error == nullptr) return std::string();
  char* msg = nullptr;
  // When the message cannot be fetched, the default text inside the error serves instead. A
  // fetched message is copied first and then released, so the returned string does not depend on
  // it.
  if (cu_get_errmsg_1(error, &msg) != CU_OK || msg == nullptr) {
    return orEmpty(error->cu_msg_default);
  }
  std::string text(msg);
  cu_rel_errmsg_1(msg);
  return text;
}

}  // namespace

CException::CException(int errorCode, std::string text)
    : code_(errorCode), text_(std::make_shared<const std::string>(std::move(text))) {}

// Leaves text_ null, so what() gives an empty string until setText() is called. CErrorException
// starts this way because its text is known only once the error is packaged.
CException::CException(int errorCode) : code_(errorCode) {}

CException::~CException() = default;

void CException::setText(std::string text) { text_ = std::make_shared<const std::string>(std::move(text)); }

const char* CException::what() const noexcept { return text_ ? text_->c_str() : ""; }

struct CErrorException::State {
  std::string function;
  std::string file;
  unsigned line = 0;
  ErrorPtr error;
};

// Takes ownership of error: the caller must not release it afterwards. The base class reads the id
// before init() takes the pointer over, and a null error gives code 0.
CErrorException::CErrorException(const char* funcName, cu_error_t* error, unsigned line, const char* fileName,
                                 CTraceComponent* trace, std::uint32_t tracePoint, int category, int level)
    : CException(error != nullptr ? error->cu_error_id : 0) {
  init(funcName, line, fileName, error, nullptr);
  traceSelf(trace, tracePoint, category, level);
}

CErrorException::CErrorException(const char* funcName, unsigned line, const char* fileName,
                                 CTraceComponent* trace, std::uint32_t tracePoint, int category, int level,
                                 std::int32_t errorId, const char* ffdcId, const char* catalogue,
                                 std::int32_t msgSet, std::int32_t msgNum, const char* defaultText, ...)
    : CException(errorId) {
  va_list args;
  va_start(args, defaultText);
  cu_error_t* error = cu_vpkg_error_1(errorId, ffdcId, catalogue, msgSet, msgNum, defaultText, args);
  // Ended before init() runs, since init() allocates and may throw past this point.
  va_end(args);
  init(funcName, line, fileName, error, defaultText);
  traceSelf(trace, tracePoint, category, level);
}

// The VaTag parameter keeps this overload apart from the variadic one, for which a va_list would
// be just another argument.
CErrorException::CErrorException(VaTag, const char* funcName, unsigned line, const char* fileName,
                                 CTraceComponent* trace, std::uint32_t tracePoint, int category, int level,
                                 std::int32_t errorId, const char* ffdcId, const char* catalogue,
                                 std::int32_t msgSet, std::int32_t msgNum, const char* defaultText,
                                 va_list args)
    : CException(errorId) {
  // The caller's list stays usable for the caller.
  va_list copy;
  va_copy(copy, args);
  cu_error_t* error = cu_vpkg_error_1(errorId, ffdcId, catalogue, msgSet, msgNum, defaultText, copy);
  va_end(copy);
  init(funcName, line, fileName, error, defaultText);
  traceSelf(trace, tracePoint, category, level);
}

CErrorException CErrorException::fromVaList(const char* funcName, unsigned line, const char* fileName,
                                            CTraceComponent* trace, std::uint32_t tracePoint, int category,
                                            int level, std::int32_t errorId, const char* ffdcId,
                                            const char* catalogue, std::int32_t msgSet, std::int32_t msgNum,
                                            const char* defaultText, va_list args) {
  return CErrorException(VaTag{}, funcName, line, fileName, trace, tracePoint, category, level, errorId,
                         ffdcId, catalogue, msgSet, msgNum, defaultText, args);
}

// Also takes ownership. With no function, file or trace component to go by, a null error yields
// the plain text without a place, and nothing is recorded.
CErrorException::CErrorException(cu_error_t* error) : CException(error != nullptr ? error->cu_error_id : 0) {
  init(nullptr, 0, nullptr, error, nullptr);
}

CErrorException::~CErrorException() = default;

void CErrorException::init(const char* funcName, unsigned line, const char* fileName, cu_error_t* error,
                           const char* fallbackText) {
  // Owned from here on, also when what follows fails.
  ErrorPtr owned(error);
  auto state = std::make_shared<State>();
  state->function = orEmpty(funcName);
  state->file = orEmpty(fileName);
  state->line = line;
  std::string text = messageOf(owned.get());
  // A substitute is used only when there is no error at all; an error whose message is empty keeps
  // its empty text. The caller's default text comes first and is taken as it stands, without its
  // arguments filled in. Next comes the place, if a function or file was given.
  if (text.empty() && owned == nullptr) {
    if (fallbackText != nullptr) {
      text = fallbackText;
    } else if (funcName != nullptr || fileName != nullptr) {
      const int n =
          std::snprintf(nullptr, 0, kNoErrorText, state->function.c_str(), state->file.c_str(), line);
      if (n > 0) {
        text.assign(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(text.data(), text.size(), kNoErrorText, state->function.c_str(), state->file.c_str(),
                      line);
        text.resize(static_cast<std::size_t>(n));
      }
    } else {
      text = kNoErrorNoPlaceText;
    }
  }
  state->error = std::move(owned);
  setText(std::move(text));
  state_ = std::move(state);
}

// Must run after init(), because it reads state_ without a null check. A null component or a
// negative category or level turns recording off.
void CErrorException::traceSelf(CTraceComponent* trace, std::uint32_t tracePoint, int category,
                                int level) const {
  if (trace == nullptr || category < 0 || level < 0) return;
  const std::uint32_t point = tracePoint == kDefaultTracePoint ? kExceptionTracePoint : tracePoint;
  trace->recordError(static_cast<std::uint32_t>(category), static_cast<std::uint32_t>(level), point,
                     state_->error.get(), state_->function.c_str(), state_->line, state_->file.c_str());
}

// The error still belongs to this exception's state, so the pointer must not be released by the
// caller or used once that state is gone.
const cu_error_t* CErrorException::getError() const noexcept {
  return state_ ? state_->error.get() : nullptr;
}

// For callers that need an error which outlives the exception; null when none was packaged.
cu_error_t* CErrorException::dupError() const {
  const cu_error_t* error = getError();
  return error != nullptr ? cu_dup_error_1(error) : nullptr;
}

const char* CErrorException::getFunction() const noexcept { return state_ ? state_->function.c_str() : ""; }

const char* CErrorException::getFile() const noexcept { return state_ ? state_->file.c_str() : ""; }

unsigned CErrorException::getLine() const noexcept { return state_ ? state_->line : 0; }

}  // namespace moxa_base
