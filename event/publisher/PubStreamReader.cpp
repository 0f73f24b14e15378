#include "publisher/PubStreamReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "publisher/pub_msg.h"

namespace {
bool markerEndsAt(const unsigned char* stream, std::size_t end) {
  return end >= PubStreamReader::kMarkerSize && std::memcmp(stream + end - PubStreamReader::kMarkerSize,
                                                            kPubMarker, PubStreamReader::kMarkerSize) == 0;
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
  ixo_evt_table_row_t row;
  std::memcpy(&row, at, sizeof row);
  return row.colNum == IXO_EVT_MAX_COLUMNS && ixo_evt_checkTableRow(&row) == 0;
}

long PubStreamReader::findEvent(const unsigned char* stream, std::size_t length, bool atEnd) {
  for (std::size_t c = kMarkerSize; c < length; ++c) {
    if (!markerEndsAt(stream, c)) continue;
    if (length - c < kRecordSize) return -1;
    if (!validRow(stream + c)) continue;
    // A later marker inside this row with a row of its own: this one was
    // cut short, the later one is the record.
    bool superseded = false;
    for (std::size_t m = c + 1; m < c + kRecordSize && m < length; ++m) {
      if (!markerEndsAt(stream, m)) continue;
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
