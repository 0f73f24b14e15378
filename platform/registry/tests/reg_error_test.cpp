/*
 * Pins the registry's error numbers, their texts and the way an RMRegistryError builds its
 * message, so that a change to any of them shows up as a failing test.
 */
#include <gtest/gtest.h>

#include <string>

#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"

namespace moxa_rmf {
namespace {

// Golden table: callers and documents rely on these numbers and texts.
TEST(RegistryErrorTable, NumbersAndTextsArePinned) {
  // The numbers are written out instead of using the RM_REG names, so renumbering the enum cannot
  // pass unnoticed.
  EXPECT_STREQ(RMRegistryErrorText(1), "registry storage failed");
  EXPECT_STREQ(RMRegistryErrorText(2), "bad registry argument");
  EXPECT_STREQ(RMRegistryErrorText(3), "registry entry not found");
  EXPECT_STREQ(RMRegistryErrorText(4), "registry entry already exists");
  EXPECT_STREQ(RMRegistryErrorText(5), "selection string refused");
  EXPECT_STREQ(RMRegistryErrorText(6), "registry data failed its checks");
  EXPECT_STREQ(RMRegistryErrorText(7), "registry call out of order");
  EXPECT_STREQ(RMRegistryErrorText(8), "stored table does not fit its attribute rows");
  // 0 and 9 lie just outside the known range of 1 to 8 and get the fallback text; a new code 9
  // would have to move this check.
  EXPECT_STREQ(RMRegistryErrorText(0), "unknown registry error");
  EXPECT_STREQ(RMRegistryErrorText(9), "unknown registry error");
}

TEST(RegistryErrorTable, WhatJoinsTextAndDetail) {
  RMRegistryError e(RM_REG_NOT_FOUND, "no row with handle 0x1");
  EXPECT_EQ(e.errc(), RM_REG_NOT_FOUND);
  // The message is the code's text, a colon and a space, then the detail.
  EXPECT_EQ(std::string(e.what()), "registry entry not found: no row with handle 0x1");
  EXPECT_EQ(e.detail(), "no row with handle 0x1");
}

}  // namespace
}  // namespace moxa_rmf
