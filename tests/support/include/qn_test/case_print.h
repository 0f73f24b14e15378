// Readable printing of the cases of a parameterised GoogleTest suite.
//
// GoogleTest prints a parameter it has no printer for as a dump of its
// bytes, in the test list and in every failure message. A case table's
// struct gets a PrintTo beside it that names its fields:
//   void PrintTo(const Case& c, std::ostream* os) {
//     qn_test::printFields(os, "what", c.what, "rc", c.rc);
//   }
// which prints {what="accepted", rc=0}. Each value is printed the way
// GoogleTest prints it (texts quoted, containers element by element); a
// scoped enumerator, which it would dump, prints as its number, and a
// container of C strings as its texts rather than their addresses.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <type_traits>
#include <utility>

namespace qn_test {

namespace case_print_detail {

// Whether a value is a container of C strings, which GoogleTest prints as
// addresses.
template <class Value, class = void>
struct IsCStringRange : std::false_type {};
template <class Value>
struct IsCStringRange<Value, std::void_t<decltype(std::begin(std::declval<const Value&>()))>>
    : std::is_same<std::decay_t<decltype(*std::begin(std::declval<const Value&>()))>, const char*> {};

template <class Value>
void printValue(std::ostream* os, const Value& value) {
  if constexpr (IsCStringRange<Value>::value) {
    *os << '{';
    bool first = true;
    for (const char* text : value) {
      *os << (first ? " " : ", ") << ::testing::PrintToString(text);
      first = false;
    }
    *os << (first ? "}" : " }");
  } else if constexpr (std::is_enum_v<Value>) {
    *os << ::testing::PrintToString(static_cast<std::underlying_type_t<Value>>(value));
  } else {
    *os << ::testing::PrintToString(value);
  }
}

inline void printNamed(std::ostream*, bool) {}

template <class Value, class... Rest>
void printNamed(std::ostream* os, bool first, const char* name, const Value& value, const Rest&... rest) {
  if (!first) *os << ", ";
  *os << name << '=';
  printValue(os, value);
  printNamed(os, false, rest...);
}

}  // namespace case_print_detail

// The fields, given as name and value pairs, as {name=value, ...}.
template <class... NamesAndValues>
void printFields(std::ostream* os, const NamesAndValues&... namesAndValues) {
  static_assert(sizeof...(NamesAndValues) % 2 == 0, "printFields takes name and value pairs");
  *os << '{';
  case_print_detail::printNamed(os, true, namesAndValues...);
  *os << '}';
}

}  // namespace qn_test
