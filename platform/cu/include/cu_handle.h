/* Resource handles.
 *
 * A qn_resource_handle is five unsigned 32-bit words, 20 bytes, in host byte
 * order:
 *   header  low 16 bits: flags, bit 0x4000 set for a fixed resource (one
 *           that lives on one node); the other bits are 0.
 *           high 16 bits: the resource class id.
 *   id1     high 32 bits of the 64-bit id of the node that made (for a fixed
 *           resource: that holds) the resource
 *   id2     low 32 bits of that node id
 *   id3,id4 the resource's unique id on that node
 * The all-zero handle is the invalid (null) handle.
 *
 * Handles are compared only with cu_rsrcs_are_same (all five words) and
 * ordered with cu_rsrcs_compare_1 (header, then id1..id4, each unsigned).
 * All calls are pure functions of their arguments: safe from any thread.
 */
#ifndef QN_CU_HANDLE_H
#define QN_CU_HANDLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qn_resource_handle {
  uint32_t header;
  uint32_t id1;
  uint32_t id2;
  uint32_t id3;
  uint32_t id4;
} qn_resource_handle;

#if defined(__cplusplus)
static_assert(sizeof(qn_resource_handle) == 20, "a resource handle is five 32-bit words");
#else
_Static_assert(sizeof(qn_resource_handle) == 20, "a resource handle is five 32-bit words");
#endif

/* Bit of the header's low 16 bits that marks a fixed resource. */
#define CU_RSRC_FIXED_BIT 0x4000u

/* The six-word text of a handle: the header's low and high 16-bit halves,
 * then id1..id4 ("0x4000 0x0005 0x00000000 0x00000001 0x0000002a 0x00000007").
 * This is the form of selections such as AggregateResource=="...". */
#define CU_RSRC_HNDL_FMT "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x"
/* Room for the six-word text and its terminator. */
#define CU_RSRC_HNDL_STR_LEN 58
/* The five-word text: header, id1..id4 ("0x00054000 0x00000000 ..."). */
#define CU_RSRC_HNDL_FMT5 "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x"
#define CU_RSRC_HNDL_STR5_LEN 55

/* The invalid handle (all zero); never changed, never freed. */
extern const qn_resource_handle* const cu_ptr_invld_rsrc_hndl;

/* Makes a handle. Returns 0, or -1 when `out` is NULL. */
int cu_mk_resource_handle_1(uint16_t class_id, uint64_t node_id, int fixed, uint32_t unique1,
                            uint32_t unique2, qn_resource_handle* out);

/* 1 when both handles have the same five words (two NULLs are the same),
 * else 0. */
int cu_rsrcs_are_same(const qn_resource_handle* a, const qn_resource_handle* b);

/* <0, 0 or >0 as `a` orders before, with or after `b`: header first, then
 * id1..id4, each as unsigned; NULL orders before every handle. */
int cu_rsrcs_compare_1(const qn_resource_handle* a, const qn_resource_handle* b);

/* The class id (in the low 16 bits; 0 for NULL). */
uint32_t cu_get_resource_class_id_1(const qn_resource_handle* h);
uint32_t cu_get_resource_class_id(const qn_resource_handle* h);

/* The node id (0 for NULL). */
uint64_t cu_get_resource_node_id_1(const qn_resource_handle* h);

/* 1 when the handle is that of a fixed resource, else 0 (also for NULL). */
int cu_rsrc_is_fixed_1(const qn_resource_handle* h);

/* Writes the six-word (CU_RSRC_HNDL_FMT) or the five-word text of `h` into
 * `buf` of `len` bytes. Returns `buf`, or NULL (with `buf` empty when there
 * is room for that) when `h` or `buf` is NULL or the text does not fit. */
char* cu_rsrc_hndl_to_str_1(const qn_resource_handle* h, char* buf, size_t len);
char* cu_rsrc_hndl_to_str5_1(const qn_resource_handle* h, char* buf, size_t len);

/* Reads a handle written in the six-word or the five-word form (blanks
 * between words, hexadecimal with or without "0x"; in the six-word form the
 * first two words are at most 0xffff). The whole text must be the handle,
 * surrounding blanks aside. Returns 0, or -1 with `*out` untouched. */
int cu_rsrc_hndl_from_str_1(const char* text, qn_resource_handle* out);

#ifdef __cplusplus
}
#endif

#endif /* QN_CU_HANDLE_H */
