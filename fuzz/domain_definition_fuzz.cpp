// The domain definition file: any text is parsed; a text that parses is a
// valid definition, and its own file text parses to the same definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "moxa_rmf2v/DomainDefinition.h"

namespace {

using namespace moxa_rmf2v;

// Two parsed definitions are compared field by field, and the whole run leads up to this: the
// entry point parses the input, checks the result, formats it, parses that text and compares both
// here. Nodes are matched by position, so their order must survive too. A field missing from this
// comparison could be lost in formatting unnoticed.
bool same(const DomainDefinition& a, const DomainDefinition& b) {
  if (a.clusterName != b.clusterName || a.localNodeNumber != b.localNodeNumber ||
      a.nodes.size() != b.nodes.size())
    return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const DomainNode& x = a.nodes[i];
    const DomainNode& y = b.nodes[i];
    if (x.number != y.number || x.id != y.id || x.name != y.name || x.address != y.address ||
        x.peerPort != y.peerPort)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DomainReadResult r = parseDomainDefinition(text);
  // The text is already in memory, so NotFound is a wrong answer for every input, even an empty
  // one.
  if (r.status == DomainReadStatus::NotFound) std::abort();
  if (r.status != DomainReadStatus::Ok) {
    if (r.error.empty()) std::abort();
    return 0;
  }
  if (!validateDomainDefinition(r.domain).empty()) std::abort();
  if (r.domain.localNode() == nullptr) std::abort();
  const DomainReadResult again = parseDomainDefinition(formatDomainDefinition(r.domain));
  if (again.status != DomainReadStatus::Ok || !same(r.domain, again.domain)) std::abort();
  return 0;
}
