// The publisher program's reader of the daemon's pipe stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Spelled out instead of taken from kPubMarker, so the reader is tested against the literal ten
// bytes.
Bytes marker() { return Bytes{'a', 'l', 'i', 'v', 'e', 'a', 'l', 'i', 'v', 'e'}; }

// A row whose column 6 holds `tag`, as raw bytes.
Bytes row(int tag, const char* text = nullptr) {
  // The bytes are copied out before the row is deleted; column 6 serves as the tag by which a
  // record is recognised after reading.
  ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubData::setCol(r, 6, tag, nullptr);
  if (text != nullptr) PubData::setCol(r, 7, -1, text);
  Bytes out(reinterpret_cast<unsigned char*>(r), reinterpret_cast<unsigned char*>(r) + sizeof *r);
  PubData::deleteQXTTableRow(r);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tags of every record read from `stream`, delivered in reads of at
// most `chunk` bytes.
std::vector<int> readAll(const Bytes& stream, std::size_t chunk) {
  // The read function refers to locals, which is fine because the reader doesn't outlive this
  // call. Once the stream is used up the minimum is 0, which ends the reading.
  std::size_t at = 0;
  PubStreamReader reader([&](void* buffer, std::size_t size) -> ssize_t {
    const std::size_t n = std::min({size, chunk, stream.size() - at});
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  std::vector<int> tags;
  ixo_evt_table_row_t r;
  while (reader.next(&r)) tags.push_back(PubData::getQXTTableRowIntVal(&r, 6));
  return tags;
}

TEST(PubStreamReaderTest, Fixtures) {
  publisher_setStdoutTrace(false);
  const Bytes m = marker();
  Bytes cut = row(9);
  // Shortens the row because the struct is larger than 40000 bytes; what is left can't be taken
  // for a whole record.
  cut.resize(40000);
  // A row whose text holds the marker bytes (as data may by chance).
  std::string inner = "xx";
  inner += "alivealive";
  inner += "yy";
  // Tags lists the records that must come out, in order. A damaged record costs only itself: after
  // a cut row, or a full record's length of 0xff bytes, reading resumes at the next marker. Marker
  // bytes inside a row's text must neither split that row nor hide the one after it.
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<int> tags;
  } cases[] = {
      {"one record", cat({m, row(1)}), {1}},
      {"probe marker first", cat({m, m, row(1), m, row(2)}), {1, 2}},
      {"a record cut short, then a whole one", cat({m, cut, m, row(2)}), {2}},
      {"bytes before the first marker", cat({Bytes{'x', 'y', 'z'}, m, row(1)}), {1}},
      {"a stream ending inside a record", cat({m, row(1), m, cut}), {1}},
      {"alivealive followed by alive", cat({m, Bytes{'a', 'l', 'i', 'v', 'e'}, row(1)}), {1}},
      {"the marker inside row data", cat({m, row(1, inner.c_str()), m, row(2)}), {1, 2}},
      {"the marker inside the last row", cat({m, row(1, inner.c_str())}), {1}},
      {"no marker", row(1), {}},
      {"a marker before bytes that are no row",
       cat({m, Bytes(PubStreamReader::kRecordSize, 0xff), m, row(3)}),
       {3}},
  };
  for (const Case& c : cases) {
    // The smallest reads, of 7 bytes, are shorter than the ten-byte marker, so it always arrives
    // in pieces; the largest ask for far more than one record.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
      if (chunk == 7 && c.stream.size() > 3 * PubStreamReader::kRecordSize) continue;
      EXPECT_EQ(readAll(c.stream, chunk), c.tags) << c.what << " in reads of " << chunk;
    }
  }
  publisher_setStdoutTrace(true);
}

TEST(PubStreamReaderTest, MarkerThenAliveTakesTheRecordFiveBytesLater) {
  // "alivealive" + "alive" holds a second marker five bytes on; the row
  // follows that one.
  const Bytes stream = cat({Bytes{'a', 'l', 'i', 'v', 'e'}, marker(), row(4)});
  EXPECT_EQ(readAll(stream, 1 << 20), std::vector<int>{4});
  // Markers begin at 0 and at 5. The record starts after the second, at 5 + 10 = 15; taking the
  // first would give 10 and read "alive" as row data.
  EXPECT_EQ(PubStreamReader::findEvent(stream.data(), stream.size(), true), 15);
}

TEST(PubStreamReaderTest, FromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Bytes stream = cat({marker(), row(1), marker(), row(2)});
  // Two records can be more than a pipe holds, so writing them on the reading thread could block
  // for good. The writer closes its end when done, which is how the reader sees the end of the
  // stream.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < stream.size()) {
      // A write to a pipe may accept only part of the data, so the loop goes on from where it
      // stopped.
      const ssize_t n = ::write(fds[1], stream.data() + at, stream.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  PubStreamReader reader = PubStreamReader::ofDescriptor(fds[0]);
  ixo_evt_table_row_t r;
  std::vector<int> tags;
  while (reader.next(&r)) tags.push_back(PubData::getQXTTableRowIntVal(&r, 6));
  // Joined before the read end is closed, since a write to a pipe without a reader raises SIGPIPE.
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(tags, (std::vector<int>{1, 2}));
}

}  // namespace
