#include "publisher/PubStreamReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "publisher/pub_msg.h"

namespace {
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The end of the first marker that ends after `after` and before the last
// byte of the stream (a marker counts once at least one byte follows it),
// or kNone. Markers may overlap.
std::size_t nextMarkerEnd(const unsigned char* stream, std::size_t length, std::size_t after) {
  const std::size_t m = PubStreamReader::kMarkerSize;
  if (length < m + 1) return kNone;
  const std::size_t start = after + 1 >= m ? after + 1 - m : 0;
  const std::size_t limit = length - 1;  // a marker must end at or before it
  if (start + m > limit) return kNone;
  const void* p = ::memmem(stream + start, limit - start, kPubMarker, m);
  return p == nullptr ? kNone : static_cast<std::size_t>(static_cast<const unsigned char*>(p) - stream) + m;
}
}  // namespace

PubStreamReader::PubStreamReader(Source source) : source_(std::move(source)) {
  stream_.reserve(kStreamCapacity);
  read_.resize(kReadSize);
}

PubStreamReader PubStreamReader::ofDescriptor(int fd) {
  return PubStreamReader([fd](void* buffer, std::size_t size) { return ::read(fd, buffer, size); });
}

bool PubStreamReader::validRow(const unsigned char* at) {
  // In place (the stream holds rows at any alignment): the checks of
  // ixo_evt_checkTableRow with 83 columns.
  std::int32_t colNum = 0, colUsed = 0;
  std::memcpy(&colNum, at + offsetof(ixo_evt_table_row_t, colNum), sizeof colNum);
  std::memcpy(&colUsed, at + offsetof(ixo_evt_table_row_t, colUsed), sizeof colUsed);
  if (colNum != IXO_EVT_MAX_COLUMNS || colUsed < 0 || colUsed > colNum) return false;
  for (int i = 0; i < IXO_EVT_MAX_COLUMNS; ++i) {
    const unsigned char* col = at + offsetof(ixo_evt_table_row_t, colTable) +
                               static_cast<std::size_t>(i) * sizeof(ixo_evt_table_col_t);
    if (std::memchr(col + offsetof(ixo_evt_table_col_t, name), 0, IXO_EVT_COL_NAME_SIZE) == nullptr)
      return false;
    if (std::memchr(col + offsetof(ixo_evt_table_col_t, strVal), 0, IXO_EVT_COL_STR_SIZE) == nullptr)
      return false;
  }
  return true;
}

long PubStreamReader::findEvent(const unsigned char* stream, std::size_t length, bool atEnd) {
  for (std::size_t c = nextMarkerEnd(stream, length, 0); c != kNone; c = nextMarkerEnd(stream, length, c)) {
    if (length - c < kRecordSize) return -1;
    if (!validRow(stream + c)) continue;
    // A later marker inside this row with a row of its own: this one was
    // cut short, the later one is the record.
    bool superseded = false;
    for (std::size_t m = nextMarkerEnd(stream, length, c); m != kNone && m < c + kRecordSize;
         m = nextMarkerEnd(stream, length, m)) {
      if (length - m < kRecordSize) {
        if (!atEnd) return -1;
        continue;
      }
      if (validRow(stream + m)) {
        superseded = true;
        break;
      }
    }
    if (!superseded) return static_cast<long>(c);
  }
  return -1;
}

bool PubStreamReader::next(ixo_evt_table_row_t* row) {
  while (true) {
    const long at = findEvent(stream_.data(), stream_.size(), ended_);
    if (at >= 0) {
      const std::size_t end = static_cast<std::size_t>(at) + kRecordSize;
      std::memcpy(row, stream_.data() + at, kRecordSize);
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(end));
      return true;
    }
    if (ended_) return false;
    ssize_t n = -1;
    do {
      n = source_(read_.data(), read_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 1) {
      publisher_trace("PubExternal::getEventFromStream(end) read failed");
      // A row still undecided is taken as it stands.
      ended_ = true;
      continue;
    }
    if (stream_.size() + static_cast<std::size_t>(n) > kStreamCapacity) {
      publisher_trace("PubExternal::getEventFromStream(end) buffer end");
      return false;
    }
    stream_.insert(stream_.end(), read_.begin(), read_.begin() + n);
  }
}
