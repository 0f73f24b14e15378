// Pelmor, the reporting publisher's program: the publisher program frame
// with the reporting plug-in (PubJDBC). Its publisher thread runs the Java
// reporting broker in the process's VM and hands it every queued event;
// when the queue ends the process ends with status 1 (the daemon side
// starts it again at the next event). Test mode checks the database
// connection and ends with its result.
#include <unistd.h>

#include <string>

#include "publisher/PubMQ.h"
#include "publisher/PubModule.h"
#include "publisher/PubProgram.h"
#include "publisher/PubPublisher.h"
#include "publisher/PublisherThread.h"
#include "publisher/pub_msg.h"
#include "pubjdbc/PubJDBC.h"

extern "C" {
int pub_plugin_init(PubModule* module);
int pub_plugin_test(PubModule* module);
int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row);
void pub_plugin_destroy(PubModule* module);
}

namespace {

void run(PublisherThread* thread) {
  publisher_trace("PublisherThread::run(start)");
  auto* pub = static_cast<PubJDBC*>(static_cast<PubPublisher*>(thread->module()->getPublisher()));
  PubMQ* queue = thread->queue();
  pub->setMQ(queue);
  queue->initQueue(pub);
  const std::string library = PubJDBC::jvmLibrary(thread->module()->getParam("CONFIGPATH"));
  pub->startJVM(PubJDBC::kBrokerClass, library.c_str(), false);
  queue->termQueue(pub);
  publisher_trace("PublisherThread::run(end)");
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  PubProgramOptions options;
  options.plugin = {&pub_plugin_init, &pub_plugin_test, &pub_plugin_publish, &pub_plugin_destroy};
  options.testModeRunsTest = true;
  options.run = &run;
  options.threadTextPrefix = "PublisherThread() ";
  options.setGlobalThread = false;
  pub_program_main(argc, argv, options);
}
