// The engine's work items as the daemon hands them over from outside: a
// logic deck (kind 1) or a command buffer (kind 2) of any bytes is run by
// IXOinsExecuteWorkitem on an engine with one software agent; a refusal or
// an answer, never a crash. The engine is made again every 256 inputs so
// the model stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qxt_fit.h"
#include "seed_writer.h"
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

// Seeds from the encoder library's writer: a logic deck and a command
// buffer of every command, in both byte orders, as built (choice bit 0 off).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = qnfuzz::firstCorpusDir(*argc, *argv);
  const std::int32_t orders[] = {IXO_BYTE_ORDER_LITTLE, IXO_BYTE_ORDER_BIG};
  for (const std::int32_t order : orders) {
    const std::string suffix = order == IXO_BYTE_ORDER_BIG ? "-big" : "-little";
    qnfuzz::writeSeed(dir, "made-deck" + suffix,
                      qnfuzz::qxtBuilt(4, IXO_QXT_KIND_LOGIC_DECK, order, IXO_QXT_SEC_STAMP, {"fuzz-deck 1"},
                                       IXO_QXT_SEC_LEVEL, 3));
    qnfuzz::writeSeed(dir, "made-commands" + suffix,
                      qnfuzz::qxtBuilt(0, IXO_QXT_KIND_COMMAND_BUFFER, order, IXO_QXT_SEC_COMMAND,
                                       {"stamp", "resources *", "show r1", "evaluate", "nonsense"}));
  }
  return 0;
}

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
