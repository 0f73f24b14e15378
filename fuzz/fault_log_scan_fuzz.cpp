// The fault lab's scan of the daemons' logs: any text is scanned without a
// fault, and every line it reports is a line of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "qn_fault/CrashScan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::set<long> killed = {1, 10, 12345};
  for (const std::string& line : qn_fault::unexpectedEnds(text, killed))
    if (text.find(line) == std::string_view::npos) std::abort();
  for (const std::string& line : qn_fault::sanitizerReports(text))
    if (text.find(line) == std::string_view::npos) std::abort();
  return 0;
}
