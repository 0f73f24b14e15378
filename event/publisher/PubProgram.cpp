/*
 * Runs a publisher as a process of its own: it reads the arguments, sets up tracing, then either
 * calls the plug-in's test function or processes a stream from an input descriptor. In the second
 * case one PubMQ joins the stream reader on the main thread to a PublisherThread that is given the
 * module. pub_program_run() turns PubError and standard exceptions into status 1, and
 * pub_program_main() ends the process with the resulting status.
 */
#include "publisher/PubProgram.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "ffdc.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/SysLog.h"
#include "moxa_base/CTraceManager.h"
#include "publisher/PubClusterQuery.h"
#include "publisher/PubError.h"
#include "publisher/PubMQ.h"
#include "publisher/PubModule.h"
#include "publisher/PubProgramStream.h"
#include "publisher/PubStreamReader.h"
#include "publisher/PublisherThread.h"
#include "publisher/pub_msg.h"

PubProgramArgs PubProgramArgs::parse(int argc, const char* const* argv) {
  PubProgramArgs a;
  if (argc > 1 && argv[1] != nullptr) a.configPath = argv[1];
  if (argc > 2 && argv[2] != nullptr) a.name = argv[2];
  if (argc > 3 && argv[3] != nullptr) a.testMode = argv[3];
  // Only the exact text 1 switches this on; yes or 01 give 0. An argument left out keeps the
  // member's default.
  if (argc > 4 && argv[4] != nullptr) a.automationMode = std::strcmp(argv[4], "1") == 0 ? 1 : 0;
  return a;
}

bool PubProgramArgs::traceFileName(std::string& out) const {
  // A slash would put the trace file in another directory, so such a name is refused; Foo gives
  // Foo-Publisher.trace.
  if (name.size() > kMaxNameLength || name.find('/') != std::string::npos) return false;
  out = name + "-Publisher.trace";
  return true;
}

namespace {

void setUpTrace(const PubProgramArgs& args) {
  std::string file;
  if (!args.traceFileName(file) || publisher_trace_init(file.c_str()) != 0)
    throw PubError(0, "Trace facility can't be initialized.");
  moxa_base::CTraceComponent* tr =
      moxa_base::CTraceManager::newComponent(kTraceComponentName, traceCategories, kTraceCategoryCount);
  if (tr == nullptr) throw PubError(0, "Trace facility can't be initialized.");
  // traceCount() in the queue code tests this component and stays silent while pTrace is null.
  pTrace = tr;
}

int runFrame(int argc, char** argv, const PubProgramOptions& options) {
  if (argc < 2) {
    publisher_trace("Event Publisher");
    publisher_trace(" usage: Do not start this program manually.");
    publisher_trace("        This program starts automatically if needed.");
    return 1;
  }
  const PubProgramArgs args = PubProgramArgs::parse(argc, argv);
  char domain[kPubDomainNameSize] = {};
  int quorum = 0;
  setUpTrace(args);
  const int fc = fc_init(0);
  if (fc != FC_SUCCESS && fc != FC_INIT_ALREADY)
    publisher_trace("No FFDC (First Failure Data Capture) execution environment.");
  // Still one thread: the locale may be set process-wide here.
  std::setlocale(LC_ALL, "");
  if (publisher_open_catfile() == reinterpret_cast<nl_catd>(-1)) {
    doSysMsgLogging.store(false);
    publisher_trace("Message Catalog not found.");
  }
  publisher_tracef("External Publisher(start) config file: %s", args.configPath.c_str());
  const bool testing = options.testModeRunsTest && args.testMode != "false";
  // The condition is the exact opposite of testing: a test run asks for no cluster data.
  if (!options.testModeRunsTest || args.testMode == "false")
    getClusterInfo(domain, &quorum, options.tarn != nullptr ? *options.tarn : pubRealTarnCalls());

  auto module = std::make_unique<PubModule>();
  module->setPublisherName(args.name.c_str());
  module->addParam("CONFIGPATH", args.configPath.c_str());
  module->addParam("EXTERNAL", "true");
  if (options.testModeRunsTest) module->addParam("TEST_MODE", args.testMode.c_str());
  module->setAutomationMode(args.automationMode);

  int status = 0;
  if (testing) {
    publisher_trace("main() call pub_plugin_test()");
    // A plug-in table without a test function counts as a failed test.
    status = options.plugin.test != nullptr ? options.plugin.test(module.get()) : 1;
    publisher_trace(status == 0 ? "main() call pub_plugin_test() return code == 0"
                                : "main() call pub_plugin_test() return code != 0");
  } else {
    auto queue = std::make_unique<PubMQ>(&PubProgramStream::releaseRow);
    auto thread = std::make_unique<PublisherThread>(queue.get(), module.get(), options.plugin, options.run,
                                                    options.threadTextPrefix, options.setGlobalThread);
    {
      PubProgramStream reader(PubStreamReader::ofDescriptor(options.input));
      reader.setStopWait(options.stopWait);
      // domain is still all zeros if getClusterInfo() filled in no name; the reader then gets none
      // of these three settings.
      if (domain[0] != '\0') {
        reader.setDomainName(domain);
        reader.setAutomationMode(args.automationMode);
        reader.setOpQuorumState(quorum);
      }
      reader.processStream(nullptr, queue.get(), nullptr);
    }
    // The thread was given raw pointers to the queue and the module, so it must go first; the
    // queue's destructor then passes rows still held to releaseRow. Resetting by hand puts the
    // teardown before the last trace line and publisher_trace_destroy().
    thread.reset();
    queue.reset();
  }
  module.reset();
  publisher_trace("External Publisher(end) done.");
  publisher_trace_destroy();
  return status;
}

}  // namespace

int pub_program_run(int argc, char** argv, const PubProgramOptions& options) {
  try {
    return runFrame(argc, argv, options);
  } catch (const PubError& e) {
    // By the time a handler runs, unwinding has already destroyed runFrame()'s thread, queue and
    // module, in that order.
    std::fprintf(stderr, "Cannot start External Publisher due to exception %s, see trace file\n",
                 e.getDetails());
    publisher_syslog(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start External Publisher due to exception %s, see trace file\n", e.what());
  }
  return 1;
}

void pub_program_main(int argc, char** argv, const PubProgramOptions& options) {
  const int status = pub_program_run(argc, argv, options);
  // _exit() skips atexit handlers, static destructors and the flushing of stdio, so buffered
  // output has to be written here.
  std::fflush(nullptr);
  ::_exit(status);
}
