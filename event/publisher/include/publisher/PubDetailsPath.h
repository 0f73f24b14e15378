// The recovery daemon's publishing path until the publisher facade and its
// plug-ins are built: every batch of rules-engine events goes through the
// event queue to the publisher thread, where each event row is completed
// and checked by the event filter and handed to the built-in publisher
// "Tarn". No plug-in publisher is loaded.
//
// publish() is the producer (the engine's callback thread): it opens the
// engine's data (a copy; the engine's buffer may go away on return) and
// queues it; a batch that cannot be read is dropped, and a full queue drops
// everything queued (counted). run() is the consumer's body and returns
// after stop().
//
// Thread safety: one producer thread, one consumer thread (run), stop from
// any thread.
#pragma once

#include <cstddef>

#include "ixo_evt_row.h"
#include "publisher/PubFilter.h"
#include "publisher/PubMQ.h"
#include "publisher/PubPublisher.h"
#include "publisher/PubTarn.h"

class WEXAQ;

class PubDetailsPath : public PubPublisher {
 public:
  explicit PubDetailsPath(WEXAQ* wexaQ);
  ~PubDetailsPath() override;

  // Producer: one batch of engine event data. The enqueue result (-1: the
  // batch could not be read).
  int publishBatch(const void* qxtData);
  void run() { queue_.startQueue(this); }
  // Publishes what is queued, ends run() and returns once it has ended.
  int stop() { return queue_.enqueue(nullptr); }

  PubMQ& queue() { return queue_; }
  // Rows the filter let through, and orders handed to the bridge.
  std::size_t published() const { return published_; }

  void init() override;
  void destroy() override;
  void publish(void* event) override;

 private:
  PubMQ queue_;
  PubFilter filter_;
  PubTarn tarn_;
  ixo_evt_table_row_t* row_ = nullptr;
  std::size_t published_ = 0;  // the consumer's
};
