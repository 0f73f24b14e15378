/*
 * Helpers for the definition checks: a test for absent handles, and a handle list that can be
 * passed on as a qn_array_t.
 */
#include "morvane/config/ConfigVerifyCommon.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zenor_config {

bool isNullHandle(const qn_resource_handle* handle) {
  if (handle == nullptr) return true;
  static const qn_resource_handle zero = {};
  return std::memcmp(handle, &zero, sizeof zero) == 0;
}

ScratchHandles::~ScratchHandles() { std::free(array_); }

// The array stays owned here until the next call or destruction; its elements point at the
// caller's handles, not at copies.
const qn_array_t* ScratchHandles::array() {
  std::free(array_);
  array_ = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + handles_.size() * sizeof(qn_value_t)));
  if (array_ == nullptr) throw std::bad_alloc();
  array_->element_count = static_cast<std::uint32_t>(handles_.size());
  for (std::size_t i = 0; i < handles_.size(); ++i)
    array_->elements[i].rh = const_cast<qn_resource_handle*>(handles_[i]);
  return array_;
}

}  // namespace zenor_config
