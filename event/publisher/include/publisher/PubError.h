// The publisher framework's exception: a code, a short description for the
// trace, and the packaged error a command's caller receives.
//
// The packaged error is not owned: copying a PubError copies the pointer
// and destroying one leaves the packaged error alive. Whoever takes it out
// with getError() and hands it on is responsible for releasing it.
//
// Thrown by value, caught by reference. Thread safety: a PubError is a value;
// distinct objects are independent.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "cu_error.h"

class PubError : public std::exception {
 public:
  PubError() = default;
  PubError(int code, const char* details) : iv_retCodeReason(code), iv_strDetails(details ? details : "") {}
  PubError(int code, const char* details, cu_error_t* error)
      : iv_retCodeReason(code), iv_strDetails(details ? details : ""), iv_pError(error) {}
  PubError(const PubError&) = default;
  PubError& operator=(const PubError&) = default;
  ~PubError() override;

  int getRetCodeReason() const { return iv_retCodeReason; }
  const char* getDetails() const { return iv_strDetails.c_str(); }
  cu_error_t* getError() const { return iv_pError; }

 private:
  std::int32_t iv_retCodeReason = 0;
  std::string iv_strDetails;
  cu_error_t* iv_pError = nullptr;
};
