// The admitted-nodes file moxad hands the group-services clients: any text
// is parsed; a refused one leaves the set as it was and says why, and a
// read set is ascending without repeats or zero, and written back it reads
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "moxa_gscl/GSAdmittedNodes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint32_t> ids{7};
  std::string why;
  if (!moxa_gscl::parseAdmittedNodes(text, &ids, &why)) {
    if (why.empty() || ids != std::vector<std::uint32_t>{7}) std::abort();
    return 0;
  }
  if (ids.size() > moxa_gscl::kGSAdmittedNodesMax) std::abort();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == 0 || (i > 0 && ids[i] <= ids[i - 1])) std::abort();
  if (moxa_gscl::formatAdmittedNodes(ids) != text) std::abort();
  return 0;
}
