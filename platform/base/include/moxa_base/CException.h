// The framework's exceptions: CException (an error code and a text) and
// CErrorException (a packaged error, cu_error_t, with the place it was
// raised).
//
// Both belong to the standard exception family, so one `catch (const
// std::exception&)` sees them, and what() gives their message text.
//
// Copies: an exception is copied when thrown and may be caught by value; every
// copy shares one immutable state, so copying never allocates and never
// throws, and a copy stays valid after the original is gone.
//
// Thread safety: an exception object is immutable after construction; copies
// may be read from several threads at once.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <cu_error.h>

namespace moxa_base {

class CTraceComponent;

// An error code and a text. The code is the caller's: an errno value for
// failed system calls, a framework error identifier for packaged errors.
class CException : public std::exception {
 public:
  CException(int errorCode, std::string text);
  ~CException() override;

  int getErrorCode() const noexcept { return code_; }
  const char* what() const noexcept override;

 protected:
  // For derived classes that know their text only after their own set-up.
  explicit CException(int errorCode);
  void setText(std::string text);

 private:
  int code_;
  std::shared_ptr<const std::string> text_;
};

// A packaged error with the function, line and source file that raised it.
//
// Ownership: the exception OWNS its packaged error. Every form that takes a
// cu_error_t* takes it over (the caller must not release or use it
// afterwards) and it is released with the last copy of the exception.
// getError() lends it; a catcher that keeps the error beyond the exception
// (to hand it to a command's caller, say) takes a copy with dupError().
//
// The error code (getErrorCode) is the packaged error's identifier
// (cu_error_id); what() is its message text as cu_get_errmsg_1 gives it (the
// catalogue's text, or the default text when the catalogue or the message is
// not there, filled with the arguments).
//
// Tracing: the forms that take a trace component record the error there
// when it is not null, at construction: function, source file and line, the
// error identifier and the message text. The three values after the trace
// component say where: the trace point id (kDefaultTracePoint, which callers
// write as 0xFFFFFFFF or -1, picks the exception's own point
// kExceptionTracePoint), the category id (0 is "Errors" in every component
// of this system) and the level of detail (the record is written only when
// the category's level is at least this one).
class CErrorException : public CException {
 public:
  static constexpr std::uint32_t kDefaultTracePoint = 0xFFFFFFFFu;
  // The trace point of the record when the caller picks none.
  static constexpr std::uint32_t kExceptionTracePoint = 0xE000u;

  // Around a packaged error made by the caller (may be null when packaging
  // failed: the exception then carries error code 0 and a text naming the
  // place).
  CErrorException(const char* funcName, cu_error_t* error, unsigned line, const char* fileName,
                  CTraceComponent* trace, std::uint32_t tracePoint, int category, int level);

  // Packages the error itself, as cu_pkg_error_1 does, from the error
  // identifier, first-failure identifier (may be null), catalogue file name,
  // set, message number, default text and the arguments the default text's
  // conversions take. When packaging fails (the default text's conversions
  // cannot be used, or memory runs out) the exception still carries
  // `errorId` as its code and the default text, unfilled, as its text.
  CErrorException(const char* funcName, unsigned line, const char* fileName, CTraceComponent* trace,
                  std::uint32_t tracePoint, int category, int level, std::int32_t errorId, const char* ffdcId,
                  const char* catalogue, std::int32_t msgSet, std::int32_t msgNum, const char* defaultText,
                  ...);

  // The same with the arguments as a va_list, for callers that are
  // themselves variadic. `args` is used, not ended; the caller va_ends it.
  static CErrorException fromVaList(const char* funcName, unsigned line, const char* fileName,
                                    CTraceComponent* trace, std::uint32_t tracePoint, int category, int level,
                                    std::int32_t errorId, const char* ffdcId, const char* catalogue,
                                    std::int32_t msgSet, std::int32_t msgNum, const char* defaultText,
                                    va_list args);

  // Around a packaged error, without a place and without a trace record
  // (callers that recorded the error already).
  explicit CErrorException(cu_error_t* error);

  ~CErrorException() override;

  // The packaged error, lent (valid while any copy of the exception lives;
  // do not release or change it), or null.
  const cu_error_t* getError() const noexcept;
  // A deep copy of the packaged error that the caller owns (release it with
  // cu_rel_error_1), or null when there is none or memory runs out.
  cu_error_t* dupError() const;

  // Empty texts and line 0 for the form without a place.
  const char* getFunction() const noexcept;
  const char* getFile() const noexcept;
  unsigned getLine() const noexcept;

 private:
  struct State;
  struct VaTag {};
  CErrorException(VaTag, const char* funcName, unsigned line, const char* fileName, CTraceComponent* trace,
                  std::uint32_t tracePoint, int category, int level, std::int32_t errorId, const char* ffdcId,
                  const char* catalogue, std::int32_t msgSet, std::int32_t msgNum, const char* defaultText,
                  va_list args);

  void init(const char* funcName, unsigned line, const char* fileName, cu_error_t* error,
            const char* fallbackText);
  void traceSelf(CTraceComponent* trace, std::uint32_t tracePoint, int category, int level) const;

  std::shared_ptr<const State> state_;
};

}  // namespace moxa_base
