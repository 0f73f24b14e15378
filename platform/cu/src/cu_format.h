// Message texts with printf conversions, read and filled without handing a
// text from a catalogue or a caller to the C library's printf as a format:
// every conversion is checked against the argument it takes, and each one is
// formatted on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cu_error.h"

namespace qn::cu {

struct Conversion {
  size_t begin = 0;       // offset of the '%' in the text
  size_t end = 0;         // offset just past the conversion character
  unsigned position = 0;  // 1-based argument position
  cu_error_arg_type_t type = CU_ERROR_ARG_INT;
  std::string spec;  // the conversion without its position, ready for snprintf
};

struct ParsedText {
  std::vector<Conversion> conversions;  // in text order ("%%" is not one)
  // Type of each argument position (index 0 = "%1$"). A position that no
  // conversion names is CU_ERROR_ARG_RESERVED.
  std::vector<cu_error_arg_type_t> positions;
  bool complete() const;  // every position up to the highest is named
};

// Reads the conversions of `text`. Empty when the text cannot be used as a
// message text: positional and plain conversions mixed, one position with
// two types, a position over kMaxArguments or 0, "*" widths or precisions,
// "%n", wide or long double conversions, an unknown or cut-off conversion.
std::optional<ParsedText> parseText(std::string_view text);

// Fills `parsed` (read from `text`) with `args`. A conversion whose position
// has no argument, or an argument of another type, is copied as written, so
// that a wrong text shows itself instead of reading the wrong value.
std::string fillText(std::string_view text, const ParsedText& parsed, const cu_error_arg_t* args,
                     size_t argCount);

// True when every conversion of `parsed` finds an argument of its own type.
bool fits(const ParsedText& parsed, const cu_error_arg_t* args, size_t argCount);

inline constexpr unsigned kMaxArguments = 64;

}  // namespace qn::cu
