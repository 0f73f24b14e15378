/*
 * Reads event rows from a stream until it ends or reports a stop, and passes them to a queue, or
 * straight to a plug-in when there is no queue. It adds start and stop events of its own, filled
 * from the remembered domain name, quorum state and automation mode. With a queue, processStream()
 * refreshes quorum and mode from passing rows and picks up a domain name if none was set. A row
 * belongs to the queue once enqueued, except after answer 4.
 */
#include "publisher/PubProgramStream.h"

#include <cstring>
#include <thread>

#include "publisher/PubData.h"
#include "publisher/PubMQ.h"
#include "publisher/PubTables.h"
#include "publisher/pub_msg.h"

namespace {
constexpr int kDomainCol = 3;
constexpr int kCategoryCol = 4;
constexpr int kReasonCol = 5;
constexpr int kQuorumCol = 15;
constexpr int kAutomationCol = 17;
// Length of both compared prefixes, bracket included: 1 + 24 characters. Text after them in the
// reason is ignored.
constexpr std::size_t kReasonPrefix = 25;

bool isDomainStatus(const ixo_evt_table_row_t* row) {
  return PubData::getQXTTableRowIntVal(row, kCategoryCol) == EVENT_CATEGORY[AX_DOMAIN_STATUS_EVENT].num;
}

bool reasonBegins(const ixo_evt_table_row_t* row, const char* prefix) {
  if (row == nullptr || !isDomainStatus(row)) return false;
  const char* reason = PubData::getQXTTableRowStrVal(row, kReasonCol);
  return reason != nullptr && std::strncmp(reason, prefix, kReasonPrefix) == 0;
}
}  // namespace

PubProgramStream::PubProgramStream(PubStreamReader reader) : reader_(std::move(reader)) {}

void PubProgramStream::setDomainName(const char* name) {
  if (name == nullptr) return;
  domain_ = name;
  domainSet_ = true;
}

// -1 stands for "not given" and keeps the present mode; setOpQuorumState() treats it the same way.
void PubProgramStream::setAutomationMode(int mode) {
  if (mode != -1) automationMode_ = mode;
}

void PubProgramStream::setOpQuorumState(int state) {
  if (state != -1) quorum_ = state;
}

bool PubProgramStream::isStartEvent(const ixo_evt_table_row_t* row) {
  const bool yes = reasonBegins(row, "[StartedAutomationManager");
  if (yes) publisher_trace("PubExternal::isStartEvent() true");
  return yes;
}

bool PubProgramStream::isStopEvent(const ixo_evt_table_row_t* row) {
  const bool yes = reasonBegins(row, "[StoppedAutomationManager");
  if (yes) publisher_trace("PubExternal::isStopEvent() true");
  return yes;
}

// Kind 0 makes a start event and kind 1 a stop event. The quorum and mode written are the last
// remembered ones, not values read from this row.
void PubProgramStream::complete(ixo_evt_table_row_t* row, int kind) const {
  PubData::addQXTTableCol(row, PubData::getQXTTableColName(kQuorumCol), quorum_, nullptr);
  PubData::addQXTTableCol(row, PubData::getQXTTableColName(kAutomationCol), automationMode_, nullptr);
  PubData::createAutomationManagerEventAttributes(row, kind, getDomainName());
}

// The caller owns the new row. Null means none could be created; handOver() answers that with 0,
// so the stream goes on without the event.
ixo_evt_table_row_t* PubProgramStream::automationManagerEvent(int kind) const {
  ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  if (row == nullptr) return nullptr;
  PubData::resetQXTTableRow(row);
  complete(row, kind);
  return row;
}

void PubProgramStream::releaseRow(void* row) {
  PubData::deleteQXTTableRow(static_cast<ixo_evt_table_row_t*>(row));
}

namespace {
// Hands a row of the program's own to the queue (or the plug-in); 0, 3 or
// 4 as the queue answers. A row the queue did not take is freed.
int handOver(ixo_evt_table_row_t* row, PubMQ* queue, PubModule* module, pub_plugin_publish_fn publish) {
  if (row == nullptr) return 0;
  if (queue == nullptr) {
    if (publish != nullptr) publish(module, row);
    PubData::deleteQXTTableRow(row);
    return 0;
  }
  const int rc = queue->enqueue(row);
  if (rc == 4) PubData::deleteQXTTableRow(row);
  return rc;
}
}  // namespace

int PubProgramStream::processStream(PubModule* module, PubMQ* queue, pub_plugin_publish_fn publish) {
  publisher_trace("PubExternal::processStream(start)");
  bool startSent = false;
  bool failed = false;
  if (queue != nullptr && domainSet_) {
    publisher_tracef("PubExternal::processStream() domain_name: %s", domain_.c_str());
    publisher_trace("PubExternal::processStream() send start event");
    failed = handOver(automationManagerEvent(0), queue, module, publish) == 4;
    // From here on a start event in the stream would be a duplicate and is dropped below.
    startSent = true;
  }
  ixo_evt_table_row_t* record = failed ? nullptr : PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  while (record != nullptr && reader_.next(record)) {
    if (queue == nullptr) {
      if (publish != nullptr) publish(module, record);
      continue;
    }
    if (!domainSet_) {
      const char* d = PubData::getQXTTableRowStrVal(record, kDomainCol);
      // Empty names and names beginning with ZENOR are passed over, and the next row is tried.
      if (d != nullptr && *d != '\0' && std::strncmp(d, "ZENOR", 5) != 0) setDomainName(d);
    }
    const bool start = isStartEvent(record);
    if (startSent && start) {
      publisher_trace("PubExternal::processStream() ignore second start event");
      continue;
    }
    // The stop row is not forwarded: it is freed after the loop, and the stop event built there
    // takes its place.
    if (isStopEvent(record)) {
      publisher_trace("PubExternal::processStream() found stop event");
      break;
    }
    // A start row does not update the remembered state; complete() writes that state into it
    // instead.
    if (isDomainStatus(record) && !start) {
      quorum_ = PubData::getQXTTableRowIntVal(record, kQuorumCol);
      automationMode_ = PubData::getQXTTableRowIntVal(record, kAutomationCol);
    }
    if (start) {
      publisher_trace("PubExternal::processStream() found start event");
      complete(record, 0);
    }
    const int rc = queue->enqueue(record);
    if (rc == 4) {
      // The publisher failed for good: the row stays ours.
      failed = true;
      break;
    }
    // From here the row is the queue's (a full queue released it too).
    record = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
    // Answer 3 means a full queue, so this record is lost. A stop and then a start event follow
    // it, and answer 4 to either one ends the loop.
    if (rc == 3) {
      if (handOver(automationManagerEvent(1), queue, module, publish) == 4 ||
          handOver(automationManagerEvent(0), queue, module, publish) == 4) {
        failed = true;
        break;
      }
    }
  }
  PubData::deleteQXTTableRow(record);
  if (!failed) {
    publisher_trace("PubExternal::processStream() send stop event");
    handOver(automationManagerEvent(1), queue, module, publish);
  }
  publisher_trace("PubExternal::processStream() wait 1 second");
  if (stopWait_.count() > 0) std::this_thread::sleep_for(stopWait_);
  publisher_trace("PubExternal::processStream() stop queue");
  // The null row ends the queue, so it has to come after the stop event. It is sent after a
  // failure too.
  if (queue != nullptr) queue->enqueue(nullptr);
  publisher_trace("PubExternal::processStream(end) ");
  return 0;
}
