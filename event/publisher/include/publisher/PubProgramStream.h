// The external publisher program's reading loop: the records of the pipe
// from the daemon (PubStreamReader) go to the program's event queue, with
// automation-manager events of the program's own around them:
// - a start event first, when the domain name is known at the start (the
//   start events of the stream are then ignored); otherwise the stream's
//   start events are passed on, completed with the remembered quorum and
//   automation mode;
// - a stop event and then a start event whenever the queue had to drop
//   its contents (a gap the consumers learn of);
// - a stop event at the end: the end of input, a read error, a stream
//   without records, the daemon's own stop event (not passed on), or a
//   publisher that failed. After the stop event the loop waits the stop
//   wait, then stops the queue, which returns once the publisher thread
//   has published what was queued and called destroy.
// The domain name is learnt from the first record whose domain column is
// set and does not begin with "ZENOR"; domain-status records (category
// 23) that are no start event update the remembered quorum (column 15)
// and automation mode (column 17).
//
// Without a queue every record goes to the plug-in's publish entry (the
// row stays the loop's).
//
// Ownership: rows given to the queue are the queue's (released with
// PubData::deleteQXTTableRow); every other row is freed here.
// Thread safety: one thread (the program's main thread).
#pragma once

#include <chrono>
#include <string>

#include "ixo_evt_row.h"
#include "publisher/PubPlugin.h"
#include "publisher/PubStreamReader.h"

class PubMQ;
class PubModule;

class PubProgramStream {
 public:
  explicit PubProgramStream(PubStreamReader reader);

  // Null changes nothing.
  void setDomainName(const char* name);
  const char* getDomainName() const { return domainSet_ ? domain_.c_str() : nullptr; }
  // -1 changes nothing.
  void setAutomationMode(int mode);
  int getAutomationMode() const { return automationMode_; }
  void setOpQuorumState(int state);
  int getOpQuorumState() const { return quorum_; }
  void setStopWait(std::chrono::milliseconds wait) { stopWait_ = wait; }

  // Domain-status rows (category 23) whose reason text begins with
  // "[StartedAutomationManager" / "[StoppedAutomationManager".
  static bool isStartEvent(const ixo_evt_table_row_t* row);
  static bool isStopEvent(const ixo_evt_table_row_t* row);
  // A new automation-manager event (0 started, 1 stopped) with the
  // remembered quorum, automation mode and domain name; the caller owns
  // it (PubData::deleteQXTTableRow). Null when no row can be had.
  ixo_evt_table_row_t* automationManagerEvent(int kind) const;

  // The loop (see above). `publish` and `module` serve the loop without a
  // queue. 0.
  int processStream(PubModule* module, PubMQ* queue, pub_plugin_publish_fn publish = nullptr);

  // The queue's release function for the rows of a program's queue.
  static void releaseRow(void* row);

 private:
  void complete(ixo_evt_table_row_t* row, int kind) const;

  PubStreamReader reader_;
  std::string domain_;
  bool domainSet_ = false;
  int automationMode_ = 1;
  int quorum_ = 0;
  std::chrono::milliseconds stopWait_{1000};
};
