// The publisher program's reader of the daemon's pipe: the input is the
// byte stream, handed over in reads whose sizes the first byte chooses.
// Every record the reader delivers must be a valid row that lay in the
// input behind a marker, and the reader must end.
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ixo_evt_row.h"
#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (publisher_setStdoutTrace(false), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] * 97u;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;
  std::size_t at = 0;
  PubStreamReader reader([&](void* buffer, std::size_t want) -> ssize_t {
    const std::size_t n = std::min({want, chunk, length - at});
    std::memcpy(buffer, stream + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  static ixo_evt_table_row_t row;
  int records = 0;
  while (reader.next(&row)) {
    if (row.colNum != IXO_EVT_MAX_COLUMNS || ixo_evt_checkTableRow(&row) != 0) std::abort();
    if (++records > static_cast<int>(length / PubStreamReader::kRecordSize)) std::abort();
  }
  return 0;
}
