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
#include "seed_writer.h"

namespace {

using namespace moxa_rmf;
using namespace moxa_rmf::regdetail;
namespace tc = regtest::testclass;

const RMVerUpdObject kObjects[] = {{0xff, 2, &tc::kDef}};

// One store for the whole run, in a folder of its own.
struct FuzzStore {
  regtest::TempRoot root;
  std::unique_ptr<RMTree> tree;
  std::unique_ptr<regtest::QuietHost> host;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> upd;
  FuzzStore() {
    tree = std::make_unique<RMTree>(root.file("registry"));
    tree->mountTree();
    host = std::make_unique<regtest::QuietHost>(tree.get());
    upd = std::make_unique<moxa_rmf2v::RMVerUpd>(kObjects, 1, host.get(), "c", nullptr);
  }
};

FuzzStore& store() {
  static FuzzStore* s = new FuzzStore();  // kept to the end of the run
  return *s;
}

void putLe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Real buffers from a twin store: two added resources, then a whole
// configuration; each as is (choice byte 0).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = qnfuzz::firstCorpusDir(*argc, *argv);
  if (dir.empty()) return 0;
  regtest::TempRoot root;
  RMTree tree(root.file("twin"));
  tree.mountTree();
  regtest::QuietHost host(&tree);
  moxa_rmf2v::RMVerUpd upd(kObjects, 1, &host, "c", nullptr);
  for (std::uint32_t n = 1; n <= 2; ++n) {
    const qn_resource_handle h = regtest::makeHandle(n);
    regtest::Val name = regtest::Val::text(("r" + std::to_string(n)).c_str());
    rm_attribute_value a = name.attr(tc::kName);
    upd.addResource(2, &h, &a, 1);
  }
  const void* b = nullptr;
  std::uint32_t n = 0;
  upd.getUpdates(&b, &n);
  std::vector<unsigned char> seed(1, 0);
  seed.insert(seed.end(), static_cast<const unsigned char*>(b), static_cast<const unsigned char*>(b) + n);
  qnfuzz::writeSeed(dir, "made-changes", seed);
  upd.applyUpdates(b, n);
  upd.commitUpdates();
  void* whole = nullptr;
  upd.bldChanges(&whole, &n);
  seed.assign(1, 0);
  seed.insert(seed.end(), static_cast<unsigned char*>(whole), static_cast<unsigned char*>(whole) + n);
  std::free(whole);
  qnfuzz::writeSeed(dir, "made-whole", seed);
  tree.unmountTree();
  return 0;
}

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
  FuzzStore& s = store();
  try {
    s.upd->applyUpdates(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } catch (const RMRegistryError&) {
  }
  s.upd->abortUpdates();
  return 0;
}
