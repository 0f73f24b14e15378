/*
 * Turns text typed on a command line into a typed value that owns the memory its pointer member
 * refers to. parseInputValue builds single handles, handle arrays and binaries itself and passes
 * other types to parseValue. Callers that have a type name instead of a type get one from
 * inputTypeByName first. Each pointer case parses into local storage, makes one heap block from it
 * and gives that block to the result, which releases it with std::free.
 */
#include "InputValue.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "cu_handle.h"

namespace moxa_cli {

namespace {

std::string trimmedText(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Elements between commas, in braces or without; "{}" for none.
std::vector<std::string> elementsOf(const std::string& text) {
  std::string body = trimmedText(text);
  // Braces are stripped as a pair, so "{a, b}" and "a, b" both give "a" and "b". A trailing comma
  // yields an empty last element: "a," gives "a" and "".
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}')
    body = trimmedText(body.substr(1, body.size() - 2));
  std::vector<std::string> out;
  if (body.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = body.find(',', from);
    out.push_back(
        trimmedText(body.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

bool parseHandle(const std::string& text, qn_resource_handle* h, std::string* error) {
  if (cu_rsrc_hndl_from_str_1(text.c_str(), h) == 0) return true;
  *error = "\"" + text + "\" is not a resource handle (six words, as moxa shows them)";
  return false;
}

bool parseBinary(const std::string& text, std::vector<unsigned char>* bytes, std::string* error) {
  // The '@' has to be the very first character. The rest is the file name exactly as typed, spaces
  // included, and the file's bytes are taken raw, not as hexadecimal.
  if (!text.empty() && text.front() == '@') {
    std::ifstream in(text.substr(1), std::ios::binary);
    if (!in) {
      *error = "cannot read " + text.substr(1);
      return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  std::string hex = trimmedText(text);
  if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
  // "0x0a1b" leaves four digits and becomes the two bytes 0x0a and 0x1b. Empty text, or "0x"
  // alone, passes as a binary of no bytes.
  if (hex.size() % 2 != 0) {
    *error = "a binary is hexadecimal digits in pairs (\"0x0a1b\"), or @FILE";
    return false;
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Both digits are checked before std::stoul sees them, because it would accept a sign or
    // leading space and throws on text that is no number.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      *error = "a binary is hexadecimal digits in pairs (\"0x0a1b\"), or @FILE";
      return false;
    }
    bytes->push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace

bool parseInputValue(qn_data_type_t type, const std::string& text, InputValue* out, std::string* error,
                     const NodeTable* nodes) {
  // Filled locally and moved to *out at the end, so a failed parse leaves *out as it was.
  InputValue v;
  v.type = type;
  switch (type) {
    case QN_RSRC_HANDLE_PTR: {
      qn_resource_handle h{};
      if (!parseHandle(trimmedText(text), &h, error)) return false;
      auto* copy = static_cast<qn_resource_handle*>(std::malloc(sizeof h));
      if (copy == nullptr) {
        *error = "no memory";
        return false;
      }
      *copy = h;
      v.block_.reset(copy);
      v.value.rh = copy;
      break;
    }
    case QN_RSRC_HANDLE_PTR_ARRAY: {
      std::vector<qn_resource_handle> handles;
      for (const std::string& e : elementsOf(text)) {
        qn_resource_handle h{};
        if (!parseHandle(e, &h, error)) return false;
        handles.push_back(h);
      }
      std::vector<qn_value_t> elements(handles.size());
      // The addresses are taken in a second pass because push_back may move the handles while the
      // vector still grows.
      for (std::size_t i = 0; i < handles.size(); ++i) elements[i].rh = &handles[i];
      qn_array_t* a = RMMakeArray(type, elements.data(), static_cast<std::uint32_t>(elements.size()));
      if (a == nullptr) {
        *error = "no memory";
        return false;
      }
      v.block_.reset(a);
      v.value.array = a;
      break;
    }
    case QN_BINARY_PTR: {
      std::vector<unsigned char> bytes;
      if (!parseBinary(text, &bytes, error)) return false;
      qn_binary_t* b = RMMakeBinary(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      if (b == nullptr) {
        *error = "no memory";
        return false;
      }
      v.block_.reset(b);
      v.value.bin = b;
      break;
    }
    default:
      if (!parseValue(type, text, &v.plain_, error, nodes)) return false;
      v.value = v.plain_.value;
      break;
  }
  *out = std::move(v);
  return true;
}

qn_data_type_t inputTypeByName(const std::string& typeName, const std::string& value) {
  if (typeName == "handle") return QN_RSRC_HANDLE_PTR;
  if (typeName == "binary") return QN_BINARY_PTR;
  if (typeName.size() > 2 && typeName.compare(typeName.size() - 2, 2, "[]") == 0) {
    const std::string element = typeName.substr(0, typeName.size() - 2);
    // These element types have no array form here. Others resolve through a recursive call, so
    // "handle[]" becomes the array type of "handle".
    if (element == "float32" || element == "float64" || element == "binary") return QN_UNKNOWN;
    const qn_data_type_t t = inputTypeByName(element, "");
    return t == QN_UNKNOWN ? QN_UNKNOWN : RMArrayTypeOf(t);
  }
  // An empty typeName arrives here too, with the value for inputElementType to guess from.
  return inputElementType(typeName, value);
}

}  // namespace moxa_cli
