// Helpers for the library's tests.
#ifndef QN_BRINEL_TEST_UTIL_H
#define QN_BRINEL_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>

#include "ixo_qxt.h"

namespace brinel_test {

// A finished container as bytes.
inline std::string finish(ixo_qxt_writer_t* w) {
  void* buf = nullptr;
  size_t len = 0;
  if (ixo_qxt_finish(w, &buf, &len) != 0) return {};
  std::string out(static_cast<const char*>(buf), len);
  ixo_free(buf);
  return out;
}

inline void put32(std::string& b, size_t off, uint32_t v, int32_t order) {
  unsigned char x[4];
  if (order == IXO_BYTE_ORDER_BIG) {
    x[0] = uint8_t(v >> 24), x[1] = uint8_t(v >> 16), x[2] = uint8_t(v >> 8), x[3] = uint8_t(v);
  } else {
    x[0] = uint8_t(v), x[1] = uint8_t(v >> 8), x[2] = uint8_t(v >> 16), x[3] = uint8_t(v >> 24);
  }
  std::memcpy(&b[off], x, 4);
}

inline uint32_t get32(const std::string& b, size_t off, int32_t order) {
  return ixo_qxt_decU32(b.data() + off, order);
}

// Makes the words XOR to 0 again after a planted change, so that a test
// reaches the check behind the check sum.
inline void fixCheck(std::string& b) {
  uint32_t zero = 0;
  std::memcpy(&b[IXO_QXT_CHECK_OFFSET], &zero, 4);
  uint32_t x = ixo_qxt_xorWords(b.data(), b.size());
  std::memcpy(&b[IXO_QXT_CHECK_OFFSET], &x, 4);
}

}  // namespace brinel_test

#endif  // QN_BRINEL_TEST_UTIL_H
