// The engine's simulation snapshot as it is read back from a file: any
// bytes are described and loaded into a model aside. A snapshot that loads
// is written again and that loads too. The input's first byte chooses
// whether the head (magic, version, length, checksum) is made to fit the
// rest, so the fuzzer reaches the payload behind the checksum, and in which
// version (the older one is still read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "seed_writer.h"
#include "wexae.h"
#include "wexae_internal.h"
#include "wexae_model.h"

namespace {

constexpr std::uint32_t kSnapshotMagic = 0x4E535857;  // "WXSN" in the file
constexpr std::uint32_t kSnapshotVersion = 2;
constexpr std::uint32_t kOldSnapshotVersion = 1;

void put(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

Ixo_WEXAE* engine() {
  static Ixo_WEXAE* e = [] {
    Ixo_WEXAE* x = new_Ixo_WEXAE();
    if (IXOdefineSoftwareAgent(x, "Fuzz.Agent") != 0) std::abort();
    return x;
  }();
  return e;
}

}  // namespace

// A real snapshot of a small model (resources and a group), as is (choice
// byte 0), one taken inside a replace that keeps the rest, and one inside a
// replace that kept a resource by name; the last also in the older form.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = qnfuzz::firstCorpusDir(*argc, *argv);
  if (dir.empty()) return 0;
  Ixo_WEXAE* e = new_Ixo_WEXAE();
  if (IXOdefineSoftwareAgent(e, "Fuzz.Agent") != 0) std::abort();
  AgentQueue* q = IXOgetAgentQueue(e);
  IXOinsSetClusterName(e, "Alpha");
  IXOinsCreateResource(e, "r1");
  IXOinsCreateResource(e, "r2");
  IXOinsCreateGroup(e, "ResourceGroup", "g1");
  const std::vector<std::uint8_t> image = wexae::serialize(*e->model, wexae::ordersOf(*e));
  std::vector<unsigned char> seed(1, 0);
  seed.insert(seed.end(), image.begin(), image.end());
  qnfuzz::writeSeed(dir, "made-snapshot", seed);
  // Inside a replace that keeps what it does not make (its own mode).
  IXOinsUpdateConfiguration(e, "Fuzz", IXO_CONFIG_REPLACE);
  IXOinsCreateResource(e, "r3");
  IXOinsKeepRest(e);
  const std::vector<std::uint8_t> inside = wexae::serialize(*e->model, wexae::ordersOf(*e));
  std::vector<unsigned char> openSeed(1, 0);
  openSeed.insert(openSeed.end(), inside.begin(), inside.end());
  qnfuzz::writeSeed(dir, "made-snapshot-open-replace", openSeed);
  IXOinsCompleteConfiguration(e);
  // Inside a replace that keeps one resource by name.
  IXOinsUpdateConfiguration(e, "Fuzz", IXO_CONFIG_REPLACE);
  IXOinsCreateResource(e, "r4");
  IXOinsKeepResource(e, "r3");
  const std::vector<std::uint8_t> kept = wexae::serialize(*e->model, wexae::ordersOf(*e));
  std::vector<unsigned char> keptSeed(1, 0);
  keptSeed.insert(keptSeed.end(), kept.begin(), kept.end());
  qnfuzz::writeSeed(dir, "made-snapshot-kept-by-name", keptSeed);
  const std::vector<std::uint8_t> old = wexae::serialize(*e->model, wexae::ordersOf(*e), 1);
  std::vector<unsigned char> oldSeed(1, 0);
  oldSeed.insert(oldSeed.end(), old.begin(), old.end());
  qnfuzz::writeSeed(dir, "made-snapshot-version-1", oldSeed);
  IXOinsCompleteConfiguration(e);
  delete_Ixo_WEXAE(e);
  delete_AgentQueue(q);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes;
  if ((data[0] & 1) != 0) {
    put(bytes, kSnapshotMagic, 4);
    put(bytes, (data[0] & 2) != 0 ? kOldSnapshotVersion : kSnapshotVersion, 4);
    put(bytes, size - 1, 8);
    put(bytes, fnv1a(data + 1, size - 1), 8);
    put(bytes, 0, 8);
  }
  bytes.insert(bytes.end(), data + 1, data + size);
  std::string texts[4];
  Ixo_Int resources = 0;
  (void)wexae::describe(bytes, texts, resources);
  std::unique_ptr<wexae::Model> model;
  wexae::LoadedOrders orders;
  if (!wexae::deserialize(bytes, engine(), model, orders)) return 0;
  const std::vector<std::uint8_t> again = wexae::serialize(*model, wexae::ordersOf(orders));
  std::unique_ptr<wexae::Model> model2;
  wexae::LoadedOrders orders2;
  if (!wexae::deserialize(again, engine(), model2, orders2)) std::abort();
  return 0;
}
