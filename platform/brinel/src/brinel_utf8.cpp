/*
 * Cuts text to byte limits without splitting a UTF-8 character, and recognises a buffer's byte
 * order by loading its mark in both orders; copyCut gets its cut point from utf8CutLength, which
 * steps through the text one sequence at a time.
 */
#include "brinel_internal.h"

namespace brinel {

namespace {

// Bytes of the UTF-8 sequence that starts at text[i], or 1 when the bytes
// there are not a well-formed sequence.
size_t sequenceLength(const unsigned char* t, size_t i, size_t len) {
  unsigned char c = t[i];
  size_t n = 1;
  // Bytes 0xC0, 0xC1 and those above 0xF4 start no UTF-8 character, so they fall through to length
  // 1.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 1;
  }
  if (i + n > len) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((t[i + k] & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

size_t utf8CutLength(const char* text, size_t len, size_t limit) {
  if (len <= limit) return len;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len) {
    size_t n = sequenceLength(t, i, len);
    // With "aé" (3 bytes) and limit 2, i stops at 1, because "é" would end at 3.
    if (i + n > limit) break;
    i += n;
  }
  return i;
}

bool copyCut(char* dst, size_t dstSize, const char* src, size_t srcLen) {
  if (dstSize == 0) return srcLen == 0;
  size_t n = utf8CutLength(src, srcLen, dstSize - 1);
  std::memmove(dst, src, n);
  dst[n] = '\0';
  return n == srcLen;
}

int32_t byteOrderOfMark(const unsigned char* p) {
  if (loadU32(p, IXO_BYTE_ORDER_LITTLE) == IXO_QXT_BOM) return IXO_BYTE_ORDER_LITTLE;
  if (loadU32(p, IXO_BYTE_ORDER_BIG) == IXO_QXT_BOM) return IXO_BYTE_ORDER_BIG;
  return IXO_BYTE_ORDER_UNKNOWN;
}

}  // namespace brinel
