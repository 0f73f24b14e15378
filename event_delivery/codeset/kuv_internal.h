/* Shared between the units of the code-set service. */
#ifndef KUV_INTERNAL_H
#define KUV_INTERNAL_H

#include "kuv_codeset.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Table image layout. */
#define KUV_TAB_MAP_OFFSET 0
#define KUV_TAB_MAGIC_OFFSET 8
#define KUV_TAB_MAGIC "ucv"
#define KUV_TAB_NAME_OFFSET 16
#define KUV_TAB_NAME_LEN 22
#define KUV_TAB_GB_RANGE_OFFSET 38
#define KUV_TAB_CLASS_OFFSET 48
#define KUV_TAB_SCHEME_OFFSET 50
#define KUV_TAB_SUBST_CHAR_OFFSET 58
#define KUV_TAB_SUBST_BYTE_OFFSET 60
#define KUV_TAB_PAGE_INDEX_OFFSET 224
#define KUV_TAB_BYTE_MAP_OFFSET 736
#define KUV_TAB_LENGTH_MAP_OFFSET 1248
#define KUV_TAB_MIN_SIZE 1760
#define KUV_SCHEME_EBCDIC_SBCS 0x1100

/* Built-in code page 1047 towards Unicode (0x15 as 0x25). */
extern const uint16_t kuv_ebcdic1047[256];
int kuv_ebcdic_invariant_byte(unsigned b);
/* The EBCDIC byte of an invariant Unicode value, or -1. */
int kuv_ebcdic_from_invariant(unsigned u);

/* Host-order UTF-16 name for iconv. */
const char* kuv_iconv_utf16_name(void);

#ifdef __cplusplus
}
#endif

#endif
