/*
 * Runs a publisher on its own thread: the constructor initialises the plug-in and then starts the
 * thread, which runs either the caller's body or the queue's loop with the publisher taken from
 * the module. The destructor waits for that thread, so the queue must be stopped first or the join
 * blocks. Failed set-up and exceptions caught in the thread end the whole process with status 1.
 */
#include "publisher/PublisherThread.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "publisher/PubError.h"
#include "publisher/PubMQ.h"
#include "publisher/PubModule.h"
#include "publisher/PubPublisher.h"
#include "publisher/pub_msg.h"

PublisherThread* gpPublisherThread = nullptr;

extern "C" void* PublisherThread_start(void* holder) {
  auto* self = static_cast<PublisherThread*>(holder);
  // Set on the new thread, so the global may still be null when the constructor returns.
  if (self->setsGlobal()) gpPublisherThread = self;
  self->run();
  return nullptr;
}

PublisherThread::PublisherThread(PubMQ* queue, PubModule* module, const PubPluginEntries& plugin, Body body,
                                 const char* textPrefix, bool setGlobal)
    : iv_pubMQ(queue),
      iv_pubModule(module),
      plugin_(plugin),
      body_(body),
      prefix_(textPrefix != nullptr ? textPrefix : ""),
      setGlobal_(setGlobal) {
  // Init finishes before the thread exists, so run() can already ask the module for its publisher.
  // A missing init counts as a failure.
  if (plugin_.init == nullptr || plugin_.init(module) != 0) {
    publisher_tracef("%sError: pub_plugin_init() return code != 0", prefix_.c_str());
    ::_exit(1);
  }
  if (::pthread_create(&thread_, nullptr, &PublisherThread_start, this) != 0) {
    publisher_tracef("%sError: Failed to create a thread", prefix_.c_str());
    ::_exit(1);
  }
}

PublisherThread::~PublisherThread() {
  // The queue's stop has ended the body (or it ended the process).
  ::pthread_join(thread_, nullptr);
  // Only after the join, as the thread may use the plug-in's publisher until it ends.
  if (plugin_.destroy != nullptr) plugin_.destroy(iv_pubModule);
}

namespace {
[[noreturn]] void endAfter(const char* what) {
  std::fprintf(stderr, "Cannot start External Publisher due to exception %s, see trace file\n", what);
  ::_exit(1);
}

// Stands in for a publisher the plug-in's init did not make: the queue
// fails at once, and the reader stops at its first event.
class NoPublisher : public PubPublisher {
 public:
  void init() override { throw PubError(131, "the plug-in made no publisher"); }
};
}  // namespace

void PublisherThread::run() {
  try {
    if (body_ != nullptr) {
      body_(this);
      return;
    }
    auto* publisher = static_cast<PubPublisher*>(iv_pubModule->getPublisher());
    if (publisher == nullptr) {
      publisher_tracef("%sError: the plug-in made no publisher", prefix_.c_str());
      NoPublisher none;
      iv_pubMQ->startQueue(&none);
      return;
    }
    iv_pubMQ->startQueue(publisher);
  } catch (const PubError& e) {
    // PubError derives from std::exception, so its handler must come first for the syslog entry to
    // be written.
    publisher_syslog(e);
    endAfter(e.getDetails());
  } catch (const std::exception& e) {
    endAfter(e.what());
  }
}
