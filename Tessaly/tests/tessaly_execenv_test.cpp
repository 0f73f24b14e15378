// The command environment list: order, change in place, removal and its
// limit of 20 variables.
#include <gtest/gtest.h>

#include <string>

#include "tessaly/ExecEnv.h"

namespace {

using tessaly::ExecEnv;

std::string names(const ExecEnv& env) {
  std::string out;
  for (const auto& e : env.entries()) out += e.first + "=" + e.second + ";";
  return out;
}

TEST(ExecEnv, KeepsOrderChangesInPlaceAndRemoves) {
  ExecEnv env;
  env.add("AX_RESET", "0");
  env.add("AX_NODENAME", "alpha");
  env.add("AX_INSTANCE_NAME", "web");
  env.add("AX_NODENAME", "beta");
  EXPECT_EQ(names(env), "AX_RESET=0;AX_NODENAME=beta;AX_INSTANCE_NAME=web;");
  env.add("AX_NODENAME", "");
  EXPECT_EQ(names(env), "AX_RESET=0;AX_INSTANCE_NAME=web;");
  env.add("AX_MISSING", nullptr);
  env.add("", "x");
  env.add(nullptr, "x");
  EXPECT_EQ(names(env), "AX_RESET=0;AX_INSTANCE_NAME=web;");
  // A name that only begins like another is its own variable.
  env.add("AX_RESET_MORE", "1");
  EXPECT_EQ(*env.get("AX_RESET"), "0");
  EXPECT_EQ(*env.get("AX_RESET_MORE"), "1");
}

TEST(ExecEnv, HoldsAtMostTwentyVariables) {
  ExecEnv env;
  for (int i = 0; i < 25; ++i) env.add(("V" + std::to_string(i)).c_str(), "x");
  ASSERT_EQ(env.entries().size(), ExecEnv::kMaxEntries);
  EXPECT_EQ(env.entries().back().first, "V19");
  EXPECT_EQ(env.get("V20"), nullptr);
  // A set one still changes, and a removal makes room for a new one.
  env.add("V3", "changed");
  EXPECT_EQ(*env.get("V3"), "changed");
  env.add("V0", nullptr);
  env.add("V21", "y");
  EXPECT_EQ(env.entries().back().first, "V21");
  EXPECT_EQ(env.entries().size(), ExecEnv::kMaxEntries);
}

}  // namespace
