// The container of a storage resource is recorded once, and only for a
// floating or concurrent resource and a storage-class container.
#include <gtest/gtest.h>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Resource.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// The first argument, 20, is also the class id of the ClassInfo objects below. Handles made here
// differ only in `unique`, so two of them are told apart by that number alone.
qn_resource_handle handle(std::uint32_t unique) {
  qn_resource_handle h;
  cu_mk_resource_handle_1(20, 1, 0, unique, 1, &h);
  return h;
}

TEST(Container, FirstStorageContainerStaysAndALaterOneChangesNothing) {
  ClassInfo vg(20, 0, "Quor.VolumeGroup");
  Resource r(RSRC_FLOATING);
  qn_resource_handle first = handle(1), second = handle(2);
  EXPECT_TRUE(r.setContainerResource(&first, "Quor.VolumeGroup", &vg));
  EXPECT_FALSE(r.setContainerResource(&second, "Quor.VolumeGroup", &vg));
  // The refusal alone does not prove that nothing changed, so the stored handle is read back and
  // must still equal the first one.
  qn_resource_handle kept = r.getContainerRH();
  EXPECT_TRUE(cu_rsrcs_are_same(&kept, &first));
}

// One refused call. `what` names the generated test and is printed when an expectation fails.
struct Refused {
  const char* what;
  std::uint32_t type;
  const char* containerClass;  // null: no class information
  bool withHandle;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refused.
void PrintTo(const Refused& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "type", c.type, "containerClass", c.containerClass, "withHandle",
                       c.withHandle);
}

class ContainerRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ContainerRefused, RecordsNothing) {
  const Refused& c = GetParam();
  // Built in every case, under a filler name when the row has no class, so that `&cls` below is
  // valid whenever it is passed.
  ClassInfo cls(20, 0, c.containerClass != nullptr ? c.containerClass : "Quor.Unused");
  Resource r(c.type);
  qn_resource_handle h = handle(1);
  EXPECT_FALSE(
      r.setContainerResource(c.withHandle ? &h : nullptr, "x", c.containerClass != nullptr ? &cls : nullptr))
      << c.what;
  qn_resource_handle kept = r.getContainerRH();
  EXPECT_TRUE(cu_rsrcs_are_same(&kept, cu_ptr_invld_rsrc_hndl)) << c.what;
}

// Each row breaks one condition and meets the others: the fixed resource, for example, still comes
// with a storage class and a handle. A new row should do the same, or its refusal would not show
// which condition caused it.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerRefused,
                         ::testing::Values(Refused{"fixed resource", RSRC_FIXED, "Quor.VolumeGroup", true},
                                           Refused{"not a storage class", RSRC_CONCURRENT, "Quor.Application",
                                                   true},
                                           Refused{"unknown class", RSRC_FLOATING, nullptr, true},
                                           Refused{"no handle", RSRC_FLOATING, "Quor.VolumeGroup", false}),
                         qn_test::nameBy(&Refused::what));

}  // namespace
