// --json output of moxa, built as JSON values and written by the library.
//
// Keys come out in the order the command puts them (scripts may rely on
// nothing but the keys; people reading the output on the order).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace moxa_cli {

using Json = nlohmann::ordered_json;

// A JSON string of `text` made valid UTF-8 (validUtf8 of TextOut.h).
Json jsonText(std::string_view text);
// `value` as compact JSON text; DEL, which JSON lets pass, as "\u007f".
std::string jsonDump(const Json& value);
// jsonDump and a line break: one --json answer.
std::string jsonLine(const Json& value);

}  // namespace moxa_cli
