// Class information: properties, class attributes and attribute names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morvane/classes/ClassDirectory.h"
#include "morvane/classes/ClassInfo.h"

namespace {

// Stands in for the daemon's class directory: name lookups made while a ClassInfo takes in an
// array value are answered from this map. The map owns the records, so a returned pointer is good
// only until add replaces that name or the directory goes. Every record is made with properties 0,
// since the tests need just its id.
class MapDirectory : public ClassDirectory {
 public:
  ClassInfo* findClassByName(const char* name) override {
    // A null name must be turned away here, because the map lookup would build a std::string from
    // it, which is undefined.
    if (name == nullptr) return nullptr;
    auto it = classes.find(name);
    return it != classes.end() ? it->second.get() : nullptr;
  }
  void add(std::uint16_t id, const char* name) { classes[name] = std::make_unique<ClassInfo>(id, 0, name); }
  std::map<std::string, std::unique_ptr<ClassInfo>> classes;
};

// Array values built element by element, freed with the fixture.
struct Values {
  // Frees the arrays and structures but not the texts, which the elements merely point to. A value
  // from names or pairs must therefore not outlive the fixture, and a test must not free it.
  ~Values() {
    for (void* p : blocks) std::free(p);
  }
  qn_value_t names(std::vector<const char*> list) {
    auto* a = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + list.size() * sizeof(qn_value_t)));
    blocks.push_back(a);
    a->element_count = static_cast<std::uint32_t>(list.size());
    // Stores the pointer without copying the text, so callers pass string literals.
    for (std::size_t i = 0; i < list.size(); ++i) a->elements[i].str = const_cast<char*>(list[i]);
    qn_value_t v;
    v.array = a;
    return v;
  }
  qn_value_t pairs(std::vector<std::pair<const char*, std::uint32_t>> list) {
    auto* a = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + list.size() * sizeof(qn_value_t)));
    blocks.push_back(a);
    a->element_count = static_cast<std::uint32_t>(list.size());
    // Each element is a separately allocated structure of two fields, the class name first and the
    // number second. The number is a relationship for setSupportCls and a count for setShareCnt.
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto* sd = static_cast<qn_structured_data*>(
          std::malloc(sizeof(qn_structured_data) + 2 * sizeof(qn_sd_element_t)));
      blocks.push_back(sd);
      sd->element_count = 2;
      sd->elements[0].data_type = QN_CHAR_PTR;
      sd->elements[0].value.str = const_cast<char*>(list[i].first);
      sd->elements[1].data_type = QN_UINT32;
      sd->elements[1].value.u32 = list[i].second;
      a->elements[i].sd = sd;
    }
    qn_value_t v;
    v.array = a;
    return v;
  }
  std::vector<void*> blocks;
};

class ClassInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.add(11, "Quor.A");
    dir.add(12, "Quor.B");
    // The directory is shared by all records, so it is installed before a test body runs and
    // removed in TearDown, while dir still exists.
    setClassDirectory(&dir);
  }
  void TearDown() override { setClassDirectory(nullptr); }
  MapDirectory dir;
  Values values;
};

// When several management bits are set, one wins and is returned alone: 0x8000 beats 0x2000, and
// 0x2000 beats 0x4000. The record without properties shows the starting values that hold until
// class attributes arrive.
TEST_F(ClassInfoTest, PropertiesGiveControlMoveAndManagementType) {
  ClassInfo all(1, 4 | 0x200 | 0x2000 | 0x8000, "Quor.X");
  EXPECT_TRUE(all.isControllable());
  EXPECT_TRUE(all.getOpState());
  EXPECT_TRUE(all.getHasMoveState());
  EXPECT_EQ(all.getMgmtType(), 0x8000u);

  ClassInfo none(2, 0, "Quor.Y");
  EXPECT_FALSE(none.isControllable());
  EXPECT_FALSE(none.getOpState());
  EXPECT_FALSE(none.getHasMoveState());
  EXPECT_EQ(none.getMgmtType(), 0u);
  EXPECT_EQ(none.getType(), kClsTypeUnknown);
  EXPECT_EQ(none.getOnlineTO(), 10u);
  EXPECT_EQ(none.getPendingTO(), 10u);
  EXPECT_EQ(none.getRetries(), 5);

  EXPECT_EQ(ClassInfo(3, 0x2000 | 0x4000, "Quor.Z").getMgmtType(), 0x2000u);
  EXPECT_EQ(ClassInfo(3, 0x4000, "Quor.Z").getMgmtType(), 0x4000u);
}

TEST_F(ClassInfoTest, ApplicationAndStorageClassesByPrefix) {
  EXPECT_TRUE(ClassInfo(1, 0, "Quor.ApplicationX").isApplication());
  // One character short of the prefix, so it does not match, while the longer name above does.
  EXPECT_FALSE(ClassInfo(1, 0, "Quor.Applicatio").isApplication());
  ClassInfo vg(1, 0, "Quor.VolumeGroupX");
  EXPECT_TRUE(ClassInfo::isStorageResource(&vg));
  ClassInfo lv(1, 0, "Quor.LogicalVolume");
  EXPECT_TRUE(ClassInfo::isStorageResource(&lv));
  EXPECT_FALSE(ClassInfo::isStorageResource(nullptr));
}

TEST_F(ClassInfoTest, OutOfRangeTypeLeavesTheType) {
  ClassInfo c(1, 0, "Quor.X");
  // Setting 2, the highest accepted type, first tells a kept type apart from one reset to
  // kClsTypeUnknown.
  c.setType(2);
  c.setType(3);
  EXPECT_EQ(c.getType(), 2u);
}

// The second array replaces the first instead of adding to it, and needs a table of three entries
// where one was enough. An unknown class keeps its place as 0, so the positions still match the
// input: 12, 0, 11.
TEST_F(ClassInfoTest, StartSequenceGrowsWithALongerArrayAndStoresZeroForUnknownClasses) {
  ClassInfo c(1, 0, "Quor.X");
  qn_value_t first = values.names({"Quor.A"});
  c.setStartSeq(&first);
  qn_value_t longer = values.names({"Quor.B", "Quor.Unknown", "Quor.A"});
  c.setStartSeq(&longer);
  std::uint32_t n = 0;
  std::uint16_t* ids = nullptr;
  c.getStartSeq(n, ids);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(ids[0], 12);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[2], 11);
  // The ids are a copy made for the caller, unlike the table from getSupportCls, which must not be
  // deleted.
  delete[] ids;
}

// The entry of an unknown class stays in the table but loses its relationship as well: COLLOCATE
// was given and NONE is read back. The count therefore remains 2.
TEST_F(ClassInfoTest, SupportingClassWithoutInformationIsZeroNone) {
  ClassInfo c(1, 0, "Quor.X");
  qn_value_t v = values.pairs({{"Quor.A", DEPENDSON}, {"Quor.Nope", COLLOCATE}});
  c.setSupportCls(&v);
  ASSERT_EQ(c.getSupportCnt(), 2u);
  EXPECT_EQ(c.getSupportCls()[0].id, 11u);
  EXPECT_EQ(c.getSupportCls()[0].rel, DEPENDSON);
  EXPECT_EQ(c.getSupportCls()[1].id, 0u);
  EXPECT_EQ(c.getSupportCls()[1].rel, NONE);
}

// Unlike the start sequence, unknown classes leave no gap: three pairs in, two entries out, with
// Quor.B moved up to index 1. The count of Quor.A is 3 and not 4, so a later array replaces
// earlier counts and does not add to them.
TEST_F(ClassInfoTest, ShareCountsDropClassesWithoutInformationAndGrow) {
  ClassInfo c(1, 0, "Quor.X");
  qn_value_t small = values.pairs({{"Quor.A", 1}});
  c.setShareCnt(&small);
  qn_value_t v = values.pairs({{"Quor.A", 3}, {"Quor.Nope", 4}, {"Quor.B", 5}});
  c.setShareCnt(&v);
  std::uint32_t n = 0;
  classIdShrCnt* e = nullptr;
  c.getShareCounts(n, e);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(e[0].id, 11u);
  EXPECT_EQ(e[0].cnt, 3u);
  EXPECT_EQ(e[1].id, 12u);
  EXPECT_EQ(e[1].cnt, 5u);
  delete[] e;
}

TEST_F(ClassInfoTest, AttributeNamesInTableOrder) {
  ClassInfo c(1, 0, "Quor.X");
  // Three bits give three names. The mask also decides the supportsAutoMonitor and hasAggregate
  // flags checked below.
  c.setAttrName(0x10000 | 0x8 | 0x1);
  std::uint32_t n = 0;
  char** names = nullptr;
  c.getAttrName(n, names);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(names[0], "Name");
  EXPECT_STREQ(names[1], "NodeIDs");
  EXPECT_STREQ(names[2], "AutoMonitor");
  EXPECT_TRUE(c.supportsAutoMonitor());
  EXPECT_FALSE(c.hasAggregate());
  EXPECT_TRUE(c.attrNameAvail());
}

TEST_F(ClassInfoTest, EmptyMaskMarksNamesAvailable) {
  ClassInfo c(1, 0, "Quor.X");
  c.setAttrName(0x20);  // no row has this bit
  // Starts at 9 so that the check for 0 proves getAttrName writes the count even when there are no
  // names.
  std::uint32_t n = 9;
  char** names = nullptr;
  c.getAttrName(n, names);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(names, nullptr);
  // Available means that the names have been worked out, not that the class has at least one.
  EXPECT_TRUE(c.attrNameAvail());
}

}  // namespace
