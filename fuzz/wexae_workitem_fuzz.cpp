// The engine's work items as the daemon hands them over from outside: a
// logic deck (kind 1) or a command buffer (kind 2) of any bytes is run by
// IXOinsExecuteWorkitem on an engine with one software agent; a refusal or
// an answer, never a crash. The engine is made again every 256 inputs so
// the model stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qxt_fit.h"
#include "wexae.h"

namespace {

Ixo_WEXAE* engine = nullptr;
AgentQueue* queue = nullptr;
unsigned runs = 0;

void fresh() {
  if (engine != nullptr) {
    delete_Ixo_WEXAE(engine);
    delete_AgentQueue(queue);
  }
  engine = new_Ixo_WEXAE();
  if (IXOdefineSoftwareAgent(engine, "Fuzz.Agent") != 0) std::abort();
  queue = IXOgetAgentQueue(engine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (engine == nullptr || ++runs % 256 == 0) fresh();
  const std::uint32_t kind = (data[0] & 4) != 0 ? IXO_QXT_KIND_LOGIC_DECK : IXO_QXT_KIND_COMMAND_BUFFER;
  const std::vector<std::uint8_t> b = qnfuzz::qxtFit(data, size, kind);
  char* output = nullptr;
  unsigned outputLength = 0;
  (void)IXOinsExecuteWorkitem(engine, b.data(), static_cast<long>(b.size()), &output, &outputLength);
  std::free(output);
  return 0;
}
