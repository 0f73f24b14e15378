// Values an administrator types for class attributes and action inputs:
// everything ValueText's parseValue reads, and beside it resource handles
// (the six words moxa prints, "0x0003 0x4000 0x00000011 ..."), binaries
// (hexadecimal "0x0a1b...", or "@FILE" for the bytes of a file) and arrays
// of handles ("{HANDLE, HANDLE}").
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "moxa_cli/ValueText.h"

namespace moxa_cli {

// A value parsed from text; owns the block a pointer member points to.
class InputValue {
 public:
  qn_data_type_t type = QN_UNKNOWN;
  qn_value_t value{};

 private:
  struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
  };
  friend bool parseInputValue(qn_data_type_t, const std::string&, InputValue*, std::string*,
                              const NodeTable*);
  ParsedValue plain_;
  std::unique_ptr<void, FreeBlock> block_;
};

// Parses `text` as a value of `type`; false with `*error` when it does not
// fit or the type cannot be typed (structured values).
bool parseInputValue(qn_data_type_t type, const std::string& text, InputValue* out, std::string* error,
                     const NodeTable* nodes = nullptr);

// The type an action input element "Name[:TYPE]=Value" names: the types of
// inputElementType, "handle", "binary", and "T[]" for an array of int32,
// uint32, int64, uint64, text or handle; without TYPE guessed from the
// value. QN_UNKNOWN for an unknown TYPE.
qn_data_type_t inputTypeByName(const std::string& typeName, const std::string& value);

}  // namespace moxa_cli
