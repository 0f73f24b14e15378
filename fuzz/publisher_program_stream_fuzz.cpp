// The publisher program's reading loop over the daemon's pipe: the input
// is the byte stream (the first byte chooses the read size and whether the
// domain is known at the start). Every row the program's publisher gets
// must be a valid row, the loop must end, and its last row must be the
// program's own stop event (the first its start event when the domain was
// known).
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ixo_evt_row.h"
#include "publisher/PubData.h"
#include "publisher/PubMQ.h"
#include "publisher/PubProgramStream.h"
#include "publisher/PubPublisher.h"
#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

namespace {
class Checker : public PubPublisher {
 public:
  void publish(void* event) override {
    auto* row = static_cast<ixo_evt_table_row_t*>(event);
    if (row->colNum != IXO_EVT_MAX_COLUMNS || ixo_evt_checkTableRow(row) != 0) std::abort();
    kinds.push_back(PubProgramStream::isStartEvent(row) ? 1 : PubProgramStream::isStopEvent(row) ? 2 : 0);
    PubData::deleteQXTTableRow(row);
  }
  std::vector<int> kinds;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (publisher_setStdoutTrace(false), true);
  (void)quiet;
  if (size == 0) return 0;
  const bool domainKnown = (data[0] & 1) != 0;
  const std::size_t chunk = 1 + (data[0] >> 1) * 197u;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;
  std::size_t at = 0;
  PubStreamReader reader([&](void* buffer, std::size_t want) -> ssize_t {
    const std::size_t n = std::min({want, chunk, length - at});
    std::memcpy(buffer, stream + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  Checker checker;
  PubMQ queue(&PubProgramStream::releaseRow);
  std::thread consumer([&] { queue.startQueue(&checker); });
  PubProgramStream loop(std::move(reader));
  loop.setStopWait(std::chrono::milliseconds(0));
  if (domainKnown) loop.setDomainName("dom");
  loop.processStream(nullptr, &queue);
  consumer.join();
  if (checker.kinds.empty() || checker.kinds.back() != 2) std::abort();
  if (domainKnown && checker.kinds.front() != 1) std::abort();
  if (checker.kinds.size() > 2 + length / PubStreamReader::kRecordSize) std::abort();
  return 0;
}
