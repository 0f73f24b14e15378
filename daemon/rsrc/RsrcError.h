// A packaged error that its holder releases, shared by the classes.
#pragma once

#include <memory>

#include "cu_error.h"
#include "morvane/config/ConfigVerifyCommon.h"

namespace morvane_rsrc {

struct ErrorDeleter {
  void operator()(cu_error_t* e) const {
    if (e != nullptr) cu_rel_error_1(e);
  }
};
using Error = std::unique_ptr<cu_error_t, ErrorDeleter>;

// Whether `e` is only the name-length warning (2621-077): the definition
// goes on with it.
inline bool isNameWarning(const cu_error_t* e) {
  return e != nullptr && e->cu_error_id == static_cast<std::uint32_t>(zenor_config::kNameTooLongCode);
}

}  // namespace morvane_rsrc
