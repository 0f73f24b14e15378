// What the checks of definitions share: the name limit, the error of the
// name-length warning, and the one pending error a check keeps.
//
// Thread safety: a PendingError belongs to one check on one thread.
#pragma once

#include <cstddef>
#include <vector>

#include "cu_error.h"
#include "cu_handle.h"
#include "moxa_rmf/qn_value.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/ZENORError.h"

namespace zenor_config {

// Longest name, in bytes, that passes without the 2621-077 warning.
inline constexpr std::size_t kMaxNameBytes = 128;
// The error code of the name-length warning (2621-077); callers take it
// as a warning and go on.
inline constexpr int kNameTooLongCode = 219;
inline constexpr int kNameTooLongRow = 200;

// A rule's error: its code and the row of its message.
struct RuleMsg {
  int code;
  int row;
};
inline constexpr RuleMsg kNameTooLong{kNameTooLongCode, kNameTooLongRow};

// The error a check has recorded so far: a new one releases the one
// before, and what is not taken is released with the check.
class PendingError {
 public:
  explicit PendingError(const char* func) : func_(func) {}
  ~PendingError() { clear(); }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  template <typename... A>
  void set(RuleMsg m, unsigned line, A... args) {
    clear();
    e_ = pkgError(m.code, m.row, func_, line, __FILE__, nullptr, args...);
  }
  // Takes `e` (the caller's) as the pending error.
  void adopt(cu_error_t* e) {
    clear();
    e_ = e;
  }
  bool has() const { return e_ != nullptr; }
  cu_error_t* take() {
    cu_error_t* e = e_;
    e_ = nullptr;
    return e;
  }
  // Throws the pending error as ZENORError (the exception takes it).
  [[noreturn]] void raise(unsigned line) { throw ZENORError(func_, line, __FILE__, take(), pTrace); }

 private:
  void clear() {
    if (e_ != nullptr) cu_rel_error_1(e_);
    e_ = nullptr;
  }
  const char* const func_;
  cu_error_t* e_ = nullptr;
};

// The handles a check could not resolve, as the framework array the
// registration of new resources takes (pointers to the caller's handles,
// which must outlive it). Freed with the object, on every way out.
class ScratchHandles {
 public:
  ScratchHandles() = default;
  ~ScratchHandles();
  ScratchHandles(const ScratchHandles&) = delete;
  ScratchHandles& operator=(const ScratchHandles&) = delete;
  void add(const qn_resource_handle* h) { handles_.push_back(h); }
  bool empty() const { return handles_.empty(); }
  // The array of the handles added so far (throws std::bad_alloc).
  const qn_array_t* array();

 private:
  std::vector<const qn_resource_handle*> handles_;
  qn_array_t* array_ = nullptr;
};

// Whether a handle is absent or all zero (none given).
bool isNullHandle(const qn_resource_handle* handle);

}  // namespace zenor_config
