// Which node serves a command about a resource, from its handle: a fixed
// resource's node always, a floating resource's defining node only while
// it can be asked, then a live one.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "HandleRoute.h"

namespace {

qn_resource_handle handleOf(std::uint64_t node, bool fixed) {
  qn_resource_handle h{};
  cu_mk_resource_handle_1(0xa403, node, fixed ? 1 : 0, 7, 9, &h);
  return h;
}

TEST(HandleRoute, AFloatingResourceOfANodeThatIsGoneIsServedByALiveOneAFixedOneStillGoesThere) {
  const std::vector<tarn::TarnNode> nodes = {{1, 0x11, "n1"}, {2, 0x22, "n2"}, {3, 0x33, "n3"}};
  // Seen from node 2.
  const std::vector<std::uint32_t> others = {1, 3};
  struct Case {
    std::uint64_t node;
    bool fixed;
    bool servedHere;
    std::set<std::uint32_t> online;
    std::uint32_t served;
  };
  const Case cases[] = {
      {0x11, false, true, {1, 2, 3}, 1},  // the defining node is there: it serves
      {0x11, false, true, {2, 3}, 2},     // gone, its class is served here: here
      {0x11, false, false, {2, 3}, 3},    // gone, not served here: a live node
      {0x11, false, false, {2}, 1},       // none answers: the defining node (unreachable)
      {0x11, true, true, {1, 2, 3}, 1},   // a fixed resource lives on its node ...
      {0x11, true, true, {2, 3}, 1},      // ... and only there, gone or not
      {0x22, false, false, {2}, 2},       // this node's own
      {0x33, false, true, {1, 2, 3}, 3},  //
      {0x44, false, true, {1, 2, 3}, 0},  // no node of the domain: here
      {0x44, true, true, {1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    const std::uint32_t served =
        tarn::nodeServingHandle(handleOf(c.node, c.fixed), nodes, 2, c.servedHere, others,
                                [&](std::uint32_t n) { return n == 2 || c.online.count(n) != 0; });
    EXPECT_EQ(served, c.served) << "node id " << c.node << (c.fixed ? " fixed" : " floating")
                                << (c.servedHere ? " served here" : "");
  }
}

// Only a floating resource that another node, now gone, defined has no
// node known to answer for it.
TEST(HandleRoute, AFloatingResourceOfAnotherNodeThatIsGoneHasNoKnownNode) {
  const std::vector<tarn::TarnNode> nodes = {{1, 0x11, "n1"}, {2, 0x22, "n2"}};
  auto gone = [&](std::uint64_t node, bool fixed, bool online) {
    return tarn::floatingOfAGoneNode(handleOf(node, fixed), nodes, 2, [&](std::uint32_t) { return online; });
  };
  EXPECT_TRUE(gone(0x11, false, false));
  EXPECT_FALSE(gone(0x11, false, true));   // it is there
  EXPECT_FALSE(gone(0x11, true, false));   // a fixed one stays its node's
  EXPECT_FALSE(gone(0x22, false, false));  // this node's own
  EXPECT_FALSE(gone(0x44, false, false));  // no node of the domain
}

}  // namespace
