/*
 * Converts between the text an administrator types or reads and typed qn values. inputElementType
 * picks a type for an input, and parseValue turns text of a given type into a ParsedValue, which
 * owns the memory its value points at. formatValue and jsonValueOf go the other way, calling
 * themselves for the elements of arrays and structured data. A NodeTable, filled from the domain
 * definition, may be handed to parseValue and formatValue so that uint64 node ids are read and
 * shown as names. When parsing fails, the caller gets false and a message in *error, and *out
 * keeps its old content.
 */
#include "moxa_cli/ValueText.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qn/attr_names.h"
#include <limits>
#include <vector>

#include "JsonValue.h"
#include "cu_handle.h"
#include "moxa_cli/CtlCommand.h"
#include "moxa_cli/TextOut.h"
#include "moxa_rmf2v/DomainDefinition.h"

namespace moxa_cli {

namespace {

// Succeeds only if strtoll consumes the whole text and the result lies in min..max; otherwise *out
// is untouched. Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. Spaces
// and tabs are refused first because strtoll skips leading ones.
bool parseSigned(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t* out) {
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) return false;
  // strtoll sets errno on overflow but never clears it, so a stale error would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// A leading minus must be refused by hand: strtoull accepts "-1" and returns 18446744073709551615,
// which would pass the range check when max is the uint64 maximum.
bool parseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty() || text.front() == '-' || text.find_first_of(" \t") != std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parseDouble(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod reads "inf" and "nan" without an error, so isfinite is what rejects them; "1e999"
  // already fails through errno.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

std::string hexBytes(const unsigned char* data, std::uint32_t length) {
  std::string s = "0x";
  char b[4];
  for (std::uint32_t i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, "%02x", data[i]);
    s += b;
  }
  return s;
}

std::string number(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string hex64(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%016" PRIx64, v);
  return b;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool endsWith(const std::string& s, const char* tail) {
  const std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The elements of an array's text: "1,2", "{1, 2}", "{}" or "".
std::vector<std::string> arrayElements(const std::string& text) {
  std::string body = trimmed(text);
  // The size test comes first because front() and back() are not defined on an empty string.
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = trimmed(body.substr(1, body.size() - 2));
  }
  std::vector<std::string> elements;
  if (body.empty()) return elements;
  std::size_t from = 0;
  // Splits at every comma, with no quoting, so a text element cannot contain one. Empty pieces are
  // kept: "1,,2" gives "1", "" and "2", and the empty one then fails as a number but is a valid
  // text.
  for (;;) {
    const std::size_t comma = body.find(',', from);
    elements.push_back(
        trimmed(body.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) return elements;
    from = comma + 1;
  }
}

}  // namespace

// Having no domain is not a failure here: the table stays empty and noDomain keeps the reason,
// which resolve later puts into its message.
NodeTable NodeTable::fromDomainDefinition() {
  NodeTable table;
  const moxa_rmf2v::DomainReadResult r = moxa_rmf2v::readDomainDefinition();
  if (r.status == moxa_rmf2v::DomainReadStatus::NotFound) {
    table.noDomain = "this node belongs to no peer domain";
  } else if (r.status != moxa_rmf2v::DomainReadStatus::Ok) {
    table.noDomain = r.error;
  } else {
    for (const moxa_rmf2v::DomainNode& n : r.domain.nodes) {
      table.nodes.push_back(Node{n.number, n.id, n.name});
    }
  }
  return table;
}

// Takes a hexadecimal id, a node number or a node name, in that order. An id is taken as given,
// without a lookup, so it works on a node without a domain too.
bool NodeTable::resolve(const std::string& text, std::uint64_t* id, std::string* error) const {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (parseUnsigned(text, std::numeric_limits<std::uint64_t>::max(), id)) return true;
    *error = "\"" + text + "\" is not a node id";
    return false;
  }
  // Text made of digits alone is compared with node numbers and not with names. The comparison is
  // between strings, so "01" does not find node 1.
  const bool byNumber = allDigits(text);
  if (nodes.empty()) {
    *error = (noDomain.empty() ? std::string("there are no nodes") : noDomain) + ", so node \"" + text +
             "\" is not known (give a node id as 0x...)";
    return false;
  }
  for (const Node& n : nodes) {
    if (byNumber ? std::to_string(n.number) == text : n.name == text) {
      *id = n.id;
      return true;
    }
  }
  *error = "\"" + text + "\" is no node " + (byNumber ? "number" : "name") + " of this domain";
  return false;
}

// Empty means the id is not in the table; formatValue then shows the id in hexadecimal.
std::string NodeTable::nameOf(std::uint64_t id) const {
  for (const Node& n : nodes) {
    if (n.id == id) return n.name;
  }
  return "";
}

// Both tests are needed: the suffix marks the meaning, and the type makes sure that the value
// really is one or more 64-bit ids.
bool isNodeIdAttribute(const std::string& name, qn_data_type_t type) {
  return (type == QN_UINT64 || type == QN_UINT64_ARRAY) &&
         (endsWith(name, "NodeID") || endsWith(name, qn::attr::kNodeIDs));
}

// The string sits behind a pointer, so moving text_ leaves its characters where they are and the
// copied value.str stays valid. A string held directly could move its short text along with the
// object.
ParsedValue::ParsedValue(ParsedValue&& other) noexcept
    : type(other.type), value(other.value), text_(std::move(other.text_)), array_(std::move(other.array_)) {
  // The source no longer owns the memory, so its value must not go on pointing there.
  other.type = QN_UNKNOWN;
  other.value = qn_value_t{};
}

ParsedValue& ParsedValue::operator=(ParsedValue&& other) noexcept {
  type = other.type;
  value = other.value;
  text_ = std::move(other.text_);
  array_ = std::move(other.array_);
  other.type = QN_UNKNOWN;
  other.value = qn_value_t{};
  return *this;
}

ParsedValue::~ParsedValue() = default;

// Arrays are parsed element by element through this same function, then node ids, then plain
// scalars and text. The result is built in a local and moved to *out at the end, so a failure
// halfway leaves *out as it was.
bool parseValue(qn_data_type_t type, const std::string& text, ParsedValue* out, std::string* error,
                const NodeTable* nodes) {
  if (RMIsArrayType(type)) {
    const qn_data_type_t elementType = RMArrayElementType(type);
    // Text is the one pointer type accepted as an element; arrays of handles or binaries are
    // refused here.
    if (RMIsPointerType(elementType) && elementType != QN_CHAR_PTR) {
      *error =
          std::string("a value of type ") + RMDataTypeName(type) + " cannot be given on the command line";
      return false;
    }
    // Keeps the owners of the element texts alive, since elements holds bare pointers into them
    // until RMMakeArray has read them.
    std::vector<ParsedValue> parsed;
    std::vector<qn_value_t> elements;
    for (const std::string& e : arrayElements(text)) {
      ParsedValue element;
      if (!parseValue(elementType, e, &element, error, nodes)) return false;
      // The value is copied before the move, because moving resets element.value.
      elements.push_back(element.value);
      parsed.push_back(std::move(element));
    }
    ParsedValue v;
    v.type = type;
    v.array_.reset(RMMakeArray(type, elements.data(), static_cast<std::uint32_t>(elements.size())));
    if (!v.array_) {
      *error = std::string("no memory for a value of type ") + RMDataTypeName(type);
      return false;
    }
    v.value.array = v.array_.get();
    *out = std::move(v);
    return true;
  }
  // With a table every uint64 counts as a node id, so callers pass nodes just for attributes that
  // hold ids. For "{n1, 2}" the array branch comes here twice, once by name and once by number.
  if (nodes != nullptr && type == QN_UINT64) {
    ParsedValue v;
    v.type = type;
    if (!nodes->resolve(trimmed(text), &v.value.u64, error)) return false;
    *out = std::move(v);
    return true;
  }
  ParsedValue v;
  v.type = type;
  bool ok = true;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
  switch (type) {
    case QN_INT32:
      ok = parseSigned(text, std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max(), &s);
      v.value.i32 = static_cast<std::int32_t>(s);
      break;
    case QN_UINT32:
      ok = parseUnsigned(text, std::numeric_limits<std::uint32_t>::max(), &u);
      v.value.u32 = static_cast<std::uint32_t>(u);
      break;
    case QN_INT64:
      ok = parseSigned(text, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), &s);
      v.value.i64 = s;
      break;
    case QN_UINT64:
      ok = parseUnsigned(text, std::numeric_limits<std::uint64_t>::max(), &u);
      v.value.u64 = u;
      break;
    case QN_FLOAT32:
      // The range is checked as a double: 1e39 is a fine double but exceeds the float maximum of
      // about 3.4e38, so it is refused.
      ok = parseDouble(text, &d) && std::fabs(d) <= std::numeric_limits<float>::max();
      v.value.f32 = static_cast<float>(d);
      break;
    case QN_FLOAT64:
      ok = parseDouble(text, &d);
      v.value.f64 = d;
      break;
    case QN_CHAR_PTR:
      v.text_ = std::make_unique<std::string>(text);
      // The pointer goes into the string that v owns, so it is valid as long as the ParsedValue
      // that ends up with text_.
      v.value.str = v.text_->data();
      break;
    default:
      *error =
          std::string("a value of type ") + RMDataTypeName(type) + " cannot be given on the command line";
      return false;
  }
  if (!ok) {
    *error = "\"" + text + "\" is not a value of type " + RMDataTypeName(type);
    return false;
  }
  *out = std::move(v);
  return true;
}

// Without a type name the value's look decides, the first match winning: "5" is uint32, "-5" is
// int32, "1.5" is float64, and the rest is text. A number too large for uint32, such as
// 5000000000, therefore becomes text unless a type is named. An unknown type name gives
// QN_UNKNOWN.
qn_data_type_t inputElementType(const std::string& typeName, const std::string& value) {
  if (typeName.empty()) {
    std::int64_t s;
    std::uint64_t u;
    double d;
    if (parseUnsigned(value, std::numeric_limits<std::uint32_t>::max(), &u)) return QN_UINT32;
    // The upper limit is 0 because the unsigned test has already taken the positive numbers that
    // fit.
    if (parseSigned(value, std::numeric_limits<std::int32_t>::min(), 0, &s)) return QN_INT32;
    // The dot is required, so a word like "1e5" stays text although strtod could read it.
    if (value.find('.') != std::string::npos && parseDouble(value, &d)) return QN_FLOAT64;
    return QN_CHAR_PTR;
  }
  static const struct {
    const char* name;
    qn_data_type_t type;
  } kTypes[] = {{"int32", QN_INT32},     {"uint32", QN_UINT32},   {"int64", QN_INT64},  {"uint64", QN_UINT64},
                {"float32", QN_FLOAT32}, {"float64", QN_FLOAT64}, {"text", QN_CHAR_PTR}};
  for (const auto& t : kTypes) {
    if (typeName == t.name) return t.type;
  }
  return QN_UNKNOWN;
}

std::string handleText(const qn_resource_handle& handle) {
  char buf[CU_RSRC_HNDL_STR_LEN];
  cu_rsrc_hndl_to_str_1(&handle, buf, sizeof buf);
  return buf;
}

// Null pointers are shown as empty text, "[]" or "{}", depending on the type, and a type not
// handled here as "?".
std::string formatValue(qn_data_type_t type, const qn_value_t& value, const NodeTable* nodes) {
  if (nodes != nullptr && type == QN_UINT64) {
    const std::string name = nodes->nameOf(value.u64);
    return name.empty() ? hex64(value.u64) : name;
  }
  switch (type) {
    case QN_NONE:
      return "";
    case QN_INT32:
      return std::to_string(value.i32);
    case QN_UINT32:
      return std::to_string(value.u32);
    case QN_INT64:
      return std::to_string(value.i64);
    case QN_UINT64:
      return std::to_string(value.u64);
    case QN_FLOAT32:
      return number(value.f32);
    case QN_FLOAT64:
      return number(value.f64);
    case QN_CHAR_PTR:
      return value.str != nullptr ? value.str : "";
    case QN_BINARY_PTR:
      return value.bin != nullptr ? hexBytes(value.bin->data, value.bin->length) : "";
    case QN_RSRC_HANDLE_PTR:
      return value.rh != nullptr ? handleText(*value.rh) : "";
    case QN_SD_PTR: {
      if (value.sd == nullptr) return "[]";
      std::string s = "[";
      for (std::uint32_t i = 0; i < value.sd->element_count; ++i) {
        if (i > 0) s += ", ";
        // The node table is not passed on, so a uint64 inside structured data prints as a decimal
        // number, while array elements do get the table.
        s += formatValue(value.sd->elements[i].data_type, value.sd->elements[i].value);
      }
      return s + "]";
    }
    default:
      if (RMIsArrayType(type)) {
        if (value.array == nullptr) return "{}";
        const qn_data_type_t element = RMArrayElementType(type);
        std::string s = "{";
        for (std::uint32_t i = 0; i < value.array->element_count; ++i) {
          if (i > 0) s += ", ";
          s += formatValue(element, value.array->elements[i], nodes);
        }
        return s + "}";
      }
      return "?";
  }
}

// Numbers stay JSON numbers, and arrays and structured data become JSON arrays, empty when the
// pointer is null. Types without a JSON form, such as handles and binaries, fall through to the
// text of formatValue.
Json jsonValueOf(qn_data_type_t type, const qn_value_t& value) {
  switch (type) {
    case QN_NONE:
      return nullptr;
    case QN_INT32:
      return value.i32;
    case QN_UINT32:
      return value.u32;
    case QN_INT64:
      return value.i64;
    case QN_UINT64:
      return value.u64;
    case QN_FLOAT32:
      // JSON has no infinity or NaN, so such values are written as null.
      return std::isfinite(value.f32) ? Json(static_cast<double>(value.f32)) : Json(nullptr);
    case QN_FLOAT64:
      return std::isfinite(value.f64) ? Json(value.f64) : Json(nullptr);
    case QN_CHAR_PTR:
      return jsonText(value.str != nullptr ? value.str : "");
    case QN_SD_PTR: {
      Json elements = Json::array();
      for (std::uint32_t i = 0; value.sd != nullptr && i < value.sd->element_count; ++i) {
        elements.push_back(jsonValueOf(value.sd->elements[i].data_type, value.sd->elements[i].value));
      }
      return elements;
    }
    default:
      if (RMIsArrayType(type)) {
        const qn_data_type_t element = RMArrayElementType(type);
        Json elements = Json::array();
        for (std::uint32_t i = 0; value.array != nullptr && i < value.array->element_count; ++i) {
          elements.push_back(jsonValueOf(element, value.array->elements[i]));
        }
        return elements;
      }
      return jsonText(formatValue(type, value));
  }
}

std::string jsonValue(qn_data_type_t type, const qn_value_t& value) {
  return jsonDump(jsonValueOf(type, value));
}

// Prefers the message carried by the error, then the text for its number, then the word "error",
// so that something readable stands before the number. A message "Denied\n" with number 0x10009
// becomes "Denied (0x10009)".
std::string errorText(const tn_error_t& error) {
  std::string text = error.tn_error_msg != nullptr ? error.tn_error_msg : "";
  if (text.empty()) text = tn_error_text(error.tn_errnum);
  // Catalogue texts may end in a line break; the number follows on the line.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error";
  char number[24];
  std::snprintf(number, sizeof number, " (0x%x)", error.tn_errnum);
  // The text is the manager's, and may carry a command's output or a name
  // from outside: it reaches the terminal escaped, on one line.
  return terminalText(text) + number;
}

}  // namespace moxa_cli
