// The critical-resource report a resource manager writes and moxad reads:
// any text is parsed; a text that parses gives back the same report from
// its own file text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "moxa_rmf/RMCriticalReport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  moxa_rmf2v::RMCriticalFile f;
  std::string error;
  if (!moxa_rmf2v::RMParseCriticalFile(text, &f, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  moxa_rmf2v::RMCriticalFile again;
  if (!moxa_rmf2v::RMParseCriticalFile(moxa_rmf2v::RMFormatCriticalFile(f), &again, &error)) std::abort();
  if (again.pid != f.pid || again.startTime != f.startTime || !(again.entries == f.entries)) std::abort();
  return 0;
}
