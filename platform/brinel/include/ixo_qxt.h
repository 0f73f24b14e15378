/* The QXT container: the byte format of logic decks, engine command buffers
 * (work items) and engine event data, and the stream reader over it.
 *
 * Layout (docs/formats/logic-deck.md has the full description): a 28-byte
 * head of seven 32-bit words, then sections.
 *
 *   offset  0  byte-order mark IXO_QXT_BOM in the writer's byte order
 *   offset  4  kind (IXO_QXT_KIND_*)
 *   offset  8  total length in bytes, head included, a multiple of 4, >= 28
 *   offset 12  format version (IXO_QXT_VERSION)
 *   offset 16  number of sections
 *   offset 20  reserved, 0
 *   offset 24  check word: chosen so that the XOR of all 32-bit words of
 *              the buffer, taken as stored, is 0
 *   offset 28  sections: tag (u32), payload length in bytes (u32), payload,
 *              zero bytes up to the next multiple of 4
 *
 * Every integer is in the byte order the mark declares. Readers accept both
 * orders; writers here write little-endian unless told otherwise.
 *
 * Ownership: buffers handed out by this library (ixo_qxt_finish, the event
 * data builder) are malloc'd and released with ixo_free. A stream from
 * ixo_createStreamFromBuffer does not copy: the buffer must outlive it.
 *
 * Thread safety: calls keep no state of their own; a writer or a stream is
 * used by one thread at a time.
 */
#ifndef QN_BRINEL_IXO_QXT_H
#define QN_BRINEL_IXO_QXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IXO_QXT_BOM 0x51585442u /* "QXTB" when stored big-endian, "BTXQ" little-endian */
#define IXO_QXT_VERSION 1u
#define IXO_QXT_HEAD_SIZE 28u
#define IXO_QXT_LENGTH_OFFSET 8u
#define IXO_QXT_CHECK_OFFSET 24u

/* Byte orders, as ixo_decByteOrder answers them. */
#define IXO_BYTE_ORDER_UNKNOWN 0
#define IXO_BYTE_ORDER_LITTLE 1
#define IXO_BYTE_ORDER_BIG 2

/* Container kinds (offset 4). */
#define IXO_QXT_KIND_LOGIC_DECK 1u
#define IXO_QXT_KIND_COMMAND_BUFFER 2u
#define IXO_QXT_KIND_EVENT_DATA 3u

/* Section tags: four ASCII letters, the first in the highest byte. */
#define IXO_QXT_TAG(a, b, c, d) \
  ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))
#define IXO_QXT_SEC_STAMP IXO_QXT_TAG('S', 'T', 'M', 'P')   /* deck: stamp text */
#define IXO_QXT_SEC_LEVEL IXO_QXT_TAG('L', 'E', 'V', 'L')   /* deck: logic level, one u32 */
#define IXO_QXT_SEC_COMMAND IXO_QXT_TAG('C', 'M', 'N', 'D') /* command buffer: one command text */
#define IXO_QXT_SEC_TABLE IXO_QXT_TAG('T', 'A', 'B', 'L')   /* event data: one table */

/* Logic levels of the two decks (IXO_QXT_SEC_LEVEL). */
#define IXO_QXT_LOGIC_LEVEL_BASE 1u
#define IXO_QXT_LOGIC_LEVEL_R3 3u

/* Results of the checks. */
#define IXO_QXT_OK 0
#define IXO_QXT_INVALID 1    /* NULL, or 27 bytes or less */
#define IXO_QXT_BAD_BOM 2    /* no byte-order mark at offset 0 */
#define IXO_QXT_BAD_LENGTH 3 /* declared length below 28 or not a multiple of 4 */
#define IXO_QXT_SHORT 4      /* buffer shorter than its declared length */
#define IXO_QXT_BAD_XOR 5    /* the 32-bit words do not XOR to 0 */
#define IXO_QXT_BAD_LAYOUT 6 /* version, section count or a section does not fit */

/* ---- The stream reader ------------------------------------------------ */

/* A read position over a buffer. Fields may be read; change them only
 * through the calls here. */
typedef struct _ixo_stream {
  const unsigned char* start; /* first byte */
  size_t maxSize;             /* bytes that may be read from start */
  size_t pos;                 /* next byte a relative read takes */
  int32_t byteOrder;          /* IXO_BYTE_ORDER_*, set by ixo_decByteOrder */
  int32_t owned;              /* 1 when start is a copy owned by the stream */
} ixo_stream_t;

/* A reader over size bytes at buffer, without a copy; release it with
 * ixo_free (or ixo_deleteStream). NULL for a NULL buffer or no memory. */
ixo_stream_t* ixo_createStreamFromBuffer(const void* buffer, size_t size);

/* Reads the byte-order mark at offset 0, remembers the order and moves the
 * position behind it. Answers IXO_BYTE_ORDER_LITTLE or _BIG, or
 * IXO_BYTE_ORDER_UNKNOWN when the mark is missing or the buffer is shorter
 * than 4 bytes (the order then stays unknown). */
int32_t ixo_decByteOrder(ixo_stream_t* stream);

/* Reads the signed 32-bit integer at absolute offset `offset` in the
 * stream's byte order into *value. 0 on success; -1 (and *value untouched)
 * when the order is unknown, the 4 bytes lie beyond maxSize, or an argument
 * is NULL. */
int ixo_decIntA(ixo_stream_t* stream, size_t offset, int32_t* value);

/* Releases anything this library handed out with malloc: a stream from
 * either constructor, a finished buffer. NULL is ignored. */
void ixo_free(void* p);

/* ---- Checks ---------------------------------------------------------- */

/* XOR of the 32-bit words of size bytes as stored; a last partial word
 * counts as if padded with zero bytes. */
uint32_t ixo_qxt_xorWords(const void* buffer, size_t size);

/* The work-item checks, in this order: at least 28 bytes (else
 * IXO_QXT_INVALID), the byte-order mark (IXO_QXT_BAD_BOM), a declared
 * length of at least 28 and a multiple of 4 (IXO_QXT_BAD_LENGTH), no more
 * than size (IXO_QXT_SHORT), and the words of all size bytes XOR to 0
 * (IXO_QXT_BAD_XOR). IXO_QXT_OK when all pass. */
int ixo_checkWorkitem(const void* buffer, size_t size);

/* The head of a checked container. */
typedef struct _ixo_qxt_head {
  int32_t byteOrder;     /* IXO_BYTE_ORDER_LITTLE or _BIG */
  uint32_t kind;         /* IXO_QXT_KIND_* (any value is handed back) */
  uint32_t length;       /* declared total length */
  uint32_t version;      /* IXO_QXT_VERSION */
  uint32_t sectionCount; /* number of sections */
} ixo_qxt_head_t;

/* One section: data points into the checked buffer. */
typedef struct _ixo_qxt_section {
  uint32_t tag;
  uint32_t length;
  const unsigned char* data;
} ixo_qxt_section_t;

/* Full check of a container: the work-item checks over the declared length
 * (bytes beyond it are ignored), then the version and that exactly
 * sectionCount sections fill the rest (IXO_QXT_BAD_LAYOUT otherwise).
 * Fills *head on IXO_QXT_OK. */
int ixo_qxt_readHead(const void* buffer, size_t size, ixo_qxt_head_t* head);

/* Walks the sections of a buffer that passed ixo_qxt_readHead. *offset
 * starts at 0; each call fills *section, advances *offset and answers 1, or
 * answers 0 after the last section. */
int ixo_qxt_nextSection(const void* buffer, const ixo_qxt_head_t* head, size_t* offset,
                        ixo_qxt_section_t* section);

/* A 32-bit word at p in the given byte order. */
uint32_t ixo_qxt_decU32(const void* p, int32_t byteOrder);

/* ---- The writer ------------------------------------------------------ */

typedef struct _ixo_qxt_writer ixo_qxt_writer_t;

/* A writer of a container of the given kind and byte order
 * (IXO_BYTE_ORDER_LITTLE or _BIG); NULL for another order or no memory. */
ixo_qxt_writer_t* ixo_qxt_createWriter(uint32_t kind, int32_t byteOrder);

/* Appends a section with length raw payload bytes (the caller encodes them
 * in the writer's order). 0 on success, -1 on no memory, a NULL writer, a
 * NULL data with a nonzero length, or a container that would pass 4 GiB. */
int ixo_qxt_addSection(ixo_qxt_writer_t* writer, uint32_t tag, const void* data, uint32_t length);

/* Appends a section holding one 32-bit word in the writer's order. */
int ixo_qxt_addU32Section(ixo_qxt_writer_t* writer, uint32_t tag, uint32_t value);

/* Appends a section holding the bytes of text (no terminator). */
int ixo_qxt_addTextSection(ixo_qxt_writer_t* writer, uint32_t tag, const char* text);

/* The writer's byte order. */
int32_t ixo_qxt_writerByteOrder(const ixo_qxt_writer_t* writer);

/* Makes the finished container: *buffer (release with ixo_free) and
 * *length. The writer stays usable. 0 on success, -1 otherwise (outputs
 * untouched). */
int ixo_qxt_finish(const ixo_qxt_writer_t* writer, void** buffer, size_t* length);

/* Releases a writer; NULL is ignored. */
void ixo_qxt_deleteWriter(ixo_qxt_writer_t* writer);

#ifdef __cplusplus
}
#endif

#endif /* QN_BRINEL_IXO_QXT_H */
