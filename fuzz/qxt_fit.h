// Makes fuzz bytes pass the QXT container's outer checks (ixo_qxt.h) on
// request, so a target reaches the sections behind them: the byte-order
// mark, the kind, a declared length equal to the (4-aligned) size and the
// check word. The input's first byte chooses: bit 0 fits the head, bit 1
// writes it big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ixo_qxt.h"

namespace qnfuzz {

inline void putWord(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big ? 8 * (3 - i) : 8 * i;
    b[at + i] = static_cast<std::uint8_t>((v >> shift) & 0xff);
  }
}

// The bytes after the choice byte, fitted when the choice asks for it.
inline std::vector<std::uint8_t> qxtFit(const std::uint8_t* data, std::size_t size, std::uint32_t kind) {
  if (size == 0) return {};
  const std::uint8_t choice = data[0];
  std::vector<std::uint8_t> b(data + 1, data + size);
  if ((choice & 1) == 0 || b.size() < IXO_QXT_HEAD_SIZE) return b;
  const bool big = (choice & 2) != 0;
  b.resize((b.size() + 3) & ~std::size_t{3}, 0);
  putWord(b, 0, IXO_QXT_BOM, big);
  putWord(b, 4, kind, big);
  putWord(b, IXO_QXT_LENGTH_OFFSET, static_cast<std::uint32_t>(b.size()), big);
  putWord(b, 12, IXO_QXT_VERSION, big);
  putWord(b, IXO_QXT_CHECK_OFFSET, 0, big);
  // The check word makes the XOR of the stored words 0.
  const std::uint32_t x = ixo_qxt_xorWords(b.data(), b.size());
  std::memcpy(b.data() + IXO_QXT_CHECK_OFFSET, &x, sizeof x);
  return b;
}

}  // namespace qnfuzz

namespace qnfuzz {

// A container built by the encoder library's writer: `texts` as text
// sections of `tag`, then `level` as a u32 section of `levelTag` when that
// is not 0; prefixed with `choice`. Empty when the writer fails.
inline std::vector<unsigned char> qxtBuilt(std::uint8_t choice, std::uint32_t kind, std::int32_t order,
                                           std::uint32_t tag, const std::vector<const char*>& texts,
                                           std::uint32_t levelTag = 0, std::uint32_t level = 0) {
  std::vector<unsigned char> out;
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(kind, order);
  bool ok = w != nullptr;
  for (const char* t : texts) ok = ok && ixo_qxt_addTextSection(w, tag, t) == 0;
  if (levelTag != 0) ok = ok && ixo_qxt_addU32Section(w, levelTag, level) == 0;
  void* buf = nullptr;
  std::size_t len = 0;
  if (ok && ixo_qxt_finish(w, &buf, &len) == 0) {
    out.push_back(choice);
    out.insert(out.end(), static_cast<unsigned char*>(buf), static_cast<unsigned char*>(buf) + len);
  }
  ixo_free(buf);
  ixo_qxt_deleteWriter(w);
  return out;
}

}  // namespace qnfuzz
