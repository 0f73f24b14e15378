// Values of the framework as the administrator types and reads them.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tarn/tn.h"

namespace moxa_cli {

// A value parsed from text; owns what a pointer member points to.
class ParsedValue {
 public:
  ParsedValue() = default;
  ParsedValue(ParsedValue&& other) noexcept;
  ParsedValue& operator=(ParsedValue&& other) noexcept;
  ParsedValue(const ParsedValue&) = delete;
  ParsedValue& operator=(const ParsedValue&) = delete;
  ~ParsedValue();

  qn_data_type_t type = QN_UNKNOWN;
  qn_value_t value{};

 private:
  friend bool parseValue(qn_data_type_t, const std::string&, ParsedValue*, std::string*);
  std::unique_ptr<std::string> text_;
};

// Parses `text` as a value of `type` (numbers in decimal, or hexadecimal
// with "0x"; text as it is). False with `*error` for text that does not
// fit, or a type given on no command line (binaries, handles, structured
// values, arrays).
bool parseValue(qn_data_type_t type, const std::string& text, ParsedValue* out, std::string* error);

// The type an action input element "Name[:TYPE]=Value" names, or guessed
// from the value; QN_UNKNOWN for an unknown TYPE.
qn_data_type_t inputElementType(const std::string& typeName, const std::string& value);

// The value as a person reads it: numbers, text, handles as their six-word
// text, binaries in hexadecimal, structured values as "[a, b]", arrays as
// "{a, b}".
std::string formatValue(qn_data_type_t type, const qn_value_t& value);
// The value in JSON: numbers, strings, arrays.
std::string jsonValue(qn_data_type_t type, const qn_value_t& value);
// The six-word text of a handle.
std::string handleText(const qn_resource_handle& handle);

// The message of an answer's error block: its own text, else the system's
// text of its number, and the number.
std::string errorText(const tn_error_t& error);

}  // namespace moxa_cli
