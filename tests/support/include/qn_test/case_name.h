// Readable names for the cases of a parameterised GoogleTest suite.
//
// Without a name generator a case is called by its index, and CTest (which
// names a case by its parameter when it runs them one by one) shows the
// parameter's bytes. These helpers turn a case's own texts and numbers into
// a name GoogleTest accepts: letters and digits stay, every run of other
// characters becomes one '_'. Names must still differ within a suite;
// GoogleTest refuses a repeated one when the program starts, so a table
// whose texts differ only in punctuation or spaces leads with the index.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace qn_test {

namespace case_name_detail {

// One part of a name as text: a null C string is "null", an empty text
// "empty", a negative number "minus" and its digits, a bool true/false.
template <class Part>
std::string partText(const Part& part) {
  if constexpr (std::is_same_v<Part, bool>) {
    return part ? "true" : "false";
  } else if constexpr (std::is_enum_v<Part>) {
    return partText(static_cast<std::underlying_type_t<Part>>(part));
  } else if constexpr (std::is_unsigned_v<Part>) {
    return std::to_string(static_cast<unsigned long long>(part));
  } else if constexpr (std::is_integral_v<Part>) {
    const auto value = static_cast<long long>(part);
    // -(value + 1) + 1 keeps the most negative value in range.
    return value < 0 ? "minus" + std::to_string(static_cast<unsigned long long>(-(value + 1)) + 1ULL)
                     : std::to_string(value);
  } else if constexpr (std::is_pointer_v<Part>) {
    return part == nullptr ? std::string("null") : partText(std::string_view(part));
  } else {
    const std::string_view text(part);
    for (const char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) return std::string(text);
    }
    return "empty";
  }
}

}  // namespace case_name_detail

// The parts (texts, numbers, bools, enumerators) joined into one case name.
template <class... Parts>
std::string caseName(const Parts&... parts) {
  std::string joined;
  ((joined += case_name_detail::partText(parts), joined += ' '), ...);
  std::string name;
  bool gap = false;
  for (const char c : joined) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// A number as hexadecimal text ("0x1802E"), for a name part whose value
// reads best the way the code writes it.
inline std::string hexText(unsigned long long value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + digits;
}

// A name generator that names each case by one of its members:
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ValuesIn(kCases), qn_test::nameBy(&Case::what));
template <class Case, class Member>
auto nameBy(Member Case::*member) {
  return [member](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param.*member); };
}

// The same, led by the case's index, for a table whose texts may differ
// only in what a name cannot show.
template <class Case, class Member>
auto indexAndNameBy(Member Case::*member) {
  return [member](const ::testing::TestParamInfo<Case>& info) {
    return caseName(info.index, info.param.*member);
  };
}

}  // namespace qn_test
