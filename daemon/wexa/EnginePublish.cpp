#include "morvane/wexa/EnginePublish.h"

#include <atomic>
#include <thread>

#include "ZenorPublisher.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaSimulation.h"
#include "publisher/PubFacade.h"
#include "publisher/PubListWorker.h"
#include "publisher/PubTarn.h"
#include "publisher/pub_msg.h"
#include "qn/mutex.h"
#include "wexae_callbacks.h"

namespace {
qn::Mutex gPublishLock;
PubFacade* gFacade QN_GUARDED_BY(gPublishLock) = nullptr;
PubListWorker* gLists QN_GUARDED_BY(gPublishLock) = nullptr;
std::thread* gPublisherThread QN_GUARDED_BY(gPublishLock) = nullptr;
// The producer's view: set before the callback is registered, cleared
// after the queue thread has ended.
std::atomic<PubFacade*> gProducer{nullptr};

// The automation details orders of the built-in publisher, carried out on
// the publisher thread.
void carryOutDetails(WEXAQ* queue, PubActionList& actions) {
  if (auto* q = dynamic_cast<WexaQueue*>(queue)) q->processAutomationActions(actions);
}
}  // namespace

void publish_events(void* data) {
  // What a simulation makes the engine say did not happen.
  if (WexaSimulation::simulating()) return;
  if (PubFacade* facade = gProducer.load()) facade->publish(data);
}

void startEnginePublishing(WexaQueue* queue, const char* enabledPublishers, bool automationMode) {
  qn::MutexLock g(gPublishLock);
  if (gFacade != nullptr) return;
  publisher_open_catfile();
  PubTarn::setActionsHandler(&carryOutDetails);
  gFacade = new PubFacade(queue);
  PubFacade* facade = gFacade;
  gPublisherThread = new std::thread([facade] { facade->startPublish(); });
  // The consumer's start is immediate (a row to allocate): waiting for it
  // here lets the stop always find it running or failed.
  while (!facade->queue().running() && !facade->queue().failed()) std::this_thread::yield();
  gLists = new PubListWorker(facade);
  // The publishers enabled now; later changes come as SET_PUBLISHER work.
  gLists->submit(enabledPublishers, automationMode);
  if (gpPubM != nullptr) gpPubM->attach(facade);
  gProducer.store(facade);
  Ixo_DaemonCallbacks callbacks = IXOgetDaemonCallbacks();
  callbacks.publish_events = &publish_events;
  IXOregisterDaemonCallbacks(&callbacks);
}

void setEnginePublishers(const char* names, bool automationMode) {
  qn::MutexLock g(gPublishLock);
  if (gLists != nullptr) gLists->submit(names, automationMode);
}

void waitEnginePublishersApplied() {
  PubListWorker* lists = nullptr;
  {
    qn::MutexLock g(gPublishLock);
    lists = gLists;
  }
  // Start and stop run on the same thread as this wait; the worker cannot
  // go away meanwhile.
  if (lists != nullptr) lists->waitIdle();
}

void stopEnginePublishing() {
  PubFacade* facade = nullptr;
  PubListWorker* lists = nullptr;
  std::thread* thread = nullptr;
  {
    qn::MutexLock g(gPublishLock);
    std::swap(facade, gFacade);
    std::swap(lists, gLists);
    std::swap(thread, gPublisherThread);
  }
  if (facade == nullptr) return;
  Ixo_DaemonCallbacks callbacks = IXOgetDaemonCallbacks();
  if (callbacks.publish_events == &publish_events) {
    callbacks.publish_events = nullptr;
    IXOregisterDaemonCallbacks(&callbacks);
  }
  gProducer.store(nullptr);
  // The last list is handed over before the publisher stops; the core's
  // facade stops handing calls on once none is inside.
  delete lists;
  if (gpPubM != nullptr && gpPubM->attached() == facade) gpPubM->attach(nullptr);
  // Publishes what is queued, unloads the plug-ins and ends the consumer's
  // loop; a consumer that failed has left it already.
  facade->stopPublish();
  if (thread != nullptr) {
    thread->join();
    delete thread;
  }
  delete facade;
}
