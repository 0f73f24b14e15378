// The publisher program's side of the pipe from the daemon: a byte stream
// of records, each the 10 bytes "alivealive" followed by one event row of
// 96,288 bytes (docs/formats/event-row.md). The writer also sends a marker
// alone (a liveness probe at start, or when the row write after it failed).
//
// A marker counts only where a valid row follows it (83 columns, every name
// and text NUL-terminated inside its field, ixo_evt_checkTableRow). When a
// later marker lies inside a candidate's row and a valid row follows that
// one too, the later one wins: the candidate was a row cut short by a
// failed write. A marker whose following bytes are no row (marker bytes
// inside row data, a probe before the next marker) is passed over. Bytes
// before the record taken are dropped.
//
// Thread safety: one thread per reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "ixo_evt_row.h"

// The marker before every row in the pipe (its terminator is not sent).
inline constexpr char kPubMarker[] = "alivealive";

class PubStreamReader {
 public:
  static constexpr std::size_t kMarkerSize = 10;
  static constexpr std::size_t kRecordSize = sizeof(ixo_evt_table_row_t);
  static constexpr std::size_t kStreamCapacity = 5 * kRecordSize;
  static constexpr std::size_t kReadSize = 2 * kRecordSize;
  static_assert(kRecordSize == 96288, "the pipe record is one event row");

  // Reads up to `size` bytes into `buffer`: the count, 0 at the end, -1 on
  // an error (EINTR is retried by the reader).
  using Source = std::function<ssize_t(void* buffer, std::size_t size)>;

  explicit PubStreamReader(Source source);
  // A reader of descriptor `fd` (not closed here).
  static PubStreamReader ofDescriptor(int fd);

  // Copies the next record into `row`: true, or false at the end of input,
  // on a read error, or when five records' worth of bytes held no record.
  bool next(ixo_evt_table_row_t* row);

  // Where the row of the next usable record starts in `stream`, or -1 when
  // more bytes are needed to tell; `atEnd`: no more bytes will come (a row
  // still undecided then counts as it is).
  static long findEvent(const unsigned char* stream, std::size_t length, bool atEnd);
  static bool validRow(const unsigned char* at);

 private:
  Source source_;
  std::vector<unsigned char> stream_;
  std::vector<unsigned char> read_;
  bool ended_ = false;
};
