/*
 * Builds, compares, decodes and prints resource handles made of five 32-bit words: a header and
 * four id words. The header holds the class id in its upper 16 bits and flag bits, among them the
 * fixed bit, in the lower 16; id1 and id2 hold the node id, high half first. Text is written with
 * snprintf and the shared length check in writeText, and is read back word by word through
 * readWord, in either a five-word or a six-word form.
 */
#include "cu_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr qn_resource_handle kInvalidHandle = {0, 0, 0, 0, 0};

// Reads one hexadecimal word ("0x" optional) at `p`, skipping blanks before
// it; false when there is none or it is wider than 32 bits.
bool readWord(const char*& p, uint32_t& value) {
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t v = 0;
  int digits = 0;
  for (;; ++p) {
    int d;
    if (*p >= '0' && *p <= '9')
      d = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      d = *p - 'A' + 10;
    else
      break;
    v = v * 16 + static_cast<uint64_t>(d);
    // Leading zeros may run past eight digits, so 000000001 still reads as 1. Stopping at the
    // first value over 32 bits also keeps v from overflowing on a long run of digits.
    if (++digits > 8 && v > 0xffffffffu) return false;
  }
  if (digits == 0 || v > 0xffffffffu) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

char* writeText(char* buf, size_t len, int n) {
  // snprintf returns the length it needed, so n equal to len already means that the last character
  // was cut off. A cut handle is given up as an empty string. The callers have checked that len is
  // at least 1.
  if (n < 0 || static_cast<size_t>(n) >= len) {
    buf[0] = '\0';
    return nullptr;
  }
  return buf;
}

}  // namespace

extern "C" {

const qn_resource_handle* const cu_ptr_invld_rsrc_hndl = &kInvalidHandle;

int cu_mk_resource_handle_1(uint16_t class_id, uint64_t node_id, int fixed, uint32_t unique1,
                            uint32_t unique2, qn_resource_handle* out) {
  if (out == nullptr) return -1;
  // With class_id 5 and a nonzero fixed, the header is 0x00050000 plus CU_RSRC_FIXED_BIT.
  out->header = (static_cast<uint32_t>(class_id) << 16) | (fixed ? CU_RSRC_FIXED_BIT : 0u);
  out->id1 = static_cast<uint32_t>(node_id >> 32);
  out->id2 = static_cast<uint32_t>(node_id & 0xffffffffu);
  out->id3 = unique1;
  out->id4 = unique2;
  return 0;
}

int cu_rsrcs_are_same(const qn_resource_handle* a, const qn_resource_handle* b) {
  return cu_rsrcs_compare_1(a, b) == 0 ? 1 : 0;
}

int cu_rsrcs_compare_1(const qn_resource_handle* a, const qn_resource_handle* b) {
  // A null handle sorts before a real one and equals another null: null against a handle gives 0 -
  // 1 = -1.
  if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  const uint32_t wa[5] = {a->header, a->id1, a->id2, a->id3, a->id4};
  const uint32_t wb[5] = {b->header, b->id1, b->id2, b->id3, b->id4};
  for (int i = 0; i < 5; ++i) {
    if (wa[i] != wb[i]) return wa[i] < wb[i] ? -1 : 1;
  }
  return 0;
}

uint32_t cu_get_resource_class_id_1(const qn_resource_handle* h) {
  return h == nullptr ? 0u : h->header >> 16;
}

uint32_t cu_get_resource_class_id(const qn_resource_handle* h) { return cu_get_resource_class_id_1(h); }

uint64_t cu_get_resource_node_id_1(const qn_resource_handle* h) {
  if (h == nullptr) return 0;
  return (static_cast<uint64_t>(h->id1) << 32) | h->id2;
}

int cu_rsrc_is_fixed_1(const qn_resource_handle* h) {
  return h != nullptr && (h->header & 0xffffu & CU_RSRC_FIXED_BIT) != 0 ? 1 : 0;
}

char* cu_rsrc_hndl_to_str_1(const qn_resource_handle* h, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return nullptr;
  if (h == nullptr) {
    buf[0] = '\0';
    return nullptr;
  }
  // The header goes out as two words, low half first, the order in which cu_rsrc_hndl_from_str_1
  // joins the first two of six words.
  int n = std::snprintf(buf, len, CU_RSRC_HNDL_FMT, static_cast<unsigned>(h->header & 0xffffu),
                        static_cast<unsigned>(h->header >> 16), static_cast<unsigned>(h->id1),
                        static_cast<unsigned>(h->id2), static_cast<unsigned>(h->id3),
                        static_cast<unsigned>(h->id4));
  return writeText(buf, len, n);
}

char* cu_rsrc_hndl_to_str5_1(const qn_resource_handle* h, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return nullptr;
  if (h == nullptr) {
    buf[0] = '\0';
    return nullptr;
  }
  int n = std::snprintf(buf, len, CU_RSRC_HNDL_FMT5, static_cast<unsigned>(h->header),
                        static_cast<unsigned>(h->id1), static_cast<unsigned>(h->id2),
                        static_cast<unsigned>(h->id3), static_cast<unsigned>(h->id4));
  return writeText(buf, len, n);
}

int cu_rsrc_hndl_from_str_1(const char* text, qn_resource_handle* out) {
  if (text == nullptr || out == nullptr) return -1;
  uint32_t w[6];
  int count = 0;
  const char* p = text;
  while (true) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    if (count == 6) return -1;
    const char* before = p;
    if (!readWord(p, w[count])) return -1;
    // Words are separated by blanks: "0x1x2" is not two words.
    if (*p != '\0' && *p != ' ' && *p != '\t') return -1;
    if (p == before) return -1;
    ++count;
  }
  // Filled locally first, so that out stays untouched when the text is refused.
  qn_resource_handle h;
  if (count == 6) {
    // Each half must fit in 16 bits, or the low word would spill into the class id. The words 0x1
    // and 0x5 give the header 0x00050001.
    if (w[0] > 0xffffu || w[1] > 0xffffu) return -1;
    h.header = w[0] | (w[1] << 16);
    h.id1 = w[2];
    h.id2 = w[3];
    h.id3 = w[4];
    h.id4 = w[5];
  } else if (count == 5) {
    h.header = w[0];
    h.id1 = w[1];
    h.id2 = w[2];
    h.id3 = w[3];
    h.id4 = w[4];
  } else {
    return -1;
  }
  *out = h;
  return 0;
}

}  // extern "C"
