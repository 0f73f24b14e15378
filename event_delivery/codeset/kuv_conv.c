/* Converters between the code sets and UTF-8 or UCS-2. Table lookups check
 * every offset against the table's size; an entry outside the table counts
 * as unmappable. */
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include "kuv_internal.h"

/* The value lies above the last code point, 0x10FFFF, so it cannot collide with a decoded
   character. */
#define NO_CHAR 0xFFFFFFFFu /* a consumed byte that yields no character */
#define QMARK 0x3Fu
#define EBCDIC_QMARK 0x6Fu
#define EBCDIC_SO 0x0Eu
#define EBCDIC_SI 0x0Fu
#define TABLE_NONE 0xFFFFu

/* ---- checked table access ---- */

static int tab_has(const kuv_cs* st, size_t off, size_t len) {
  /* The length is compared with the space left behind the offset instead of adding the two,
     because a sum could wrap around for a huge offset. A record without a table fails here, so
     lookups on it fall back to their missing value. */
  return st->table && off <= st->table_size && len <= st->table_size - off;
}

static unsigned tab8(const kuv_cs* st, size_t off, unsigned missing) {
  return tab_has(st, off, 1) ? st->table[off] : missing;
}

static unsigned tab16(const kuv_cs* st, size_t off) {
  /* TABLE_NONE stands both for a read outside the table and for a stored 0xFFFF, so callers need a
     single test for "no entry". */
  if (!tab_has(st, off, 2)) return TABLE_NONE;
  uint16_t v;
  /* The copy avoids an unaligned 16-bit access, as offsets can be odd. The value is taken in the
     host's byte order. */
  memcpy(&v, st->table + off, 2);
  return v;
}

static size_t tab_map_base(const kuv_cs* st) {
  if (!tab_has(st, KUV_TAB_MAP_OFFSET, 4)) return (size_t)-1;
  uint32_t v;
  memcpy(&v, st->table + KUV_TAB_MAP_OFFSET, 4);
  return v;
}

/* Offset of `units` 4-byte units into the mapping area plus `extra`
 * bytes; (size_t)-1 when it cannot lie in the table. */
static size_t map_off(const kuv_cs* st, size_t units, size_t extra) {
  size_t base = tab_map_base(st);
  if (base == (size_t)-1 || base > st->table_size) return (size_t)-1;
  /* Dividing the space left avoids overflow in units * 4. With a base of 1000 and a size of 2000,
     up to 250 units pass; 10 units plus 6 extra bytes give offset 1046. The result may equal the
     table size, so the reader must still check its own width. */
  if (units > (st->table_size - base) / 4) return (size_t)-1;
  size_t off = base + units * 4;
  if (extra > st->table_size - off) return (size_t)-1;
  return off + extra;
}

static unsigned byte_map(const kuv_cs* st, unsigned b) { return tab16(st, KUV_TAB_BYTE_MAP_OFFSET + 2u * b); }
static unsigned length_map(const kuv_cs* st, unsigned b) {
  /* A missing entry reads as 255, which decode_mbcs treats as an invalid lead byte. */
  return tab8(st, KUV_TAB_LENGTH_MAP_OFFSET + b, 255);
}
static unsigned page_index(const kuv_cs* st, unsigned cp) {
  /* One index entry serves 256 code points: U+20AC uses entry 0x20, and its low byte 0xAC then
     selects inside the page. Callers must rule out code points above 0xFFFF first. */
  return tab16(st, KUV_TAB_PAGE_INDEX_OFFSET + 2u * (cp >> 8));
}

static unsigned row_entry(const kuv_cs* st, unsigned row, unsigned index) {
  /* Rows are addressed in 4-byte units but hold 16-bit entries, so row 5 with index 0x41 lies 20 +
     130 bytes into the mapping area. */
  size_t off = map_off(st, row, 2u * index);
  return off == (size_t)-1 ? TABLE_NONE : tab16(st, off);
}

static unsigned unicode_or_qmark(unsigned v) {
  /* Surrogate values in a table are replaced too, since a lone half is not a character either
     output form may carry. */
  return (v == TABLE_NONE || (v >= 0xD800 && v <= 0xDFFF)) ? QMARK : v;
}

/* ---- decoding from a code set: consumed bytes, 0 when incomplete ---- */

static size_t decode_mbcs(const kuv_cs* st, const unsigned char* in, size_t left, uint32_t* cp) {
  /* The lead byte gives the sequence length and the first row. Each middle byte's entry names the
     next row, and the last byte's entry is the character itself. */
  unsigned n = length_map(st, in[0]);
  if (n == 255 || n == 0) {
    *cp = QMARK;
    /* A bad lead byte is consumed alone. Returning 0 would tell the caller to wait for more input. */
    return 1;
  }
  if (n == 1) {
    *cp = unicode_or_qmark(byte_map(st, in[0]));
    return 1;
  }
  /* This check comes before the loop so that in[k] stays inside the input for the whole sequence. */
  if (left < n) return 0;
  unsigned row = byte_map(st, in[0]);
  for (unsigned k = 1; k < n; ++k) {
    size_t rec = map_off(st, row, 0);
    unsigned count = rec == (size_t)-1 ? 0 : tab16(st, rec);
    unsigned lowest = rec == (size_t)-1 ? 0 : tab16(st, rec + 2);
    /* A row record starts with its entry count and lowest byte value, followed by the entries.
       With lowest 0xA1 and count 94, bytes 0xA1 to 0xFE are accepted, and 0xA3 reads the entry 4 +
       2 * 2 = 8 bytes into the record. A record outside the table has count 0 and so rejects every
       byte. */
    if (count == TABLE_NONE || lowest == TABLE_NONE || in[k] < lowest || in[k] >= lowest + count) {
      *cp = QMARK;
      /* The whole sequence is consumed for one question mark, not just the byte that failed. */
      return n;
    }
    size_t eoff = map_off(st, row, 4u + 2u * (in[k] - lowest));
    unsigned entry = eoff == (size_t)-1 ? TABLE_NONE : tab16(st, eoff);
    if (k + 1 < n)
      row = entry;
    else
      *cp = unicode_or_qmark(entry);
  }
  return n;
}

static size_t cs_decode(kuv_cs* st, const unsigned char* in, size_t left, uint32_t* cp) {
  unsigned b = in[0];
  switch (st->cs_class) {
    case KUV_CLASS_SBCS:
      *cp = b < 0x80 ? b : unicode_or_qmark(byte_map(st, b));
      return 1;
    /* Invariant bytes come from the built-in table, so the record's own table cannot remap them. */
    case KUV_CLASS_EBCDIC_SBCS:
      *cp = kuv_ebcdic_invariant_byte(b) ? kuv_ebcdic1047[b] : unicode_or_qmark(byte_map(st, b));
      return 1;
    case KUV_CLASS_DBCS: {
      if (b < 0x80) {
        *cp = b;
        return 1;
      }
      unsigned n = length_map(st, b);
      /* Single bytes from 0x80 up share one row, the one named by byte-map entry 0. Double-byte
         characters use the row named by their lead byte. */
      if (n == 1) {
        *cp = unicode_or_qmark(row_entry(st, byte_map(st, 0), b));
        return 1;
      }
      if (n == 2) {
        if (left < 2) return 0;
        *cp = unicode_or_qmark(row_entry(st, byte_map(st, b), in[1]));
        return 2;
      }
      *cp = QMARK;
      return 1;
    }
    case KUV_CLASS_EBCDIC_DBCS:
      if (b == EBCDIC_SO || b == EBCDIC_SI) {
        /* Shift bytes only switch the mode that later bytes are read in. They are consumed without
           output, and a repeated one changes nothing. */
        st->from_shift = b == EBCDIC_SO;
        *cp = NO_CHAR;
        return 1;
      }
      if (!st->from_shift) {
        *cp = kuv_ebcdic_invariant_byte(b) ? kuv_ebcdic1047[b]
                                           : unicode_or_qmark(row_entry(st, byte_map(st, 0), b));
        return 1;
      }
      /* Even in double-byte mode only 0x40 to 0xFE lead a pair. Lower bytes, such as controls, and
         0xFF are single bytes from the built-in table. */
      if (b >= 0x40 && b <= 0xFE) {
        if (left < 2) return 0;
        *cp = unicode_or_qmark(row_entry(st, byte_map(st, b), in[1]));
        return 2;
      }
      *cp = kuv_ebcdic1047[b];
      return 1;
    case KUV_CLASS_MBCS:
      return decode_mbcs(st, in, left, cp);
    default:
      *cp = b;
      return 1;
  }
}

/* ---- encoding into a code set: bytes written, -1 when it does not fit ---- */

static unsigned sbcs_page_byte(const kuv_cs* st, uint32_t cp, int* mapped) {
  *mapped = 0;
  if (cp > 0xFFFF) return 0;
  /* Success is reported through the flag and not the returned byte, because 0 is also a valid
     mapped byte. */
  unsigned page = page_index(st, cp);
  size_t off = page == TABLE_NONE ? (size_t)-1 : map_off(st, page, cp & 0xFF);
  if (off == (size_t)-1) return 0;
  unsigned byte = tab8(st, off, 0);
  /* The fallback 0x100 equals no byte, so a table too short for this field never has a result
     taken for the substitute. */
  unsigned subst_byte = tab8(st, KUV_TAB_SUBST_BYTE_OFFSET, 0x100);
  unsigned subst_char = tab16(st, KUV_TAB_SUBST_CHAR_OFFSET);
  /* The substitute byte in a page means "unmapped", except for the substitute character itself. If
     both are 0x3F, U+4E00 finding 0x3F counts as unmapped while U+003F counts as mapped. */
  if (byte == subst_byte && cp != subst_char) return 0;
  *mapped = 1;
  return byte;
}

static unsigned page16(const kuv_cs* st, uint32_t cp) {
  if (cp > 0xFFFF) return TABLE_NONE;
  unsigned page = page_index(st, cp);
  if (page == TABLE_NONE) return TABLE_NONE;
  /* Pages here hold 16-bit entries, unlike the one-byte entries that sbcs_page_byte reads. */
  size_t off = map_off(st, page, 2u * (cp & 0xFF));
  return off == (size_t)-1 ? TABLE_NONE : tab16(st, off);
}

static int put_bytes(unsigned char* out, size_t left, const unsigned char* bytes, size_t n) {
  /* A character is written whole or not at all. This is what makes full output end at a character
     boundary. */
  if (n > left) return -1;
  memcpy(out, bytes, n);
  return (int)n;
}

static int encode_mbcs(const kuv_cs* st, uint32_t cp, unsigned char* out, size_t left) {
  /* Sixteen bytes hold the longest result: a prefix of up to 14 bytes and the last two bytes. */
  unsigned char buf[16];
  size_t n = 0;
  unsigned prefix = TABLE_NONE, last2 = TABLE_NONE;
  if (cp <= 0xFFFF) {
    unsigned page = page_index(st, cp);
    /* Each code point has a 4-byte entry here: a prefix record number, then the final two bytes. */
    size_t off = page == TABLE_NONE ? (size_t)-1 : map_off(st, page, 4u * (cp & 0xFF));
    if (off != (size_t)-1) {
      prefix = tab16(st, off);
      last2 = tab16(st, off + 2);
    }
  }
  if (prefix == TABLE_NONE) {
    /* Without a prefix, the second half of the entry is the whole result: 0xA4E2 gives bytes A4
       E2, and 0x41 gives one byte. If it is absent too, ASCII passes through unchanged and the
       rest becomes a question mark. */
    if (last2 == TABLE_NONE) {
      buf[n++] = (unsigned char)(cp < 0x80 ? cp : QMARK);
    } else if (last2 <= 0xFF) {
      buf[n++] = (unsigned char)last2;
    } else {
      buf[n++] = (unsigned char)(last2 >> 8);
      buf[n++] = (unsigned char)last2;
    }
    return put_bytes(out, left, buf, n);
  }
  size_t rec = map_off(st, 4u * prefix, 0); /* prefix records are 16 bytes */
  /* The last two bytes of a prefix record hold the prefix length. Record 3 starts 48 bytes into
     the mapping area and has its length at 62. */
  unsigned count = rec == (size_t)-1 ? TABLE_NONE : tab16(st, rec + 14);
  /* The limit of 14 protects buf and also catches TABLE_NONE, so a record outside the table is
     rejected before its offset is used. */
  if (count > 14 || !tab_has(st, rec, count)) {
    buf[n++] = QMARK;
    return put_bytes(out, left, buf, n);
  }
  memcpy(buf, st->table + rec, count);
  n = count;
  buf[n++] = (unsigned char)(last2 >> 8);
  buf[n++] = (unsigned char)last2;
  return put_bytes(out, left, buf, n);
}

static int cs_encode(kuv_cs* st, uint32_t cp, unsigned char* out, size_t left) {
  unsigned char buf[4];
  int mapped;
  switch (st->cs_class) {
    case KUV_CLASS_SBCS: {
      if (cp < 0x80) {
        buf[0] = (unsigned char)cp;
      } else {
        unsigned b = sbcs_page_byte(st, cp, &mapped);
        buf[0] = (unsigned char)(mapped ? b : QMARK);
      }
      return put_bytes(out, left, buf, 1);
    }
    case KUV_CLASS_EBCDIC_SBCS: {
      /* Invariant characters bypass the table, mirroring cs_decode. A negative result sends the
         character to the page lookup. */
      int e = cp < 0x100 ? kuv_ebcdic_from_invariant(cp) : -1;
      if (e >= 0) {
        buf[0] = (unsigned char)e;
      } else {
        unsigned b = sbcs_page_byte(st, cp, &mapped);
        buf[0] = (unsigned char)(mapped ? b : EBCDIC_QMARK);
      }
      return put_bytes(out, left, buf, 1);
    }
    case KUV_CLASS_DBCS: {
      /* The table is asked even for ASCII. The identity mapping applies only when it has no entry. */
      unsigned v = page16(st, cp);
      if (v == TABLE_NONE) {
        buf[0] = (unsigned char)(cp < 0x80 ? cp : QMARK);
        return put_bytes(out, left, buf, 1);
      }
      /* The value decides the width: up to 0xFF it is a single-byte character, above that a lead
         and a trail byte. */
      if (v <= 0xFF) {
        buf[0] = (unsigned char)v;
        return put_bytes(out, left, buf, 1);
      }
      buf[0] = (unsigned char)(v >> 8);
      buf[1] = (unsigned char)v;
      return put_bytes(out, left, buf, 2);
    }
    case KUV_CLASS_EBCDIC_DBCS: {
      int e = cp < 0x100 ? kuv_ebcdic_from_invariant(cp) : -1;
      unsigned v = e >= 0 ? (unsigned)e : page16(st, cp);
      if (v == TABLE_NONE) v = EBCDIC_QMARK;
      size_t n = 0;
      int dbcs = v > 0xFF;
      /* A shift byte is written only when the width changes. From the single-byte state, 0x4481
         gives 0E 44 81, and a following 0xC1 gives 0F C1. */
      if (dbcs && !st->to_shift) buf[n++] = EBCDIC_SO;
      if (!dbcs && st->to_shift) buf[n++] = EBCDIC_SI;
      if (dbcs) buf[n++] = (unsigned char)(v >> 8);
      buf[n++] = (unsigned char)v;
      int w = put_bytes(out, left, buf, n);
      /* The state changes only after the bytes fit, so a retry with more room writes the same
         shift byte again. */
      if (w > 0) st->to_shift = (uint8_t)dbcs;
      return w;
    }
    case KUV_CLASS_MBCS:
      return encode_mbcs(st, cp, out, left);
    default:
      buf[0] = (unsigned char)cp;
      return put_bytes(out, left, buf, 1);
  }
}

static int cs_close(kuv_cs* st, unsigned char* out, size_t left) {
  if (st->cs_class == KUV_CLASS_EBCDIC_DBCS && st->to_shift) {
    unsigned char si = EBCDIC_SI;
    /* If the shift byte does not fit, the state stays shifted and the close can be repeated with
       more room. */
    if (put_bytes(out, left, &si, 1) < 0) return -1;
    st->to_shift = 0;
    return 1;
  }
  st->to_shift = 0;
  return 0;
}

/* ---- UTF-8 and UTF-16 ---- */

/* Consumed bytes; 0 when the input ends inside a valid sequence. Invalid
 * input yields '?' for one byte. */
static size_t utf8_decode(const unsigned char* in, size_t left, uint32_t* cp) {
  unsigned b = in[0];
  size_t n;
  uint32_t v;
  /* These bounds apply to the second byte only. The raised minimum after E0 and F0 excludes
     overlong forms, the lowered maximum after ED excludes surrogates, and the one after F4 stops
     at U+10FFFF. */
  unsigned lo = 0x80, hi = 0xBF;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *cp = QMARK;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    /* Bytes are checked in order, so a bad one is reported even in a short input: E2 28 yields a
       question mark for E2 and leaves 28 to be decoded next. E2 82 at the end of input returns 0. */
    if (k >= left) return 0;
    unsigned c = in[k];
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      *cp = QMARK;
      return 1;
    }
    /* Each following byte adds six bits: E2 82 AC goes through 0x2 and 0x82 to 0x20AC. */
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

static int utf8_encode(uint32_t cp, unsigned char* out, size_t left) {
  unsigned char buf[4];
  size_t n;
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = QMARK;
  if (cp > 0x10FFFF) cp = QMARK;
  if (cp < 0x80) {
    buf[0] = (unsigned char)cp, n = 1;
  } else if (cp < 0x800) {
    buf[0] = (unsigned char)(0xC0 | (cp >> 6)), buf[1] = (unsigned char)(0x80 | (cp & 0x3F)), n = 2;
  } else if (cp < 0x10000) {
    buf[0] = (unsigned char)(0xE0 | (cp >> 12)), buf[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = (unsigned char)(0x80 | (cp & 0x3F)), n = 3;
  } else {
    buf[0] = (unsigned char)(0xF0 | (cp >> 18)), buf[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F)), buf[3] = (unsigned char)(0x80 | (cp & 0x3F));
    n = 4;
  }
  return put_bytes(out, left, buf, n);
}

/* Consumed units; 0 when the input ends after a high surrogate. */
static size_t utf16_decode(const kuv_wchar* in, size_t left, uint32_t* cp) {
  unsigned u = in[0];
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (left < 2) return 0;
    unsigned l = in[1];
    /* The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. If no low surrogate follows,
       only the high one is consumed and the next unit is decoded by itself. */
    if (l >= 0xDC00 && l <= 0xDFFF) {
      *cp = 0x10000u + ((u - 0xD800u) << 10) + (l - 0xDC00u);
      return 2;
    }
    *cp = QMARK;
    return 1;
  }
  *cp = (u >= 0xDC00 && u <= 0xDFFF) ? QMARK : u;
  return 1;
}

/* Units written; -1 when it does not fit. */
static int utf16_encode(uint32_t cp, kuv_wchar* out, size_t left) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = QMARK;
  if (cp < 0x10000) {
    if (left < 1) return -1;
    out[0] = (kuv_wchar)cp;
    return 1;
  }
  if (left < 2) return -1;
  /* The remaining 20 bits are split into two halves: 0x1F600 becomes 0xF600, which gives D83D and
     DE00. */
  cp -= 0x10000;
  out[0] = (kuv_wchar)(0xD800 + (cp >> 10));
  out[1] = (kuv_wchar)(0xDC00 + (cp & 0x3FF));
  return 2;
}

/* ---- iconv ---- */

/* Length of the character at `in` for skipping it after a refusal. */
static size_t skip_len(int input_kind, const char* in, size_t left) {
  if (input_kind == 1) { /* UTF-8 */
    uint32_t cp;
    size_t n = utf8_decode((const unsigned char*)in, left, &cp);
    /* A character cut off by the end of input is skipped with all that is left. */
    return n ? n : left;
  }
  if (input_kind == 2) { /* UTF-16 */
    if (left < 2) return left;
    kuv_wchar units[2];
    size_t have = left >= 4 ? 2 : 1;
    /* The bytes are copied into aligned units, as the input pointer is only known to be a byte
       pointer. */
    memcpy(units, in, have * 2);
    uint32_t cp;
    size_t n = utf16_decode(units, have, &cp);
    return (n ? n : 1) * 2;
  }
  /* The character length in an arbitrary code set is not known here, so skipping goes byte by
     byte. */
  return 1;
}

/* input_kind/output_kind: 0 code set, 1 UTF-8, 2 UTF-16. */
static int iconv_run(const char* to, const char* from, int input_kind, int output_kind, const char** in,
                     size_t* in_left, char** out, size_t* out_left) {
  /* The descriptor lives for one call only, so no iconv shift state carries over to the next call. */
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return KUV_OK;
  int rc = KUV_OK;
  char qmark[8];
  size_t qlen = 0;
  if (output_kind == 1) {
    qmark[0] = '?', qlen = 1;
  } else if (output_kind == 2) {
    kuv_wchar q = QMARK;
    memcpy(qmark, &q, 2), qlen = 2;
  } else {
    /* The question mark is converted into the target code set, since its byte need not be 0x3F
       there, for example in EBCDIC. The flush that follows adds any closing shift to the
       replacement. */
    iconv_t qd = iconv_open(to, "UTF-8");
    if (qd != (iconv_t)-1) {
      char src[] = "?";
      char *sp = src, *dp = qmark;
      size_t sl = 1, dl = sizeof qmark;
      if (iconv(qd, &sp, &sl, &dp, &dl) != (size_t)-1) {
        size_t flush = iconv(qd, NULL, NULL, &dp, &dl);
        (void)flush;
        qlen = sizeof qmark - dl;
      }
      iconv_close(qd);
    }
    if (qlen == 0) qmark[0] = '?', qlen = 1;
  }
  while (*in_left > 0) {
    char* ip = (char*)*in;
    /* iconv moves the pointers and counts even when it fails, so the input cell is stored back
       before the error is examined. */
    size_t r = iconv(cd, &ip, in_left, out, out_left);
    *in = ip;
    if (r != (size_t)-1) break;
    if (errno == E2BIG) {
      rc = KUV_OUTPUT_FULL;
      break;
    }
    if (errno == EINVAL) {
      rc = KUV_INCOMPLETE;
      break;
    }
    if (errno != EILSEQ) break;
    /* The replacement is written whole or not at all. When it does not fit, the input cell still
       points at the refused character and a later call meets it again. */
    if (*out_left < qlen) {
      rc = KUV_OUTPUT_FULL;
      break;
    }
    memcpy(*out, qmark, qlen);
    *out += qlen;
    *out_left -= qlen;
    /* The skip is at least one byte because input is left, so the loop makes progress. */
    size_t skip = skip_len(input_kind, *in, *in_left);
    if (skip > *in_left) skip = *in_left;
    *in += skip;
    *in_left -= skip;
  }
  if (rc == KUV_OK && output_kind == 0) {
    /* A call without input makes iconv write the closing shift of a stateful target. UTF-8 and
       UTF-16 output have no shift state and skip this. */
    size_t flush = iconv(cd, NULL, NULL, out, out_left);
    (void)flush;
  }
  iconv_close(cd);
  return rc;
}

/* ---- reentrant converters ---- */

static kuv_cs* state_or_default(kuv_cs* state) { return state ? state : kuv_get_def_cs(); }

static int is_passthrough(const kuv_cs* st) {
  /* The converted classes are listed, so a class not named here, KUV_CLASS_OS among them, is
     copied byte for byte. */
  switch (st->cs_class) {
    case KUV_CLASS_SBCS:
    case KUV_CLASS_DBCS:
    case KUV_CLASS_MBCS:
    case KUV_CLASS_EBCDIC_DBCS:
    case KUV_CLASS_EBCDIC_SBCS:
    case KUV_CLASS_UTF8:
    case KUV_CLASS_ICONV:
      return 0;
    default:
      return 1;
  }
}

int kuv_to_utf8_r(kuv_cs* state, const char** in, size_t* in_left, char** out, size_t* out_left) {
  kuv_cs* st = state_or_default(state);
  if (!in || !*in) {
    /* Only the decoding shift is reset. The encoding shift belongs to the opposite direction and
       is closed by cs_close. */
    st->from_shift = 0;
    return KUV_OK;
  }
  if (st->cs_class == KUV_CLASS_ICONV) return iconv_run("UTF-8", st->name, 0, 1, in, in_left, out, out_left);
  if (is_passthrough(st)) {
    size_t n = *in_left < *out_left ? *in_left : *out_left;
    memcpy(*out, *in, n);
    *in += n, *in_left -= n, *out += n, *out_left -= n;
    return *in_left ? KUV_OUTPUT_FULL : KUV_OK;
  }
  while (*in_left > 0) {
    uint32_t cp;
    const unsigned char* p = (const unsigned char*)*in;
    uint8_t saved_shift = st->from_shift;
    size_t used =
        st->cs_class == KUV_CLASS_UTF8 ? utf8_decode(p, *in_left, &cp) : cs_decode(st, p, *in_left, &cp);
    /* The cells have not moved yet, so the caller can append bytes and call again from the start
       of this character. */
    if (used == 0) return KUV_INCOMPLETE;
    if (cp != NO_CHAR) {
      int w = utf8_encode(cp, (unsigned char*)*out, *out_left);
      if (w < 0) {
        /* The input cell stays before the character when output is full, so the shift state must
           match that position as well. */
        st->from_shift = saved_shift;
        return KUV_OUTPUT_FULL;
      }
      *out += w, *out_left -= (size_t)w;
    }
    *in += used, *in_left -= used;
  }
  return KUV_OK;
}

int kuv_to_ucs2_r(kuv_cs* state, const char** in, size_t* in_left, kuv_wchar** out, size_t* out_left) {
  kuv_cs* st = state_or_default(state);
  if (!in || !*in) {
    st->from_shift = 0;
    return KUV_OK;
  }
  if (st->cs_class == KUV_CLASS_ICONV) {
    char* o = (char*)*out;
    /* This interface counts 16-bit units while iconv_run counts bytes, so the space is doubled
       here and the progress halved afterwards. */
    size_t ol = *out_left * 2;
    int rc = iconv_run(kuv_iconv_utf16_name(), st->name, 0, 2, in, in_left, &o, &ol);
    size_t units = (size_t)(o - (char*)*out) / 2;
    *out += units, *out_left -= units;
    return rc;
  }
  while (*in_left > 0) {
    uint32_t cp;
    const unsigned char* p = (const unsigned char*)*in;
    uint8_t saved_shift = st->from_shift;
    size_t used;
    if (is_passthrough(st))
      cp = p[0], used = 1;
    else if (st->cs_class == KUV_CLASS_UTF8)
      used = utf8_decode(p, *in_left, &cp);
    else
      used = cs_decode(st, p, *in_left, &cp);
    if (used == 0) return KUV_INCOMPLETE;
    if (cp != NO_CHAR) {
      /* A character above U+FFFF needs two units. With one free, nothing is written and the output
         counts as full. */
      int w = utf16_encode(cp, *out, *out_left);
      if (w < 0) {
        st->from_shift = saved_shift;
        return KUV_OUTPUT_FULL;
      }
      *out += w, *out_left -= (size_t)w;
    }
    *in += used, *in_left -= used;
  }
  return KUV_OK;
}

/* Encodes one code point into the code set of `st`. */
static int encode_into(kuv_cs* st, uint32_t cp, char** out, size_t* out_left) {
  int w = st->cs_class == KUV_CLASS_UTF8 ? utf8_encode(cp, (unsigned char*)*out, *out_left)
                                         : cs_encode(st, cp, (unsigned char*)*out, *out_left);
  /* The output cells move only on success, so callers can return at once with consistent cells. */
  if (w < 0) return -1;
  *out += w, *out_left -= (size_t)w;
  return 0;
}

static int close_shift(kuv_cs* st, char** out, size_t* out_left) {
  int w = cs_close(st, (unsigned char*)*out, *out_left);
  if (w < 0) return KUV_OUTPUT_FULL;
  *out += w, *out_left -= (size_t)w;
  return KUV_OK;
}

int kuv_from_utf8_r(kuv_cs* state, const char** in, size_t* in_left, char** out, size_t* out_left) {
  kuv_cs* st = state_or_default(state);
  /* The input count is not read on this path, which lets the whole-buffer forms pass null for both
     input arguments. */
  if (!in || !*in) return close_shift(st, out, out_left);
  if (st->cs_class == KUV_CLASS_ICONV) return iconv_run(st->name, "UTF-8", 1, 0, in, in_left, out, out_left);
  if (is_passthrough(st)) {
    size_t n = *in_left < *out_left ? *in_left : *out_left;
    memcpy(*out, *in, n);
    *in += n, *in_left -= n, *out += n, *out_left -= n;
    return *in_left ? KUV_OUTPUT_FULL : KUV_OK;
  }
  while (*in_left > 0) {
    uint32_t cp;
    size_t used = utf8_decode((const unsigned char*)*in, *in_left, &cp);
    if (used == 0) return KUV_INCOMPLETE;
    /* Input is advanced only after its character has been written, so a full output buffer loses
       nothing. */
    if (encode_into(st, cp, out, out_left) < 0) return KUV_OUTPUT_FULL;
    *in += used, *in_left -= used;
  }
  return KUV_OK;
}

int kuv_from_ucs2_r(kuv_cs* state, const kuv_wchar** in, size_t* in_left, char** out, size_t* out_left) {
  kuv_cs* st = state_or_default(state);
  if (!in || !*in) return close_shift(st, out, out_left);
  if (st->cs_class == KUV_CLASS_ICONV) {
    const char* i = (const char*)*in;
    /* Units become bytes for iconv_run, and the bytes consumed are turned back into units below. */
    size_t il = *in_left * 2;
    int rc = iconv_run(st->name, kuv_iconv_utf16_name(), 2, 0, &i, &il, out, out_left);
    size_t units = (size_t)(i - (const char*)*in) / 2;
    *in += units, *in_left -= units;
    return rc;
  }
  while (*in_left > 0) {
    uint32_t cp;
    size_t used;
    if (is_passthrough(st)) {
      /* Only the low byte survives in pass-through: 0x0141 is written as 0x41. */
      cp = (*in)[0] & 0xFF, used = 1;
      if (*out_left < 1) return KUV_OUTPUT_FULL;
      **out = (char)cp;
      *out += 1, *out_left -= 1;
      *in += used, *in_left -= used;
      continue;
    }
    used = utf16_decode(*in, *in_left, &cp);
    if (used == 0) return KUV_INCOMPLETE;
    if (encode_into(st, cp, out, out_left) < 0) return KUV_OUTPUT_FULL;
    *in += used, *in_left -= used;
  }
  return KUV_OK;
}

/* ---- whole-buffer conversions ---- */

static kuv_cs private_state(const kuv_cs* cs) {
  /* The copy gives each call its own shift state, but the table pointer is still shared, so the
     record must stay alive during the conversion. */
  kuv_cs st = cs ? *cs : *kuv_get_def_cs();
  st.from_shift = 0;
  st.to_shift = 0;
  return st;
}

int kuv_to_utf8(const kuv_cs* cs, const char* in, int in_len, char* out, int out_size) {
  if (!out || out_size <= 0) return 0;
  kuv_cs st = private_state(cs);
  int terminate = in_len < 0;
  size_t len = in ? (terminate ? strlen(in) : (size_t)in_len) : 0;
  /* One byte is held back for the terminator. With an output size of 1 the converter gets no
     space, and the result is just the zero, counted as 1. */
  size_t space = (size_t)out_size - (terminate ? 1 : 0);
  /* Null input is replaced by an empty string, because a null cell would mean a reset to the
     reentrant converter. */
  const char* p = in ? in : "";
  char* o = out;
  size_t ol = space;
  kuv_to_utf8_r(&st, &p, &len, &o, &ol);
  int n = (int)(space - ol);
  if (terminate) out[n++] = '\0';
  return n;
}

int kuv_from_utf8(const kuv_cs* cs, const char* in, int in_len, char* out, int out_size) {
  if (!out || out_size <= 0) return 0;
  kuv_cs st = private_state(cs);
  int terminate = in_len < 0;
  size_t len = in ? (terminate ? strlen(in) : (size_t)in_len) : 0;
  size_t space = (size_t)out_size - (terminate ? 1 : 0);
  const char* p = in ? in : "";
  char* o = out;
  size_t ol = space;
  kuv_from_utf8_r(&st, &p, &len, &o, &ol);
  /* The call without input writes the closing shift. Without it, text ending in a double-byte
     character would leave a reader in double-byte mode. */
  kuv_from_utf8_r(&st, NULL, NULL, &o, &ol);
  int n = (int)(space - ol);
  if (terminate) out[n++] = '\0';
  return n;
}

int kuv_to_ucs2(const kuv_cs* cs, const char* in, int in_len, kuv_wchar* out, int out_units) {
  if (!out || out_units <= 0) return 0;
  kuv_cs st = private_state(cs);
  int terminate = in_len < 0;
  size_t len = in ? (terminate ? strlen(in) : (size_t)in_len) : 0;
  size_t space = (size_t)out_units - (terminate ? 1 : 0);
  const char* p = in ? in : "";
  kuv_wchar* o = out;
  size_t ol = space;
  kuv_to_ucs2_r(&st, &p, &len, &o, &ol);
  int n = (int)(space - ol);
  if (terminate) out[n++] = 0;
  return n;
}

int kuv_from_ucs2(const kuv_cs* cs, const kuv_wchar* in, int in_len, char* out, int out_size) {
  if (!out || out_size <= 0) return 0;
  kuv_cs st = private_state(cs);
  /* The array stands in for null input, which the reentrant converter would otherwise take as a
     reset request. */
  static const kuv_wchar empty[1] = {0};
  int terminate = in_len < 0;
  size_t len = in ? (terminate ? kuv_wcslen(in) : (size_t)in_len) : 0;
  size_t space = (size_t)out_size - (terminate ? 1 : 0);
  const kuv_wchar* p = in ? in : empty;
  char* o = out;
  size_t ol = space;
  kuv_from_ucs2_r(&st, &p, &len, &o, &ol);
  kuv_from_ucs2_r(&st, NULL, NULL, &o, &ol);
  int n = (int)(space - ol);
  if (terminate) out[n++] = '\0';
  return n;
}

char* kuv_fromu_alloc(const kuv_cs* cs, const char* utf8, int len, int* size_out) {
  size_t l = utf8 ? (len < 0 ? strlen(utf8) : (size_t)len) : 0;
  char* buffer = calloc(1, 2 * l + 1);
  if (!buffer) return NULL;
  /* The length is passed explicitly, so no terminator is written or counted in the reported size.
     The zeroed buffer supplies one when the output leaves the last byte free. */
  int n = kuv_from_utf8(cs, utf8, (int)l, buffer, (int)(2 * l + 1));
  if (size_out) *size_out = n;
  return buffer;
}

char* kuv_tou_alloc(const kuv_cs* cs, const char* in, int len, int* size_out) {
  size_t l = in ? (len < 0 ? strlen(in) : (size_t)len) : 0;
  /* A table entry has 16 bits and so becomes at most three UTF-8 bytes, even when it comes from a
     single input byte. */
  char* buffer = calloc(1, 3 * l + 1);
  if (!buffer) return NULL;
  int n = kuv_to_utf8(cs, in, (int)l, buffer, (int)(3 * l + 1));
  if (size_out) *size_out = n;
  return buffer;
}
