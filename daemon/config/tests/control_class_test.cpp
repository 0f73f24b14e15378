// The start-up's reads of the control class's settings: version texts
// packed, values read from a registry tree of the test's own, unset values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "morvane/config/ControlClassSettings.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/qn_value.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

struct VersionCase {
  const char* text;
  std::uint32_t packed;
};

// gtest finds this by argument lookup, so a failing case shows its text and number instead of the
// struct's raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) {
  qn_test::printFields(os, "text", c.text, "packed", c.packed);
}

class VersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, Packs) {
  // Streaming a null char pointer is undefined, so the null case gets a printable text of its own.
  EXPECT_EQ(packVersionText(GetParam().text), GetParam().packed)
      << (GetParam().text ? GetParam().text : "(null)");
}

// "1.1" packs to 0x01010100 while "1.1.0" packs to 0x01010000, so the two-part text is not simply
// filled up with zeros. A fifth part is dropped. A part above 255, a text that starts with no
// digit, an empty text and null each make the whole result 0.
INSTANTIATE_TEST_SUITE_P(Texts, VersionText,
                         ::testing::Values(VersionCase{"1.1", 0x01010100}, VersionCase{"2.3.0.0", 0x02030000},
                                           VersionCase{"3.1.0.1", 0x03010001}, VersionCase{"4", 0x04000000},
                                           VersionCase{"2.3.4.5.6", 0x02030405},
                                           VersionCase{"1.1.0", 0x01010000}, VersionCase{"", 0},
                                           VersionCase{"x.1", 0}, VersionCase{"256.1", 0},
                                           VersionCase{"1.999", 0}, VersionCase{nullptr, 0}),
                         [](const ::testing::TestParamInfo<VersionCase>& i) {
                           // gtest wants unique case names of letters, digits and underscores, and
                           // these texts hold dots, so the name goes through caseName.
                           return qn_test::caseName("version", i.param.text);
                         });

class ControlClassTest : public ::testing::Test {
 protected:
  // Both globals outlive a test, so they are zeroed here; a value left by an earlier test could
  // otherwise pass for one that was read.
  void SetUp() override {
    char tmpl[] = "/tmp/control_class_XXXXXX";
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array
    // and not a literal.
    dir_ = mkdtemp(tmpl);
    tree_ = std::make_unique<moxa_rmf::RMTree>(dir_ + "/registry.db");
    gAVNInRegistry = 0;
    gOpFlagsInRegistry = 0;
  }
  void TearDown() override {
    // The tree goes before the directory that holds its file.
    tree_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // Writes both class attributes through a table of its own and closes it, so the read under test
  // opens the table afresh.
  void store(const char* version, std::uint32_t flags) {
    moxa_rmf::RMCachedTable* t = openControlClassTable(tree_.get());
    qn_structured_data* sd = RMMakeSdImm(2, QN_CHAR_PTR, version, QN_CHAR_PTR, "Tue Dec 15");
    ASSERT_NE(sd, nullptr);
    rm_attribute_value v[2] = {};
    v[0].rm_data_type = QN_SD_PTR;
    v[0].rm_value.sd = sd;
    v[1].rm_data_type = QN_UINT32;
    v[1].rm_value.u32 = flags;
    const char* const cols[] = {kAttrActiveVersion, kAttrOperationalFlags};
    t->setClassValues(cols, v, 2);
    // v holds only a pointer to sd, so sd is freed after the values have been set.
    std::free(sd);
    tree_->closeTable(t);
  }
  std::string dir_;
  std::unique_ptr<moxa_rmf::RMTree> tree_;
};

// A registry that holds nothing yet: no version, the flags' default.
TEST_F(ControlClassTest, FreshTableGivesNoVersionAndDefaultFlags) {
  readControlClassSettings(nullptr, tree_.get());
  EXPECT_EQ(gAVNInRegistry.load(), 0u);
  EXPECT_EQ(gOpFlagsInRegistry.load(), kDefOperationalFlags);
}

TEST_F(ControlClassTest, StoredValuesAreRead) {
  store("3.1.0.0", 0x1F9C);
  readControlClassSettings(nullptr, tree_.get());
  EXPECT_EQ(gAVNInRegistry.load(), 0x03010000u);
  EXPECT_EQ(gOpFlagsInRegistry.load(), 0x1F9Cu);
}

TEST_F(ControlClassTest, ShortFirstVersionIsOneOneOneZero) {
  store("1.1", 0x1F98);
  moxa_rmf::RMCachedTable* t = openControlClassTable(tree_.get());
  EXPECT_EQ(readActiveVersionClassAttr(t), 0x01010100u);
  tree_->closeTable(t);
}

TEST_F(ControlClassTest, WithoutRegistryNothingIsRead) {
  // 5 is neither the zero from SetUp nor a value from a registry, so a reset or a default written
  // without a tree would show.
  gOpFlagsInRegistry = 5;
  readControlClassSettings(nullptr, nullptr);
  EXPECT_EQ(gOpFlagsInRegistry.load(), 5u);
}

}  // namespace
