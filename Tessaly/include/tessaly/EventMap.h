// eventmap: the keys and values of an event text, as the application class
// receives it through its action "SendOQAevent". The text is fields
// separated by semicolons (a semicolon inside double quotes does not
// separate); the first field names the event's class (key "event"), the
// fields between the first and the last are slots "key=value" (a field
// without "=" is its own key and value; a key seen before keeps its first
// value), and the last field closes the text and is never entered. Empty
// fields are dropped; a double quote is dropped and the character after it
// is taken as it is (so two double quotes give one). No blanks are trimmed.
//
// A text that yields no field at all gives an empty map.
// Thread safety: filled once by the constructor, then read only.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tessaly {

class eventmap : public std::map<std::string, std::string> {
 public:
  explicit eventmap(const char* text);

  // The fields of a text, after dropping the empty ones and the quotes.
  static std::vector<std::string> splitFields(const char* text);
};

// Every entry in ascending key order as key "=" value and a line end.
std::ostream& operator<<(std::ostream& out, eventmap map);

}  // namespace tessaly
