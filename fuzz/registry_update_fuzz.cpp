// The registry's update buffers as a node receives them from its peers:
// any bytes are parsed; a buffer that parses builds the same bytes again
// and is then applied (checked against the class definitions and the
// store, in a transaction rolled back) and aborted on a small store.
// The first input byte chooses whether the header's length and checksum
// are set to fit the rest, so the fuzzer reaches the items behind the
// checksum as well as the checks in front of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "reg_test_util.h"
#include "reg_update_format.h"

namespace {

using namespace moxa_rmf;
using namespace moxa_rmf::regdetail;
namespace tc = regtest::testclass;

const RMVerUpdObject kObjects[] = {{0xff, 2, &tc::kDef}};

// One store for the whole run, in a folder of its own.
struct Store {
  regtest::TempRoot root;
  std::unique_ptr<RMTree> tree;
  std::unique_ptr<regtest::QuietHost> host;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> upd;
  Store() {
    tree = std::make_unique<RMTree>(root.file("registry"));
    tree->mountTree();
    host = std::make_unique<regtest::QuietHost>(tree.get());
    upd = std::make_unique<moxa_rmf2v::RMVerUpd>(kObjects, 1, host.get(), "c", nullptr);
  }
};

Store& store() {
  static Store* s = new Store();  // kept to the end of the run
  return *s;
}

void putLe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool fit = (data[0] & 1) != 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (fit && bytes.size() >= kUpdHeaderLength) {
    putLe32(bytes, 0, kUpdMagic);
    putLe32(bytes, 12, static_cast<std::uint32_t>(bytes.size()));
    sealUpdBuffer(bytes);
  }
  UpdBuffer parsed;
  try {
    parsed = parseUpdBuffer(bytes.data(), bytes.size());
  } catch (const RMRegistryError&) {
    return 0;
  }
  const std::string again = buildUpdBuffer(parsed);
  try {
    (void)parseUpdBuffer(again.data(), again.size());
  } catch (const RMRegistryError&) {
    std::abort();  // a buffer built from a parsed one must parse
  }
  Store& s = store();
  try {
    s.upd->applyUpdates(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } catch (const RMRegistryError&) {
  }
  s.upd->abortUpdates();
  return 0;
}
