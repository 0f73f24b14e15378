#include "morvane/wexa/EnginePublish.h"

#include <atomic>
#include <thread>

#include "morvane/wexa/WexaQueue.h"
#include "publisher/PubDetailsPath.h"
#include "publisher/PubTarn.h"
#include "publisher/pub_msg.h"
#include "qn/mutex.h"
#include "wexae_callbacks.h"

namespace {
qn::Mutex gPublishLock;
PubDetailsPath* gPath QN_GUARDED_BY(gPublishLock) = nullptr;
std::thread* gPublisherThread QN_GUARDED_BY(gPublishLock) = nullptr;
// The producer's view: set before the callback is registered, cleared
// after the queue thread has ended.
std::atomic<PubDetailsPath*> gProducerPath{nullptr};

// The automation details orders of the built-in publisher, carried out on
// the publisher thread.
void carryOutDetails(WEXAQ* queue, PubActionList& actions) {
  if (auto* q = dynamic_cast<WexaQueue*>(queue)) q->processAutomationActions(actions);
}
}  // namespace

void publish_events(void* data) {
  if (PubDetailsPath* path = gProducerPath.load()) path->publishBatch(data);
}

void startEnginePublishing(WexaQueue* queue) {
  qn::MutexLock g(gPublishLock);
  if (gPath != nullptr) return;
  publisher_open_catfile();
  PubTarn::setActionsHandler(&carryOutDetails);
  gPath = new PubDetailsPath(queue);
  PubDetailsPath* path = gPath;
  gPublisherThread = new std::thread([path] { path->run(); });
  // The consumer's start is immediate (a row to allocate): waiting for it
  // here lets the stop always find it running or failed.
  while (!path->queue().running() && !path->queue().failed()) std::this_thread::yield();
  gProducerPath.store(path);
  Ixo_DaemonCallbacks callbacks = IXOgetDaemonCallbacks();
  callbacks.publish_events = &publish_events;
  IXOregisterDaemonCallbacks(&callbacks);
}

void stopEnginePublishing() {
  PubDetailsPath* path = nullptr;
  std::thread* thread = nullptr;
  {
    qn::MutexLock g(gPublishLock);
    std::swap(path, gPath);
    std::swap(thread, gPublisherThread);
  }
  if (path == nullptr) return;
  Ixo_DaemonCallbacks callbacks = IXOgetDaemonCallbacks();
  if (callbacks.publish_events == &publish_events) {
    callbacks.publish_events = nullptr;
    IXOregisterDaemonCallbacks(&callbacks);
  }
  gProducerPath.store(nullptr);
  // Publishes what is queued and ends the consumer's loop; a consumer that
  // failed has left it already.
  path->stop();
  if (thread != nullptr) {
    thread->join();
    delete thread;
  }
  delete path;
}
