// Helpers shared by the library's sources; not part of the public interface.
#ifndef QN_BRINEL_INTERNAL_H
#define QN_BRINEL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ixo_qxt.h"

namespace brinel {

// Length of the longest prefix of text[0..len) that ends on a whole UTF-8
// character and holds at most limit bytes. Bytes that are not valid UTF-8
// count as characters of their own, so plain 8-bit text is cut exactly.
size_t utf8CutLength(const char* text, size_t len, size_t limit);

// Copies src into dst[dstSize], cut as utf8CutLength; answers false when cut.
bool copyCut(char* dst, size_t dstSize, const char* src, size_t srcLen);

inline uint32_t loadU32(const unsigned char* p, int32_t order) {
  if (order == IXO_BYTE_ORDER_BIG) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}

inline void appendU32(std::string& out, uint32_t v, int32_t order) {
  unsigned char b[4];
  if (order == IXO_BYTE_ORDER_BIG) {
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
  } else {
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
  }
  out.append(reinterpret_cast<const char*>(b), 4);
}

inline void padTo4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

// The byte order declared by the mark at p (4 readable bytes), or unknown.
int32_t byteOrderOfMark(const unsigned char* p);

}  // namespace brinel

#endif  // QN_BRINEL_INTERNAL_H
