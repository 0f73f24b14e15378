/*
 * Runs the plain C check without QN_ROOT and expects 1.
 */
#include <gtest/gtest.h>

#include <cstdlib>

extern "C" int cu_c_api_check(void);

TEST(CApiTest, UsableFromC) {
  unsetenv("QN_ROOT");
  EXPECT_EQ(cu_c_api_check(), 1);
}
