/*
 * Carries events from their decoded form to the publisher scheduler and keeps the loaded
 * publishers in step with a blank-separated list of names. init() has to run before publish() can
 * deliver: it creates the single work row and the scheduler, and until then a list given to
 * loadPublisher() is only remembered. publish() refills the work row for one event after another
 * and passes it on, while loadPublisher() turns a new list into unload and load calls. Both paths
 * share the row, the scheduler and the list through the facade's publish lock; after destroy() a
 * new init() is needed.
 */
#include "publisher/PubAgent.h"

#include <cstring>

#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubFacade.h"
#include "publisher/PubScheduler.h"
#include "publisher/pub_msg.h"

PubAgent::PubAgent(PubFacade* facade) : facade_(facade) {}

PubAgent::~PubAgent() {
  delete scheduler_;
  PubData::deleteQXTTableRow(row_);
}

void PubAgent::init() {
  publisher_trace("PubAgent::init()");
  bool apply = false;
  std::string names;
  {
    PubPublishLock::Holder g(facade_->publishLock());
    // A repeated init() without destroy() in between keeps the row and scheduler it finds.
    if (row_ == nullptr) {
      row_ = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
      if (row_ == nullptr) throw PubError(1, "PubAgent::init() no memory for the work row");
      initDone_ = 1;
    }
    if (scheduler_ == nullptr) {
      scheduler_ = new PubScheduler(this, wexaQ_);
      publisherNames_.clear();
      hasList_ = false;
      publisherList_.clear();
    }
    apply = pending_;
    names = pendingNames_;
    // Cleared only once row and scheduler exist, so that a throw above leaves the list waiting for
    // the next init().
    pending_ = false;
  }
  // loadPublisher() takes the publish lock itself, so it is called after the block above has
  // released it.
  if (apply) loadPublisher(2, names.c_str());
}

void PubAgent::destroy() {
  publisher_trace("PubAgent::destroy()");
  PubPublishLock::Holder g(facade_->publishLock());
  if (row_ == nullptr) return;
  PubData::deleteQXTTableRow(row_);
  row_ = nullptr;
  // Null stands for all publishers here, as in applyList(), which passes "ALL" on as null.
  if (scheduler_ != nullptr) scheduler_->unloadPublisher(nullptr);
  delete scheduler_;
  scheduler_ = nullptr;
  publisherList_.clear();
  hasList_ = false;
  initDone_ = 0;
}

// Adds ALL to the row's consumers when the client list has it: "Tarn" in column 2 becomes "Tarn
// ALL". Without a client list the row stays as it is.
void PubAgent::addALLPublisher(ixo_evt_table_row_t* row, const PubPublisherList* cliPublisherList) {
  if (cliPublisherList == nullptr || PubConfig::listContains(*cliPublisherList, "ALL") == 0) return;
  PubPublisherList consumers = PubConfig::createPublisherList(PubData::getQXTTableRowStrVal(row, 2));
  consumers.push_back("ALL");
  PubData::setCol(row, 2, -1, PubConfig::listToString(consumers).c_str());
}

// Takes ownership of qxtData, which must point to a PubData made with new: it is released here
// even when there is no work row and nothing is delivered.
void PubAgent::publish(void* qxtData) {
  auto* data = static_cast<PubData*>(qxtData);
  if (data == nullptr) return;
  if (row_ == nullptr) {
    releasePubData(data);
    return;
  }
  PubPublishLock::Holder g(facade_->publishLock());
  publisher_trace("PubAgent::publish()");
  // A value of -1 means that the events stand in the decoded tables; otherwise one row is built
  // from the value itself.
  if (data->getAutomationManagerEvent() == -1) {
    const int rows = data->getNumberRows(IXO_EVT_TABLE_EVENTS);
    for (int r = 0; r < rows; ++r) {
      PubData::resetQXTTableRow(row_);
      if (data->getQXTTableRow(row_, IXO_EVT_TABLE_EVENTS, r) != 0) continue;
      // Row r of the consumers table belongs to row r of the events table, so both are read with
      // the same index.
      data->getQXTConsumerRow(row_, IXO_EVT_TABLE_CONSUMERS, r);
      if (initFirstEvent_ == 0) {
        const char* domain = PubData::getQXTTableRowStrVal(row_, 3);
        // The cluster name is taken once, from the first event whose domain is not empty and does
        // not begin with ZENOR. Until one is found, each further row is tried.
        if (domain != nullptr && *domain != '\0' && std::strncmp(domain, "ZENOR", 5) != 0) {
          setClusterName(domain);
          initFirstEvent_ = 1;
        }
      }
      addALLPublisher(row_, hasList_ ? &publisherList_ : nullptr);
      scheduler_->publish(row_, facade_->publishLock());
    }
  } else {
    PubData::resetQXTTableRow(row_);
    PubData::createAutomationManagerEventAttributes(row_, data->getAutomationManagerEvent(),
                                                    getClusterName());
    scheduler_->publish(row_, facade_->publishLock());
  }
  releasePubData(data);
}

// Names in the new list but not in the old one. With old "A B" and new "B C" this gives C, and
// getUnloadPublisherList() gives A. No old list means that every name is loaded.
PubPublisherList PubAgent::getLoadPublisherList(const PubPublisherList* oldList,
                                                const PubPublisherList& newList) {
  PubPublisherList out;
  for (const std::string& n : newList) {
    if (oldList != nullptr && PubConfig::listContains(*oldList, n.c_str()) != 0) continue;
    publisher_tracef("PubAgent::getLoadPublisherList() publisher: %s", n.c_str());
    out.push_back(n);
  }
  return out;
}

PubPublisherList PubAgent::getUnloadPublisherList(const PubPublisherList* oldList,
                                                  const PubPublisherList& newList) {
  PubPublisherList out;
  if (oldList == nullptr) return out;
  for (const std::string& n : *oldList) {
    if (PubConfig::listContains(newList, n.c_str()) != 0) continue;
    publisher_tracef("PubAgent::getUnloadPublisherList() publisher: %s", n.c_str());
    out.push_back(n);
  }
  return out;
}

void PubAgent::loadPublisher(int /*publishFlag*/, const char* names) {
  PubPublishLock::Holder g(facade_->publishLock());
  publisher_trace("PubAgent::loadPublisher(start)");
  if (scheduler_ == nullptr) {
    // The publisher thread has not started: the last list given is applied
    // when it does.
    pending_ = true;
    pendingNames_ = names != nullptr ? names : "";
  } else {
    applyList(names);
  }
  publisher_trace("PubAgent::loadPublisher(end)");
}

void PubAgent::applyList(const char* names) {
  PubPublisherList newList = PubConfig::createPublisherList(names);
  const PubPublisherList load = getLoadPublisherList(hasList_ ? &publisherList_ : nullptr, newList);
  const PubPublisherList unload = getUnloadPublisherList(hasList_ ? &publisherList_ : nullptr, newList);
  // Both differences have to be taken before this line, since it overwrites the old list they
  // compare with.
  publisherList_ = std::move(newList);
  hasList_ = true;
  const std::string text = names != nullptr ? names : "";
  if (text == publisherNames_) return;
  publisherNames_ = text;
  // Unloading goes first. On a change from "ALL" to "A" the null call for ALL would otherwise
  // follow the load of A.
  for (const std::string& n : unload) scheduler_->unloadPublisher(n == "ALL" ? nullptr : n.c_str());
  for (const std::string& n : load) scheduler_->loadPublisher(n == "ALL" ? nullptr : n.c_str());
}

cu_error_t* PubAgent::validatePublisherList(const char* cli, const char* valid, char** newPublishers,
                                            bool zalCtrl) {
  PubPublishLock& lock = facade_->publishLock();
  // The wait is bounded, so a caller gets error 199 instead of hanging behind a long publish.
  // *newPublishers is not written in that case.
  if (!lock.tryLockFor(std::chrono::seconds(kValidateWaitSeconds)))
    return publisher_pkgError(kPubErrorId, 199, "PubAgent::validatePublisherList", __LINE__, __FILE__,
                              nullptr);
  cu_error_t* error = nullptr;
  if (scheduler_ != nullptr) {
    error = scheduler_->validatePublisherList(cli, valid, newPublishers, zalCtrl);
  } else {
    // Before the publisher thread has started a list is still checked
    // against the configuration, so that no unknown name is accepted.
    PubConfig config;
    error = config.validatePublisherList(cli, valid, newPublishers, zalCtrl);
  }
  lock.unlock();
  return error;
}
