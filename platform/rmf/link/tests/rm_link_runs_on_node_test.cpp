// The node a manager's refusal names for moxad to send the command to: only
// an error of id TN_E_RUNS_ON_NODE whose last argument is an int above 0.
#include <gtest/gtest.h>

#include <cu_error.h>

#include "moxa_rmf/ResourceManagerLink.h"
#include "tarn/tn.h"

namespace {

// Each error is built by a plain function pointer, so it comes into being only when the loop
// reaches its row. The node is the expected answer, and 0 means that no node is named.
struct Case {
  const char* name;
  cu_error_t* (*make)();
  std::uint32_t node;
};

constexpr std::int32_t kRunsOnNode = static_cast<std::int32_t>(TN_E_RUNS_ON_NODE);

const Case kCases[] = {
    {"the node, last of its arguments",
     [] {
       return cu_pkg_error_1(kRunsOnNode, nullptr, nullptr, 0, 0, "%1$s runs on %2$s (%3$d)", "it", "n3", 3);
     },
     3},
    {"another error with the same arguments",
     [] {
       // The arguments equal those of the row above and only the id differs, so the 0 expected
       // here can come from nothing but the id.
       return cu_pkg_error_1(0x18001, nullptr, nullptr, 0, 0, "%1$s runs on %2$s (%3$d)", "it", "n3", 3);
     },
     0},
    {"no arguments", [] { return cu_pkg_error_1(kRunsOnNode, nullptr, nullptr, 0, 0, "somewhere else"); }, 0},
    {"a text last",
     [] { return cu_pkg_error_1(kRunsOnNode, nullptr, nullptr, 0, 0, "%1$d on %2$s", 3, "n3"); }, 0},
    {"node 0", [] { return cu_pkg_error_1(kRunsOnNode, nullptr, nullptr, 0, 0, "on %1$d", 0); }, 0},
    {"a negative number", [] { return cu_pkg_error_1(kRunsOnNode, nullptr, nullptr, 0, 0, "on %1$d", -2); },
     0},
};

TEST(RunsOnNode, OnlyTheRedirectErrorNamesANode) {
  // A null error is a valid argument and names no node.
  EXPECT_EQ(tarn::RMRunsOnNode(nullptr), 0u);
  for (const Case& c : kCases) {
    cu_error_t* e = c.make();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(tarn::RMRunsOnNode(e), c.node) << c.name;
    // The loop owns the error made for its row, so it is released once the comparison is done.
    cu_rel_error_1(e);
  }
}

}  // namespace
