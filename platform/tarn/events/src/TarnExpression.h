// Event expressions and selection strings of the event engine: one parser
// for both (a selection is an expression without "@P" that also takes "="
// and "like"), a check against a class's attribute types, and evaluation
// over an attribute source. Grammar: docs/formats/tarn-expressions.md.
//
// Pure code, no shared state: a parsed Expression may be evaluated from
// several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cu_handle.h>
#include <moxa_rmf/qn_value.h>

namespace tarn::expr {

enum class Mode { kEvent, kSelection };

// The field of a structured value an expression may name: "State" is its
// element 0 (the packed move state).
inline constexpr const char* kFieldState = "State";
inline constexpr std::uint32_t kFieldStateElement = 0;

// A value as seen by the evaluator: the type QN_UNKNOWN stands for "not there".
struct ValueRef {
  qn_data_type_t type = QN_UNKNOWN;
  const qn_value_t* value = nullptr;
};

class AttributeSource {
 public:
  virtual ~AttributeSource() = default;
  virtual ValueRef current(const std::string& name) const = 0;
  // The value before the change being evaluated (the current one when the
  // change did not touch the attribute).
  virtual ValueRef previous(const std::string& name) const = 0;
  // Whether the change being evaluated carried the attribute.
  virtual bool changedNow(const std::string& name) const = 0;
};

// The type of an attribute of the class, or false when the class has no
// such attribute (QN_UNKNOWN: the type is not known yet).
using SchemaLookup = std::function<bool(const std::string& name, qn_data_type_t* type)>;

struct Node;

struct ParseError {
  std::uint32_t errnum = 0;  // an engine error number (tarn/EventEngine.h)
  std::string message;
};

class Expression {
 public:
  Expression();
  ~Expression();
  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;

  // Parses `text`. False with *error set on a syntax error or when the
  // text is longer or nests deeper than the engine's limits.
  bool parse(const std::string& text, Mode mode, ParseError* error);
  // Checks attribute names and operand types. False with *error set.
  bool check(const SchemaLookup& schema, ParseError* error) const;
  bool evaluate(const AttributeSource& source) const;

  // Names of the attributes the expression reads, in order of first use.
  const std::vector<std::string>& attributeNames() const { return names_; }
  bool names(const std::string& attribute) const { return nameSet_.count(attribute) != 0; }
  bool empty() const { return root_ == nullptr; }

 private:
  std::unique_ptr<Node> root_;
  std::vector<std::string> names_;
  std::set<std::string> nameSet_;
};

}  // namespace tarn::expr
