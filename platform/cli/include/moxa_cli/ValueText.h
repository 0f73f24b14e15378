// Values of the framework as the administrator types and reads them.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tarn/tn.h"

namespace moxa_cli {

// The nodes of this node's peer domain, for attributes that hold node ids:
// the administrator names a node by its name or its number, and reads the
// names back.
struct NodeTable {
  struct Node {
    std::uint32_t number = 0;
    std::uint64_t id = 0;
    std::string name;
  };
  std::vector<Node> nodes;
  std::string noDomain;  // why there are no nodes ("" when there are)

  // This node's domain as its definition file says (`noDomain` set when
  // it cannot be read or there is none).
  static NodeTable fromDomainDefinition();
  // One node id: "0x..." is a node id as it is; a decimal number is the
  // node of that number; anything else a node's name. False with `*error`
  // for a number or name no node of the domain has.
  bool resolve(const std::string& text, std::uint64_t* id, std::string* error) const;
  // The name of the node with that id; "" for none.
  std::string nameOf(std::uint64_t id) const;
};

// Whether the attribute holds node ids (an unsigned 64-bit number or array
// of them named "...NodeID" or "...NodeIDs").
bool isNodeIdAttribute(const std::string& name, qn_data_type_t type);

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
  struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
  };
  friend bool parseValue(qn_data_type_t, const std::string&, ParsedValue*, std::string*, const NodeTable*);
  std::unique_ptr<std::string> text_;
  std::unique_ptr<qn_array_t, FreeBlock> array_;
};

// Parses `text` as a value of `type` (numbers in decimal, or hexadecimal
// with "0x"; text as it is). An array is its elements separated by commas,
// in braces or without ("1,2", "{1, 2}", "{}" for none); text elements
// cannot hold a comma. With `nodes`, unsigned 64-bit numbers are node ids
// given as NodeTable::resolve reads them. False with `*error` for text that
// does not fit, or a type given on no command line (binaries, handles,
// structured values, and arrays of them).
bool parseValue(qn_data_type_t type, const std::string& text, ParsedValue* out, std::string* error,
                const NodeTable* nodes = nullptr);

// The type an action input element "Name[:TYPE]=Value" names, or guessed
// from the value; QN_UNKNOWN for an unknown TYPE.
qn_data_type_t inputElementType(const std::string& typeName, const std::string& value);

// The value as a person reads it: numbers, text, handles as their six-word
// text, binaries in hexadecimal, structured values as "[a, b]", arrays as
// "{a, b}". With `nodes`, unsigned 64-bit numbers are node ids shown as
// their node's name (in hexadecimal when no node has that id).
std::string formatValue(qn_data_type_t type, const qn_value_t& value, const NodeTable* nodes = nullptr);
// The value in JSON: numbers, strings, arrays.
std::string jsonValue(qn_data_type_t type, const qn_value_t& value);
// The six-word text of a handle.
std::string handleText(const qn_resource_handle& handle);

// The message of an answer's error block: its own text, else the system's
// text of its number, and the number.
std::string errorText(const tn_error_t& error);

}  // namespace moxa_cli
