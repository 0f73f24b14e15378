// How the control class's logic answers a command and tells the clients of
// changes; the class's control point implements both over the framework's
// response objects and notification calls.
//
// A command gets exactly one of: redirect (the whole answer; nothing else
// follows), or any number of error/output answers followed by one complete.
// Errors are lent: the response copies what it keeps, the caller releases
// the error afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "cu_error.h"
#include "moxa_rmf/qn_value.h"

// The id an error of the whole command (not of one attribute) is given.
inline constexpr std::uint32_t kWholeCommand = 0xffffffffu;

class ControlResponse {
 public:
  virtual ~ControlResponse() = default;
  virtual void redirect(std::uint64_t masterId) = 0;
  virtual void error(std::uint32_t id, const cu_error_t* error) = 0;
  // One attribute's value (lent).
  virtual void value(const rm_attribute_value& value) = 0;
  // An action's output (lent).
  virtual void output(const qn_structured_data* out) = 0;
  virtual void complete() = 0;
};

// The class's notification and monitoring state, owned by its control point.
class ControlNotifier {
 public:
  virtual ~ControlNotifier() = default;
  // Whether change notification of persistent class attribute `id` is on.
  virtual bool notifying(std::uint32_t id) = 0;
  // Reads and notifies the current values of these persistent attributes.
  virtual void notifyPersistent(const std::vector<std::uint32_t>& ids) = 0;
  // Whether dynamic class attribute `id` is monitored.
  virtual bool monitoring(std::uint32_t id) = 0;
  // Reports a dynamic class attribute's new value (no response).
  virtual void reportDynamic(const rm_attribute_value& value) = 0;
};
