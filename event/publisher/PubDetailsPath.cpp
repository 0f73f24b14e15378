/*
 * Queues event data and later publishes its rows one at a time through the plug-in interface.
 * publishBatch wraps the data and queues it, while publish takes one queued item, filters each row
 * and releases the item. init must run before publish, which fills the same work row again for
 * each event.
 */
#include "publisher/PubDetailsPath.h"

#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/pub_msg.h"

PubDetailsPath::PubDetailsPath(WEXAQ* wexaQ) : queue_(&releasePubData), tarn_(wexaQ) {}

PubDetailsPath::~PubDetailsPath() { PubData::deleteQXTTableRow(row_); }

int PubDetailsPath::publishBatch(const void* qxtData) {
  auto* data = new PubData();
  if (data->createQXTAccess(qxtData) != 0) {
    releasePubData(data);
    publisher_trace("ZenorPublisher::publish() Event ignored.");
    return -1;
  }
  const int rc = queue_.enqueue(data);
  // Not taken: a failed consumer or a stop in progress.
  if (rc == 4) releasePubData(data);
  return rc;
}

// A second call keeps the row that exists, so init can be repeated without a leak.
void PubDetailsPath::init() {
  if (row_ == nullptr) row_ = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  if (row_ == nullptr) throw PubError(1, "PubDetailsPath::init() no memory for the work row");
}

void PubDetailsPath::destroy() {}

void PubDetailsPath::publish(void* event) {
  auto* data = static_cast<PubData*>(event);
  if (data == nullptr) return;
  const int rows = data->getNumberRows(IXO_EVT_TABLE_EVENTS);
  for (int r = 0; r < rows; ++r) {
    PubData::resetQXTTableRow(row_);
    if (data->getQXTTableRow(row_, IXO_EVT_TABLE_EVENTS, r) != 0) continue;
    data->getQXTConsumerRow(row_, IXO_EVT_TABLE_CONSUMERS, r);
    // The filter also rewrites the row in place, so it has to run before the row is published.
    if (filter_.checkEventAttributes(row_) != 0) continue;
    ++published_;
    tarn_.publish(row_);
  }
  releasePubData(data);
}
