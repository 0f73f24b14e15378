// The model's arena and the variable tables that live in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wexae_arena.h"
#include "wexae_test_util.h"

namespace wexae_test {
namespace {

TEST(Arena, RoomGivenBackServesTheNextRequestOfItsSizeAndNoOther) {
  wexae::Arena arena;
  void* a = arena.allocate(760);
  void* b = arena.allocate(40);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % wexae::Arena::kAlign, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % wexae::Arena::kAlign, 0u);
  arena.deallocate(a, 760);
  EXPECT_NE(arena.allocate(40), a);   // another size: fresh room
  EXPECT_EQ(arena.allocate(768), a);  // the same rounded size: the room given back
  arena.deallocate(b, 40);
  EXPECT_EQ(arena.allocate(33), b);
}

TEST(Arena, ManyBlocksHoldTheirContentsApartAndLargeRequestsUseTheHeap) {
  wexae::Arena arena;
  // Past the first block and through several of the large ones.
  std::vector<unsigned char*> rooms;
  for (int i = 0; i < 1200; ++i) {
    auto* p = static_cast<unsigned char*>(arena.allocate(4000));
    std::memset(p, i & 0xFF, 4000);
    rooms.push_back(p);
  }
  EXPECT_GE(arena.blocks(), 3u);
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(rooms[i][0], i & 0xFF) << i;
    ASSERT_EQ(rooms[i][3999], i & 0xFF) << i;
  }
  const std::size_t blocks = arena.blocks();
  void* large = arena.allocate(wexae::Arena::kLargest + 1);
  std::memset(large, 1, wexae::Arena::kLargest + 1);
  arena.deallocate(large, wexae::Arena::kLargest + 1);
  EXPECT_EQ(arena.blocks(), blocks);
  // Without an arena the heap serves.
  void* heap = wexae::Arena::allocate(nullptr, 24);
  wexae::Arena::deallocate(nullptr, heap, 24);
}

// A resource made in an arena goes back there when deleted (its room
// serves the next one), one made by a plain new goes back to the heap.
TEST(Arena, AResourceIsDeletedWhereItWasMade) {
  wexae::Arena arena;
  auto* first = new (&arena) IxoResource(nullptr, "a/resource/with/a/long/name");
  const void* room = first;
  delete first;
  std::unique_ptr<IxoResource> again(new (&arena) IxoResource(nullptr, "b"));
  EXPECT_EQ(static_cast<const void*>(again.get()), room);
  auto heap = std::make_unique<IxoResource>(nullptr, "c");
  EXPECT_EQ(heap->name, "c");
}

// A table grows past its first room and shrinks again: the variables keep
// their values in name order, and a text handed out stays where it was.
TEST_F(EngineTest, AVariableTableKeepsItsOrderAndItsTextsThroughGrowingAndErasing) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* r = make("app");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  // An own copy (longer than the pool takes), set first: every later
  // variable moves it.
  const std::string longText(100, 'x');
  IXOResourceSetVar(r, "m/long", 7, longText.c_str());
  const char* handedOut = IXOResourceGetVarStr(r, "m/long");
  for (int i = 99; i >= 0; --i) {
    const std::string name = "v/" + std::to_string(1000 + i);
    IXOResourceSetVar(r, name.c_str(), i, ("text " + std::to_string(i)).c_str());
  }
  EXPECT_EQ(IXOResourceGetVarStr(r, "m/long"), handedOut);
  EXPECT_EQ(longText, handedOut);
  for (int i = 0; i < 100; i += 2) {
    const std::string name = "v/" + std::to_string(1000 + i);
    ASSERT_TRUE(r->vars.erase(name)) << name;
  }
  std::vector<std::string> names;
  for (const auto& entry : r->vars) names.push_back(*entry.name);
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names.front(), "m/long");
  for (std::size_t k = 1; k < names.size(); ++k) {
    EXPECT_EQ(names[k], "v/" + std::to_string(1000 + 2 * k - 1));
    EXPECT_EQ(IXOResourceGetVarInt(r, names[k].c_str()), static_cast<Ixo_Int>(2 * k - 1));
    EXPECT_STREQ(IXOResourceGetVarStr(r, names[k].c_str()), ("text " + std::to_string(2 * k - 1)).c_str());
  }
  EXPECT_EQ(IXOResourceGetVarStr(r, "m/long"), handedOut);
}

// Names interned one below the other, each into the gap its predecessor
// left, use up the ranks between two neighbours and have them spread anew:
// a table holding them all still finds each one and walks them in order.
// A look-up first tries the place where the name last stood in a table of
// the same size; tables of one size that hold other names there, and a
// table whose names moved since, must still answer their own values.
TEST_F(EngineTest, TablesOfOneSizeFindTheirOwnValuesWhereverTheNameStands) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* x = make("x");
  IxoResource* y = make("y");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  // Four variables each; "m" is second in x and fourth in y.
  for (const char* n : {"a", "m", "p", "q"}) IXOResourceSetVarInt(x, n, 1);
  for (const char* n : {"b", "c", "d", "m"}) IXOResourceSetVarInt(y, n, 2);
  IXOResourceSetVarInt(x, "m", 10);
  IXOResourceSetVarInt(y, "m", 20);
  ASSERT_EQ(x->vars.size(), y->vars.size());
  struct Case {
    IxoResource* res;
    const char* name;
    Ixo_Int value;  // 0: absent
  };
  const Case cases[] = {{x, "m", 10}, {y, "m", 20}, {x, "m", 10}, {y, "d", 2}, {x, "d", 0},
                        {y, "a", 0},  {x, "a", 1},  {y, "m", 20}, {x, "q", 1}, {y, "q", 0}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const wexae::Variable* v = c.res->vars.find(c.name);
      if (c.value == 0) {
        EXPECT_EQ(v, nullptr) << c.res->name << " " << c.name;
      } else {
        ASSERT_NE(v, nullptr) << c.res->name << " " << c.name;
        EXPECT_EQ(v->number, c.value) << c.res->name << " " << c.name;
      }
    }
  }
  // A name put in front moves "m" within x; then x has one more entry and
  // y catches up, so tables of five hold "m" at different places again.
  IXOResourceSetVarInt(x, "0", 5);
  IXOResourceSetVarInt(y, "z", 5);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(IXOResourceGetVarInt(x, "m"), 10);
    EXPECT_EQ(IXOResourceGetVarInt(y, "m"), 20);
    EXPECT_EQ(IXOResourceGetVarInt(x, "0"), 5);
    EXPECT_EQ(IXOResourceGetVarInt(y, "z"), 5);
  }
  // Writing through the same names changes the right table's value.
  IXOResourceSetVarInt(y, "m", 21);
  IXOResourceSetVarInt(x, "m", 11);
  EXPECT_EQ(IXOResourceGetVarInt(x, "m"), 11);
  EXPECT_EQ(IXOResourceGetVarInt(y, "m"), 21);
  EXPECT_EQ(x->vars.size(), 5u);
  EXPECT_EQ(y->vars.size(), 5u);
}

TEST_F(EngineTest, AVariableTableFindsItsNamesAfterTheRanksAreSpreadAnew) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* r = make("app");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  IXOResourceSetVarInt(r, "a", -1);
  IXOResourceSetVarInt(r, "b", -2);
  for (int i = 199; i >= 100; --i) {
    const std::string name = "a" + std::to_string(i);
    IXOResourceSetVarInt(r, name.c_str(), i);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : r->vars) names.push_back(*name);
  ASSERT_EQ(names.size(), 102u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(IXOResourceGetVarInt(r, "a"), -1);
  EXPECT_EQ(IXOResourceGetVarInt(r, "b"), -2);
  for (int i = 100; i < 200; ++i) {
    const std::string name = "a" + std::to_string(i);
    ASSERT_EQ(IXOResourceGetVarInt(r, name.c_str()), i) << name;
  }
}

}  // namespace
}  // namespace wexae_test
