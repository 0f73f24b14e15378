/*
 * Orders resource handles word by word, header first, and tests for the null handle, counting a
 * null pointer as one.
 */
#include "morvane/objects/ResHandle.h"

#include <cstdint>

bool ixo_qn_resource_handle_less_than::operator()(const qn_resource_handle& a,
                                                  const qn_resource_handle& b) const {
  const std::uint32_t wa[5] = {a.header, a.id1, a.id2, a.id3, a.id4};
  const std::uint32_t wb[5] = {b.header, b.id1, b.id2, b.id3, b.id4};
  for (int i = 0; i < 5; ++i)
    if (wa[i] != wb[i]) return wa[i] < wb[i];
  // Equal handles must give false, as a strict weak ordering requires.
  return false;
}

const qn_resource_handle ZENOR_NullHandle = {0, 0, 0, 0, 0};

bool ZENOR_isNullHandle(const qn_resource_handle* handle) {
  return handle == nullptr || cu_rsrcs_are_same(handle, &ZENOR_NullHandle);
}
