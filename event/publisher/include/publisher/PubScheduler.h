// What happens to every event row the agent hands on: the event filter
// completes it and may reject it; the built-in publisher "Tarn" takes every
// accepted row; then each configured plug-in publisher gets it when the
// dispatch rule (isEventForPublisher) says it is meant for it and the
// module is enabled. A failed publish disables the module (system-log
// template 27, once: only when it was enabled); a loaded, disabled module is
// initialised again at the first event for it at least 600 seconds after
// its last attempt (process clock).
//
// Thread safety: every call runs under the facade's publish lock; publish
// gives it up only while it waits for the publisher setting.
#pragma once

#include "cu_error.h"
#include "ixo_evt_row.h"
#include "publisher/PubConfig.h"
#include "publisher/PubFacade.h"
#include "publisher/PubFilter.h"
#include "publisher/PubTarn.h"

class PubAgent;

class PubScheduler {
 public:
  static constexpr long kRetrySeconds = 600;

  PubScheduler(PubAgent* agent, WEXAQ* wexaQ);
  ~PubScheduler() = default;
  PubScheduler(const PubScheduler&) = delete;
  PubScheduler& operator=(const PubScheduler&) = delete;

  // `held`: the publish lock, given up while the setting is awaited.
  void publish(ixo_evt_table_row_t* row, PubPublishLock& held) QN_REQUIRES(held);
  // 2 named in the consumer list, 1 by the status and family rules, 0 not.
  static int isEventForPublisher(const ixo_evt_table_row_t* row, const char* publisherName);
  // Null name: every configured plug-in publisher (but "Tarn" and "RUK").
  void loadPublisher(const char* name);
  void unloadPublisher(const char* name);
  cu_error_t* validatePublisherList(const char* cliPublishers, const char* validPublishers,
                                    char** newPublishers, bool zalCtrl);

  PubConfig& config() { return *config_; }

 private:
  PubAgent* agent_;
  std::unique_ptr<PubConfig> config_;
  PubFilter filter_;
  PubTarn tarn_;
};
