// The QXT container: stream reader, checks and writer.
#include "ixo_qxt.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "brinel_internal.h"

// Sections are encoded into body as they are added, in the byte order fixed at creation. The head
// is not kept here because its length and check word depend on the whole body, so ixo_qxt_finish
// builds it.
struct _ixo_qxt_writer {
  uint32_t kind;
  int32_t byteOrder;
  uint32_t sectionCount = 0;
  std::string body;  // the encoded sections
};

namespace {

// The largest multiple of 4 that fits the 32-bit length word of the head. Container lengths must
// be a multiple of 4, so 0xFFFFFFFD and above can't occur.
constexpr size_t kMaxContainer = 0xFFFFFFFCu;

// Checks shared by ixo_checkWorkitem and ixo_qxt_readHead; xorSize is how
// many bytes the check sum covers.
int checkCommon(const unsigned char* b, size_t size, int32_t* order, uint32_t* declared,
                bool xorDeclaredOnly) {
  // The size test comes first because the reads of the mark and the length word below rely on a
  // full head being there.
  if (b == nullptr || size < IXO_QXT_HEAD_SIZE) return IXO_QXT_INVALID;
  int32_t o = brinel::byteOrderOfMark(b);
  if (o == IXO_BYTE_ORDER_UNKNOWN) return IXO_QXT_BAD_BOM;
  // The length word is stored in the container's own byte order, so it can be read only once the
  // mark has given that order.
  uint32_t len = brinel::loadU32(b + IXO_QXT_LENGTH_OFFSET, o);
  if (len < IXO_QXT_HEAD_SIZE || len % 4 != 0) return IXO_QXT_BAD_LENGTH;
  if (size < len) return IXO_QXT_SHORT;
  // With xorDeclaredOnly, bytes behind the declared length are ignored; otherwise they join the
  // sum. Four trailing bytes that are not all zero therefore pass ixo_qxt_readHead but give
  // IXO_QXT_BAD_XOR in ixo_checkWorkitem.
  if (ixo_qxt_xorWords(b, xorDeclaredOnly ? len : size) != 0) return IXO_QXT_BAD_XOR;
  *order = o;
  *declared = len;
  return IXO_QXT_OK;
}

}  // namespace

extern "C" {

// The stream keeps a pointer to the caller's buffer and copies nothing, so the buffer must outlive
// the stream.
ixo_stream_t* ixo_createStreamFromBuffer(const void* buffer, size_t size) {
  if (buffer == nullptr) return nullptr;
  auto* s = static_cast<ixo_stream_t*>(std::malloc(sizeof(ixo_stream_t)));
  if (s == nullptr) return nullptr;
  s->start = static_cast<const unsigned char*>(buffer);
  s->maxSize = size;
  s->pos = 0;
  // ixo_decIntA refuses to read while the order is unknown, so ixo_decByteOrder has to succeed
  // first.
  s->byteOrder = IXO_BYTE_ORDER_UNKNOWN;
  s->owned = 0;
  return s;
}

// Takes the order from the mark at the start of the buffer, wherever pos stands, and moves pos
// behind the mark. On failure the stream stays as it was.
int32_t ixo_decByteOrder(ixo_stream_t* stream) {
  if (stream == nullptr || stream->start == nullptr || stream->maxSize < 4) {
    return IXO_BYTE_ORDER_UNKNOWN;
  }
  int32_t o = brinel::byteOrderOfMark(stream->start);
  if (o == IXO_BYTE_ORDER_UNKNOWN) return o;
  stream->byteOrder = o;
  stream->pos = 4;
  return o;
}

// Reads at an absolute offset and neither uses nor moves pos. On -1 the value is left untouched.
int ixo_decIntA(ixo_stream_t* stream, size_t offset, int32_t* value) {
  if (stream == nullptr || value == nullptr || stream->start == nullptr) return -1;
  if (stream->byteOrder != IXO_BYTE_ORDER_LITTLE && stream->byteOrder != IXO_BYTE_ORDER_BIG) {
    return -1;
  }
  // Subtracting after the first test avoids the overflow that offset + 4 could have. With maxSize
  // 10, offset 6 is the last one accepted; offset 7 leaves 3 bytes and fails.
  if (offset > stream->maxSize || stream->maxSize - offset < 4) return -1;
  *value = static_cast<int32_t>(brinel::loadU32(stream->start + offset, stream->byteOrder));
  return 0;
}

void ixo_free(void* p) { std::free(p); }

// XORs the buffer as words in host order, filling a short last word with zero bytes. The bytes 01
// 02 03 04 05 06 give 04 04 03 04 in memory.
uint32_t ixo_qxt_xorWords(const void* buffer, size_t size) {
  if (buffer == nullptr) return 0;
  const auto* b = static_cast<const unsigned char*>(buffer);
  uint32_t x = 0;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t w;
    // Copying the word lets the buffer start at an address that isn't aligned for uint32_t.
    std::memcpy(&w, b + i, 4);
    x ^= w;
  }
  if (i < size) {
    unsigned char last[4] = {0, 0, 0, 0};
    std::memcpy(last, b + i, size - i);
    uint32_t w;
    std::memcpy(&w, last, 4);
    x ^= w;
  }
  return x;
}

int ixo_checkWorkitem(const void* buffer, size_t size) {
  int32_t order;
  uint32_t len;
  return checkCommon(static_cast<const unsigned char*>(buffer), size, &order, &len, false);
}

// Checks the head and then walks all sections, so a successful result means ixo_qxt_nextSection
// can step through the same buffer. head is filled only on success and may be null when just the
// check is wanted.
int ixo_qxt_readHead(const void* buffer, size_t size, ixo_qxt_head_t* head) {
  const auto* b = static_cast<const unsigned char*>(buffer);
  int32_t order;
  uint32_t len;
  int rc = checkCommon(b, size, &order, &len, true);
  if (rc != IXO_QXT_OK) return rc;
  uint32_t version = brinel::loadU32(b + 12, order);
  uint32_t count = brinel::loadU32(b + 16, order);
  if (version != IXO_QXT_VERSION) return IXO_QXT_BAD_LAYOUT;
  // Every section needs at least its 8-byte head, which bounds the count
  // before the walk.
  if (count > (len - IXO_QXT_HEAD_SIZE) / 8) return IXO_QXT_BAD_LAYOUT;
  size_t off = IXO_QXT_HEAD_SIZE;
  for (uint32_t n = 0; n < count; ++n) {
    // off never passes len, because each step adds no more than what was left, so this unsigned
    // subtraction can't wrap.
    if (len - off < 8) return IXO_QXT_BAD_LAYOUT;
    uint32_t plen = brinel::loadU32(b + off + 4, order);
    // Payloads are padded to whole words, so a length of 5 takes 8 bytes.
    size_t padded = (static_cast<size_t>(plen) + 3) / 4 * 4;
    if (padded > len - off - 8) return IXO_QXT_BAD_LAYOUT;
    off += 8 + padded;
  }
  // The sections must end exactly at the declared length; leftover words are refused as well as
  // missing ones.
  if (off != len) return IXO_QXT_BAD_LAYOUT;
  if (head != nullptr) {
    head->byteOrder = order;
    head->kind = brinel::loadU32(b + 4, order);
    head->length = len;
    head->version = version;
    head->sectionCount = count;
  }
  return IXO_QXT_OK;
}

// Returns 1 for each section and 0 at the end or on a section that doesn't fit, leaving offset
// unchanged then. The actual buffer size isn't passed in, so head must come from a successful
// ixo_qxt_readHead on the same buffer. section->data points into that buffer.
int ixo_qxt_nextSection(const void* buffer, const ixo_qxt_head_t* head, size_t* offset,
                        ixo_qxt_section_t* section) {
  if (buffer == nullptr || head == nullptr || offset == nullptr || section == nullptr) return 0;
  const auto* b = static_cast<const unsigned char*>(buffer);
  // Zero can mean "start" because no section begins inside the head.
  size_t off = *offset == 0 ? IXO_QXT_HEAD_SIZE : *offset;
  if (off >= head->length || head->length - off < 8) return 0;
  uint32_t plen = brinel::loadU32(b + off + 4, head->byteOrder);
  size_t padded = (static_cast<size_t>(plen) + 3) / 4 * 4;
  if (padded > head->length - off - 8) return 0;
  section->tag = brinel::loadU32(b + off, head->byteOrder);
  // This is the length without padding, while the offset below moves on by the padded size.
  section->length = plen;
  section->data = b + off + 8;
  *offset = off + 8 + padded;
  return 1;
}

uint32_t ixo_qxt_decU32(const void* p, int32_t byteOrder) {
  return brinel::loadU32(static_cast<const unsigned char*>(p), byteOrder);
}

ixo_qxt_writer_t* ixo_qxt_createWriter(uint32_t kind, int32_t byteOrder) {
  if (byteOrder != IXO_BYTE_ORDER_LITTLE && byteOrder != IXO_BYTE_ORDER_BIG) return nullptr;
  // The non-throwing form turns a failed allocation into a null result, so no exception reaches a
  // C caller.
  auto* w = new (std::nothrow) _ixo_qxt_writer;
  if (w == nullptr) return nullptr;
  w->kind = kind;
  w->byteOrder = byteOrder;
  return w;
}

int ixo_qxt_addSection(ixo_qxt_writer_t* writer, uint32_t tag, const void* data, uint32_t length) {
  // A null pointer is accepted for an empty section, which then consists of its 8-byte head alone.
  if (writer == nullptr || (data == nullptr && length != 0)) return -1;
  size_t padded = (static_cast<size_t>(length) + 3) / 4 * 4;
  if (IXO_QXT_HEAD_SIZE + writer->body.size() + 8 + padded > kMaxContainer) return -1;
  try {
    brinel::appendU32(writer->body, tag, writer->byteOrder);
    brinel::appendU32(writer->body, length, writer->byteOrder);
    if (length != 0) writer->body.append(static_cast<const char*>(data), length);
    brinel::padTo4(writer->body);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  ++writer->sectionCount;
  return 0;
}

int ixo_qxt_addU32Section(ixo_qxt_writer_t* writer, uint32_t tag, uint32_t value) {
  if (writer == nullptr) return -1;
  std::string v;
  brinel::appendU32(v, value, writer->byteOrder);
  return ixo_qxt_addSection(writer, tag, v.data(), 4);
}

// The terminating zero is not stored, so a reader has to go by the section's length.
int ixo_qxt_addTextSection(ixo_qxt_writer_t* writer, uint32_t tag, const char* text) {
  if (text == nullptr) return -1;
  size_t n = std::strlen(text);
  // Tested before the cast below, which would otherwise cut a longer size to 32 bits.
  if (n > kMaxContainer) return -1;
  return ixo_qxt_addSection(writer, tag, text, static_cast<uint32_t>(n));
}

int32_t ixo_qxt_writerByteOrder(const ixo_qxt_writer_t* writer) {
  return writer == nullptr ? IXO_BYTE_ORDER_UNKNOWN : writer->byteOrder;
}

// Leaves the writer unchanged, so it must still be deleted. The buffer comes from malloc and is
// the caller's to release with ixo_free.
int ixo_qxt_finish(const ixo_qxt_writer_t* writer, void** buffer, size_t* length) {
  if (writer == nullptr || buffer == nullptr || length == nullptr) return -1;
  size_t total = IXO_QXT_HEAD_SIZE + writer->body.size();
  if (total > kMaxContainer) return -1;
  auto* out = static_cast<unsigned char*>(std::malloc(total));
  if (out == nullptr) return -1;
  std::string head;
  int32_t o = writer->byteOrder;
  brinel::appendU32(head, IXO_QXT_BOM, o);
  brinel::appendU32(head, writer->kind, o);
  brinel::appendU32(head, static_cast<uint32_t>(total), o);
  brinel::appendU32(head, IXO_QXT_VERSION, o);
  brinel::appendU32(head, writer->sectionCount, o);
  // The check word must be zero while the sum is taken, or its old value would be part of the
  // result.
  brinel::appendU32(head, 0, o);
  brinel::appendU32(head, 0, o);
  std::memcpy(out, head.data(), IXO_QXT_HEAD_SIZE);
  if (!writer->body.empty()) std::memcpy(out + IXO_QXT_HEAD_SIZE, writer->body.data(), writer->body.size());
  // The check word is stored as the XOR of every other word, so the whole
  // buffer XORs to 0 whatever the byte order.
  uint32_t check = ixo_qxt_xorWords(out, total);
  // Stored in host order, not the writer's, because ixo_qxt_xorWords also loads words in host
  // order. Swapping it here would keep the sum from reaching 0.
  std::memcpy(out + IXO_QXT_CHECK_OFFSET, &check, 4);
  *buffer = out;
  *length = total;
  return 0;
}

void ixo_qxt_deleteWriter(ixo_qxt_writer_t* writer) { delete writer; }

}  // extern "C"
