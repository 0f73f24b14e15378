/* The framework's values: data-type codes, the value union, arrays,
 * structured data, binaries, and the attribute records a control point
 * receives and answers with. Usable from C and C++. Built as the library
 * qn_values, which the framework (qn_rmf) and the registry (qn_registry)
 * both link, so that the bytes and the packed layout come from one place.
 *
 * Memory model. Every value the framework itself makes (RMMakeSdImm,
 * RMCopyValue into a fresh block, RMDupValue, RMDecodeValue, a value read
 * from a registry table) is one packed block: the pointed-to object and
 * everything it points to lie in a single malloc'd allocation, so the
 * owner frees it with RMFreeValue (or plain free() of the pointer member).
 * Values built element by element by a program (an array whose texts were
 * strdup'd one by one) are freed with RMFreeValueDeep, which frees every
 * nested pointer and then the top object. Both free nothing for a
 * non-pointer type and ignore a NULL pointer.
 *
 * In-memory records hold native pointers and never cross a process or a
 * file as they are: RMEncodeValue/RMDecodeValue give the portable byte form
 * (little endian, fixed widths, checked on decode; docs/formats/values.md)
 * for that.
 *
 * Thread safety: every call here is a pure function of its arguments and
 * may be made from any thread; a value is not locked, so one value must not
 * be changed while another thread reads it.
 */
#ifndef QN_RMF_QN_VALUE_H
#define QN_RMF_QN_VALUE_H

#include <stddef.h>
#include <stdint.h>

#include <cu_handle.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data-type codes. The scalar and pointer codes 2..11 have array codes
 * 13..22 in the same order (array code = scalar code + 11). */
typedef enum qn_data_type {
  QN_UNKNOWN = 0,
  QN_NONE = 1, /* no data: an event-like attribute; reported as the 32-bit word 1 */
  QN_INT32 = 2,
  QN_UINT32 = 3,
  QN_INT64 = 4,
  QN_UINT64 = 5,
  QN_FLOAT32 = 6,
  QN_FLOAT64 = 7,
  QN_CHAR_PTR = 8,         /* NUL-terminated text */
  QN_BINARY_PTR = 9,       /* qn_binary_t: a length and that many bytes */
  QN_RSRC_HANDLE_PTR = 10, /* qn_resource_handle (20 bytes) */
  QN_SD_PTR = 11,          /* qn_structured_data */
  QN_RESERVED_12 = 12,     /* reserved: never made nor accepted */
  QN_INT32_ARRAY = 13,
  QN_UINT32_ARRAY = 14,
  QN_INT64_ARRAY = 15,
  QN_UINT64_ARRAY = 16,
  QN_FLOAT32_ARRAY = 17,
  QN_FLOAT64_ARRAY = 18,
  QN_CHAR_PTR_ARRAY = 19,
  QN_BINARY_PTR_ARRAY = 20,
  QN_RSRC_HANDLE_PTR_ARRAY = 21,
  QN_SD_PTR_ARRAY = 22,
  /* Keeps the code 32 bits wide, so that any code received from elsewhere
   * can be held and checked. */
  QN_DATA_TYPE_32BIT = 0x7fffffff
} qn_data_type_t;

/* Number of data-type codes (QN_UNKNOWN .. QN_SD_PTR_ARRAY). */
#define QN_DATA_TYPE_COUNT 23

struct qn_binary;
struct qn_structured_data;
struct qn_array;

/* A value: which member holds is said by a data-type code kept beside it. */
typedef union qn_value {
  int32_t i32;                   /* QN_INT32 */
  uint32_t u32;                  /* QN_UINT32, and QN_NONE (the word 1) */
  int64_t i64;                   /* QN_INT64 */
  uint64_t u64;                  /* QN_UINT64 */
  float f32;                     /* QN_FLOAT32 */
  double f64;                    /* QN_FLOAT64 */
  char* str;                     /* QN_CHAR_PTR */
  struct qn_binary* bin;         /* QN_BINARY_PTR */
  qn_resource_handle* rh;        /* QN_RSRC_HANDLE_PTR */
  struct qn_structured_data* sd; /* QN_SD_PTR */
  struct qn_array* array;        /* every *_ARRAY code */
  void* ptr;                     /* any pointer member, untyped */
} qn_value_t;

/* A binary: `length` bytes follow the length. */
typedef struct qn_binary {
  uint32_t length;
  unsigned char data[];
} qn_binary_t;

/* One element of a structured value. */
typedef struct qn_sd_element {
  qn_data_type_t data_type;
  qn_value_t value;
} qn_sd_element_t;

/* A structured value: `element_count` (data type, value) pairs. */
typedef struct qn_structured_data {
  uint32_t element_count;
  qn_sd_element_t elements[];
} qn_structured_data;
typedef qn_structured_data qn_structured_data_t;

/* An array: `element_count` values, all of the array's element type
 * (QN_UINT32 for a QN_UINT32_ARRAY ...), which the array's code says. */
typedef struct qn_array {
  uint32_t element_count;
  qn_value_t elements[];
} qn_array;
typedef qn_array qn_array_t;

/* Attribute identifier: the row index of the attribute in its table. */
typedef uint32_t rm_attribute_id_t;

/* An attribute value as the framework hands it to and from a control point. */
typedef struct rm_attribute_value {
  rm_attribute_id_t rm_attribute_id;
  qn_data_type_t rm_data_type;
  qn_value_t rm_value;
} rm_attribute_value;
typedef rm_attribute_value rm_attribute_value_t;

/* One request to monitor a dynamic attribute: its id and the reporting
 * interval in seconds (0: the attribute's own). */
typedef struct rm_monitoring_data {
  rm_attribute_id_t rm_attribute_id;
  uint32_t rm_reporting_interval;
} rm_monitoring_data;
typedef rm_monitoring_data rm_monitoring_data_t;

#if defined(__cplusplus)
static_assert(sizeof(qn_data_type_t) == 4, "data-type codes are 32 bits");
static_assert(sizeof(qn_value_t) == 8, "a value is 8 bytes");
#else
_Static_assert(sizeof(qn_data_type_t) == 4, "data-type codes are 32 bits");
_Static_assert(sizeof(qn_value_t) == 8, "a value is 8 bytes");
#endif

/* ---- Type properties (pure; unknown codes answer 0 / QN_UNKNOWN) ---- */

/* 1 for a code in QN_UNKNOWN+1 .. QN_SD_PTR_ARRAY other than the reserved one. */
int RMIsValidDataType(qn_data_type_t type);
/* 1 when the value's member is a pointer: texts, binaries, handles,
 * structured values and every array. */
int RMIsPointerType(qn_data_type_t type);
/* 1 for the array codes 13..22. */
int RMIsArrayType(qn_data_type_t type);
/* The element type of an array code (QN_UINT32 for QN_UINT32_ARRAY), else QN_UNKNOWN. */
qn_data_type_t RMArrayElementType(qn_data_type_t type);
/* The array code of an element type (QN_UINT32_ARRAY for QN_UINT32), else QN_UNKNOWN. */
qn_data_type_t RMArrayTypeOf(qn_data_type_t element_type);
/* The code's name ("QN_UINT32"), "QN_UNKNOWN" for a code out of range. Static text. */
const char* RMDataTypeName(qn_data_type_t type);

/* ---- Making, sizing, copying, freeing ---- */

/* Builds a packed structured value of `count` elements from immediate
 * (data type, value) pairs given as variadic arguments: the type as an
 * int (qn_data_type_t), then the value as
 *   QN_NONE: nothing;  QN_INT32/QN_UINT32: int/unsigned;  QN_INT64/QN_UINT64:
 *   int64_t/uint64_t;  QN_FLOAT32/QN_FLOAT64: double;  pointer types: a
 *   pointer (const char*, const qn_binary_t*, const qn_resource_handle*,
 *   const qn_structured_data*, const qn_array_t*), deep-copied into the
 *   block; a NULL pointer stays NULL.
 * Returns the new value (free with free() or RMFreeValue(QN_SD_PTR, ...)),
 * or NULL for an unusable type (errno EINVAL) or when memory runs out
 * (errno ENOMEM). */
qn_structured_data* RMMakeSdImm(uint32_t count, ...);

/* The same from an element table (`elements` may be NULL when count is 0). */
qn_structured_data* RMMakeSd(const qn_sd_element_t* elements, uint32_t count);

/* A packed binary of `length` bytes copied from `data` (may be NULL for
 * all-zero bytes). NULL when memory runs out. */
qn_binary_t* RMMakeBinary(const void* data, uint32_t length);

/* A packed array of `count` elements of `array_type` copied from
 * `elements` (deep copies of pointer elements). NULL for a non-array code
 * or when memory runs out. */
qn_array_t* RMMakeArray(qn_data_type_t array_type, const qn_value_t* elements, uint32_t count);

/* Number of bytes a packed copy of what `value` points to takes (0 for a
 * non-pointer type or a NULL pointer). A value that nests deeper than
 * QN_VALUE_MAX_DEPTH levels or uses an unusable type gives (size_t)-1. */
size_t RMSizeValue(qn_data_type_t type, const qn_value_t* value);

/* Copies `src` into `dst`. For a pointer type, the pointed-to data is packed
 * into `buffer` (`size` bytes, at least RMSizeValue's answer, aligned for
 * any type) and dst's pointer points into it; with `buffer` NULL a new
 * block is allocated (the caller owns it). Returns the bytes used, or
 * (size_t)-1 (dst untouched) when the buffer is too small, the value is
 * unusable or memory runs out. Non-pointer types copy the member and use 0
 * bytes. */
size_t RMCopyValue(qn_data_type_t type, const qn_value_t* src, qn_value_t* dst, void* buffer, size_t size);

/* A packed deep copy (new block) of `src` into `dst`: 0 on success, -1
 * (dst untouched) otherwise. */
int RMDupValue(qn_data_type_t type, const qn_value_t* src, qn_value_t* dst);

/* Frees a packed value (one block) and clears the pointer. */
void RMFreeValue(qn_data_type_t type, qn_value_t* value);
/* Frees a value built element by element: nested pointers, then the top. */
void RMFreeValueDeep(qn_data_type_t type, qn_value_t* value);

/* 1 when both values hold the same data (texts by bytes, handles by all
 * five words, binaries by length and bytes, structured data element by
 * element including types, arrays element by element), else 0. */
int RMValuesEqual(qn_data_type_t type, const qn_value_t* a, const qn_value_t* b);

/* Frees the pointer members of `count` attribute values (packed values)
 * and then, when `free_array` is non-zero, the array itself. */
void RMFreeAttributeValues(rm_attribute_value* values, uint32_t count, int free_array);

/* ---- Portable byte form ----
 * (docs/formats/values.md) Little endian: u32 type, then the type's data:
 * 4 bytes for 32-bit numbers and floats, 8 for 64-bit ones, nothing for
 * QN_NONE; a pointer type starts with a u8 presence flag (0 NULL, 1
 * present), then: text u32 length + bytes (no NUL); binary u32 length +
 * bytes; handle 5 x u32; structured data u32 count + per element (u32 type
 * + data); array u32 count + per element the element type's data (no type
 * word). Reading checks every length and count against the bytes that
 * remain and refuses unknown types, the reserved code, presence flags other
 * than 0 and 1, texts holding a NUL and nesting deeper than
 * QN_VALUE_MAX_DEPTH levels below the value itself. */

/* Deepest nesting (structured data in arrays in ...) a value may have, in
 * levels below the value itself; the copies, frees and the byte form all
 * refuse deeper values. */
#define QN_VALUE_MAX_DEPTH 32

/* Bytes RMEncodeValue writes, or (size_t)-1 when the value is unusable. */
size_t RMEncodedSize(qn_data_type_t type, const qn_value_t* value);
/* Writes the byte form into `out` (`size` bytes). Returns bytes written or
 * (size_t)-1 when it does not fit or the value is unusable. */
size_t RMEncodeValue(qn_data_type_t type, const qn_value_t* value, void* out, size_t size);
/* Reads one value from `in` (`size` bytes): sets *type and *value (a new
 * packed block for pointer types) and returns the bytes read, or (size_t)-1
 * for a torn, oversized or unknown form, or when memory runs out (nothing
 * allocated, outputs untouched). Bytes after the value are not looked at. */
size_t RMDecodeValue(const void* in, size_t size, qn_data_type_t* type, qn_value_t* value);
/* Checks one value in the byte form as RMDecodeValue would, without
 * allocating: returns the bytes it takes (and its type in *type, when
 * `type` is not NULL), or (size_t)-1. On a refusal *reason (when not NULL)
 * receives a static text saying why ("torn", "unknown data type", "bad
 * presence flag", "text holds a NUL byte", "count past the end", "nests too
 * deep") and *offset (when not NULL) the byte where it was found. */
size_t RMCheckEncodedValue(const void* in, size_t size, qn_data_type_t* type, const char** reason,
                           size_t* offset);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QN_RMF_QN_VALUE_H */
