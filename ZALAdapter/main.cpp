// ZALAdapter, the adapter publisher's program: the publisher program frame
// with the adapter plug-in (PubRUK). Its publisher thread runs the Java
// adapter's main in the process's VM; the adapter pulls the events through
// PublisherThread_getEvent. When its main returns the process ends with
// status 1 (the daemon side starts it again at the next event).
#include <unistd.h>

#include <string>

#include "publisher/PubMQ.h"
#include "publisher/PubModule.h"
#include "publisher/PubProgram.h"
#include "publisher/PubPublisher.h"
#include "publisher/PublisherThread.h"
#include "publisher/pub_msg.h"
#include "pubruk/PubRUK.h"

extern "C" {
int pub_plugin_init(PubModule* module);
int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row);
void pub_plugin_destroy(PubModule* module);
}

// The next event's text for the adapter (it copies it before it pulls
// again); null before the publisher thread runs and once the queue ended.
extern "C" __attribute__((visibility("default"))) const char* PublisherThread_getEvent() {
  publisher_trace("PublisherThread_getEvent(start)");
  const char* text = nullptr;
  PublisherThread* holder = gpPublisherThread;
  if (holder == nullptr) {
    publisher_trace("PublisherThread_getEvent() (pubThread == NULL)");
  } else if (holder->module() == nullptr || holder->queue() == nullptr) {
    publisher_trace("PublisherThread_getEvent() ((pubModule == NULL) || (pubMQ == NULL))");
  } else {
    auto* pub = static_cast<PubRUK*>(static_cast<PubPublisher*>(holder->module()->getPublisher()));
    text = PubRUK::pullEvent(pub, holder->queue());
  }
  publisher_trace("PublisherThread_getEvent(end)");
  return text;
}

namespace {

void run(PublisherThread* thread) {
  publisher_trace("PublisherThread::run(start)");
  auto* pub = static_cast<PubRUK*>(static_cast<PubPublisher*>(thread->module()->getPublisher()));
  PubMQ* queue = thread->queue();
  pub->setMQ(queue);
  queue->initQueue(pub);
  const std::string library = PubRUK::jvmLibrary(thread->module()->getParam("CONFIGPATH"));
  PubRUK::startJVM(PubRUK::kMainClass, "main", 0, nullptr, &PublisherThread_getEvent, library.c_str());
  publisher_trace("PublisherThread::run will terminate event queue...");
  queue->termQueue(pub);
  publisher_trace("PublisherThread::done terminate event queue...");
  publisher_trace("PublisherThread::run(end)");
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  PubProgramOptions options;
  options.plugin = {&pub_plugin_init, nullptr, &pub_plugin_publish, &pub_plugin_destroy};
  options.run = &run;
  options.threadTextPrefix = "PublisherThread() ";
  pub_program_main(argc, argv, options);
}
