// Selection strings as clients send them (through a moxad, from any user
// allowed to list a class): compiled against a resource table with a
// column of every kind and run on a small stored table, so the parser, the
// bound literals and the query SQLite runs are all reached. A selection is
// refused with RMRegistryError or picks some of the rows; nothing else may
// happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "reg_test_util.h"
#include "seed_writer.h"

namespace {

using namespace moxa_rmf;
namespace tc = regtest::testclass;

constexpr std::uint32_t kRows = 4;

// One table for the whole run, in a folder of its own.
struct FuzzTable {
  regtest::TempRoot root;
  std::unique_ptr<RMTree> tree;
  RMCachedTable* table = nullptr;
  FuzzTable() {
    tree = std::make_unique<RMTree>(root.file("selection.db"));
    tree->mountTree();
    table = RMCreateResourceTable(tree.get(), "/Quor/TestThing/Resources", tc::kResRows, tc::kResCount,
                                  "ResourceHandle", nullptr, 1);
    tree->unmountTree();
    const char* names[kRows] = {"alpha", "x' OR 1=1 --", "100%", "\xc3\xa9t\xc3\xa9"};
    for (std::uint32_t n = 1; n <= kRows; ++n) {
      std::vector<regtest::Val> keep;
      keep.reserve(6);
      std::vector<rm_attribute_value> a;
      auto give = [&](regtest::Val v, std::uint32_t id) {
        keep.push_back(v);
        a.push_back(keep.back().attr(id));
      };
      give(regtest::Val::handle(regtest::makeHandle(n)), tc::kHandle);
      give(regtest::Val::text(names[n - 1]), tc::kName);
      give(regtest::Val::u32(n % 3), tc::kResourceType);
      give(regtest::Val::u64(0xffffffffffffff00ull + n), tc::kBig);
      give(regtest::Val::f64(n * -1.5), tc::kRatio);
      if (n % 2) give(regtest::Val::handle(regtest::makeHandle(n, 9)), tc::kAllowedNode);
      table->addRow(a.data(), static_cast<std::uint32_t>(a.size()));
    }
  }
};

FuzzTable& fixture() {
  static FuzzTable* t = new FuzzTable();  // kept to the end of the run
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = qnfuzz::firstCorpusDir(*argc, *argv);
  if (dir.empty()) return 0;
  const char* seeds[] = {
      "Name == \"alpha\"",
      "ResourceType >= 1 && !(Name like 'x%') || Big != 0x10",
      "Ratio < -1.5e0 && Name not like \"_t%\"",
      "AllowedNode == \"0x4000 0x0000 0x00000000 0x00000001 0x00000009 0x00000001\"",
      "((Priority = 7) && Description <> 'none') || Count > +3",
  };
  int i = 0;
  for (const char* s : seeds) {
    const std::string text(s);
    qnfuzz::writeSeed(dir, "made-" + std::to_string(i++),
                      std::vector<unsigned char>(text.begin(), text.end()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A selection travels as a C string: it ends at its first zero byte.
  std::string selection(reinterpret_cast<const char*>(data), size);
  selection.resize(selection.find('\0') == std::string::npos ? size : selection.find('\0'));
  FuzzTable& t = fixture();
  const char* cols[] = {"ResourceHandle", "Name"};
  RMCachedTable* q = nullptr;
  try {
    q = t.table->createQueryTable(cols, 2, selection.c_str());
  } catch (const RMRegistryError&) {
    return 0;
  }
  try {
    RMRowSet* rows = q->selectAll();
    if (rows->getRowCount() > kRows) std::abort();
    q->freeRowSet(rows);
  } catch (const RMRegistryError&) {
  }
  t.tree->closeTable(q);
  return 0;
}
