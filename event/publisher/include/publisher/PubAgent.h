// The recovery daemon's one publisher object, driven by the publisher
// thread's queue: for every batch it copies each engine event into its work
// row, learns the cluster name from the first event that names one, adds
// "ALL" to the row's consumers when "ALL" is among the enabled publishers,
// and hands the row to the scheduler, all under the facade's publish lock.
// It also applies new lists of enabled publishers (unload the names that
// went, then load the new ones) and validates requested lists.
//
// A list applied before init (the publisher thread has not started its
// queue yet) is remembered and applied at init: the list the daemon gave
// last is the one in force once publishing begins.
//
// Thread safety: publish on the publisher thread, loadPublisher on the
// list worker, validatePublisherList on command threads; all three under
// the publish lock (validation waits for it at most 30 seconds).
#pragma once

#include <string>

#include "cu_error.h"
#include "ixo_evt_row.h"
#include "publisher/PubConfig.h"
#include "publisher/PubPublisher.h"

class PubFacade;
class PubScheduler;
class WEXAQ;

class PubAgent : public PubPublisher {
 public:
  static constexpr int kValidateWaitSeconds = 30;

  explicit PubAgent(PubFacade* facade);
  ~PubAgent() override;

  void init() override;
  void destroy() override;
  void publish(void* qxtData) override;

  void loadPublisher(int publishFlag, const char* names);
  cu_error_t* validatePublisherList(const char* cliPublishers, const char* validPublishers,
                                    char** newPublishers, bool zalCtrl);

  static void addALLPublisher(ixo_evt_table_row_t* row, const PubPublisherList* cliPublisherList);
  static PubPublisherList getLoadPublisherList(const PubPublisherList* oldList,
                                               const PubPublisherList& newList);
  static PubPublisherList getUnloadPublisherList(const PubPublisherList* oldList,
                                                 const PubPublisherList& newList);

  void setWEXAQ(WEXAQ* q) { wexaQ_ = q; }
  WEXAQ* getWEXAQ() const { return wexaQ_; }
  PubFacade* getZenorPublisher() const { return facade_; }
  void setClusterName(const char* name) { clusterName_ = name != nullptr ? name : ""; }
  const char* getClusterName() const { return clusterName_.empty() ? nullptr : clusterName_.c_str(); }
  void setAutomationMode(int mode) { automationMode_ = mode; }
  int getAutomationMode() const { return automationMode_; }
  PubScheduler* scheduler() { return scheduler_; }

 private:
  void applyList(const char* names);

  PubFacade* const facade_;
  int initDone_ = 0;
  int initFirstEvent_ = 0;
  PubScheduler* scheduler_ = nullptr;
  ixo_evt_table_row_t* row_ = nullptr;
  WEXAQ* wexaQ_ = nullptr;
  std::string clusterName_;
  int automationMode_ = 1;
  std::string publisherNames_;
  bool hasList_ = false;
  PubPublisherList publisherList_;
  // A list given before init, applied there.
  bool pending_ = false;
  std::string pendingNames_;
};
