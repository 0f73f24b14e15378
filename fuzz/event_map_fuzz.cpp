// The event text of the application class's action "SendOQAevent", as a
// client gives it: any bytes (a text ends at its first NUL) go through the
// field split and the map. The first field is always the event's class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tessaly/EventMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto fields = tessaly::eventmap::splitFields(text.c_str());
  const tessaly::eventmap map(text.c_str());
  if (map.size() > fields.size()) std::abort();
  if (!fields.empty()) {
    auto it = map.find("event");
    if (it == map.end() || it->second != fields[0]) std::abort();
  } else if (!map.empty()) {
    std::abort();
  }
  for (const auto& f : fields)
    if (f.find(';') != std::string::npos && text.find('"') == std::string::npos) std::abort();
  std::ostringstream out;
  out << map;
  return 0;
}
