// Packaged errors of the recovery daemon and its exception ZENORError.
//
// Callers name a row (1..200) of the daemon's message set; a row outside it
// packages the bad-row text. Every error returned here is the caller's and
// is released with cu_rel_error_1. All calls may be made from any thread.
#pragma once

#include <cstdint>

#include "cu_error.h"
#include "moxa_base/CException.h"

inline constexpr char kMorvaneCatalog[] = "Quor.Morvane.cat";
inline constexpr std::int32_t kMorvaneMsgSet = 1;
inline constexpr int kMorvaneRows = 200;

// The compiled default text of a row (the bad-row text outside 1..200).
const char* morvaneDefaultText(int msgId);

class ZENORError : public moxa_base::CErrorException {
 public:
  // Records the error in `trace` (when not null) and keeps it; the base owns
  // the packaged error from here on.
  ZENORError(const char* funcName, unsigned line, const char* file, cu_error_t* error,
             moxa_base::CTraceComponent* trace);
  ~ZENORError() override;
};

// Packages row `msgId` with the remaining arguments as its positional
// arguments; records it in the trace (Errors). Null when packaging fails.
cu_error_t* pkgError(int errorId, int msgId, const char* funcName, unsigned line, const char* file,
                     const char* ffdcId, ...);
// Packages as pkgError (no trace record) and throws ZENORError.
[[noreturn]] void throwError(int errorId, int msgId, const char* funcName, unsigned line, const char* file,
                             const char* ffdcId, ...);
// Packages the framework's common error `errorId` with the arguments. Null
// when the identifier is unknown or packaging fails.
cu_error_t* pkgCommonError(int errorId, const char* funcName, unsigned line, const char* file,
                           const char* ffdcId, ...);
// Packages row `msgId` with exactly the number and text of an error that
// came from another resource manager.
cu_error_t* ZENOR_pkgError(int errorId, int msgId, const char* funcName, unsigned line, const char* file,
                           const char* ffdcId, unsigned errnum, const char* errmsg);
// The first argument when it is an int, else 0.
unsigned ZENOR_get_error_num(const cu_error_t* error);
// The second argument when it is a text, else null. The text stays the
// error's.
char* ZENOR_get_error_msg(const cu_error_t* error);
