// A plug-in publisher whose work runs in an external program, as every
// real one does, for the tests and the cluster cases. The same source is
// the plug-in library the daemon loads and part of the program
// qn_pub_test_publisher (built on the program frame):
// - in the daemon ("EXTERNAL" unset) it starts the program named by
//   "Program" in its configuration file through PubExternal and writes each
//   event into its pipe; its test runs the program in test mode and
//   answers its exit status;
// - in the program ("EXTERNAL"="true") its publisher appends one line per
//   event it consumes to the file "LogFile" names, and its test answers the
//   number "TestResult" names (0 when none).
// Every call back into the daemon goes through the calls the daemon
// exports (PubModule, PubExternal, the trace).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "publisher/PubData.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"
#include "publisher/PubPublisher.h"
#include "publisher/pub_msg.h"

namespace {

bool external(PubModule* module) {
  const char* e = module->getParam("EXTERNAL");
  return e != nullptr && std::strcmp(e, "true") == 0;
}

std::string fileParam(PubModule* module, const char* key) {
  std::string value;
  if (char* v = PubModule::readFileParam(module->getParam("CONFIGPATH"), key)) {
    value = v;
    std::free(v);
  }
  return value;
}

std::string text(const ixo_evt_table_row_t* row, int col) {
  const char* t = PubData::getQXTTableRowStrVal(row, col);
  return t != nullptr ? t : "";
}

// The program's publisher: one line per call, the pid first.
class LogPublisher : public PubPublisher {
 public:
  explicit LogPublisher(std::string path) : path_(std::move(path)) {}
  void init() override { note("init"); }
  void destroy() override { note("destroy"); }
  void publish(void* event) override {
    auto* row = static_cast<ixo_evt_table_row_t*>(event);
    note("event category=" + std::to_string(PubData::getQXTTableRowIntVal(row, 4)) + " name=" + text(row, 8) +
         " observed=" + std::to_string(PubData::getQXTTableRowIntVal(row, 26)) + " domain=" + text(row, 3) +
         " reason=" + text(row, 5));
    PubData::deleteQXTTableRow(row);
  }

 private:
  void note(const std::string& line) {
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%d %s\n", static_cast<int>(::getpid()), line.c_str());
      std::fclose(f);
    }
  }
  std::string path_;
};

PubExternal* newProgram(PubModule* module, bool testMode) {
  const std::string program = fileParam(module, "Program");
  const char* name = module->getPublisherName();
  auto* ext = new PubExternal(
      program, PubExternal::programArgs(module->getParam("CONFIGPATH"), name != nullptr ? name : "", testMode,
                                        module->getAutomationMode()));
  ext->setTestMode(testMode);
  return ext;
}

}  // namespace

extern "C" {

int pub_plugin_test(PubModule* module) {
  if (external(module))
    return static_cast<int>(std::strtol(fileParam(module, "TestResult").c_str(), nullptr, 10));
  PubExternal* ext = newProgram(module, true);
  const int rc = ext->checkExternProcess();
  delete ext;
  return rc == 0 ? 0 : 1;
}

int pub_plugin_init(PubModule* module) {
  if (external(module)) {
    const std::string log = fileParam(module, "LogFile");
    if (log.empty()) return 1;
    module->setPublisher(static_cast<PubPublisher*>(new LogPublisher(log)));
    return 0;
  }
  PubExternal* ext = newProgram(module, false);
  module->setPublisher(ext);
  // The program starts now and gets its probe marker.
  return ext->checkExternProcess() == 0 ? 0 : 1;
}

int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row) {
  if (external(module)) return 0;
  auto* ext = static_cast<PubExternal*>(module->getPublisher());
  return ext != nullptr && ext->publish(row) == 0 ? 0 : 1;
}

void pub_plugin_destroy(PubModule* module) {
  if (external(module))
    delete static_cast<PubPublisher*>(module->getPublisher());
  else
    delete static_cast<PubExternal*>(module->getPublisher());
  module->setPublisher(nullptr);
}
}
