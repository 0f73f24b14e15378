// Helpers shared by the library's sources; not part of the public interface.
#ifndef QN_BRINEL_INTERNAL_H
#define QN_BRINEL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <qn/bytes.h>

#include "ixo_qxt.h"

namespace brinel {

// Length of the longest prefix of text[0..len) that ends on a whole UTF-8
// character and holds at most limit bytes. Bytes that are not valid UTF-8
// count as characters of their own, so plain 8-bit text is cut exactly.
size_t utf8CutLength(const char* text, size_t len, size_t limit);

// Copies src into dst[dstSize], cut as utf8CutLength; answers false when cut.
bool copyCut(char* dst, size_t dstSize, const char* src, size_t srcLen);

// The byte order a buffer declares (IXO_BYTE_ORDER_BIG, else little).
inline qn::bytes::Order orderOf(int32_t order) {
  return order == IXO_BYTE_ORDER_BIG ? qn::bytes::Order::Big : qn::bytes::Order::Little;
}

inline uint32_t loadU32(const unsigned char* p, int32_t order) {
  return qn::bytes::load<uint32_t>(p, orderOf(order));
}

inline void appendU32(std::string& out, uint32_t v, int32_t order) {
  qn::bytes::ByteWriter(out, orderOf(order)).u32(v);
}

inline void padTo4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

// The byte order declared by the mark at p (4 readable bytes), or unknown.
int32_t byteOrderOfMark(const unsigned char* p);

}  // namespace brinel

#endif  // QN_BRINEL_INTERNAL_H
