// The reporting publisher's plug-in entry points, for both sides: inside the
// recovery daemon (no "EXTERNAL") they start the program Pelmor and write it
// the resource status changes and domain status events; inside Pelmor
// ("EXTERNAL"="true") they make the PubJDBC publisher, and the test entry
// checks the database connection.
//
// The daemon's environment is never changed: the program finds the VM
// library by its absolute path (qn/jvm.h) and inherits the daemon's
// environment as it is.
//
// Built twice: into Pelmor with QN_PUB_IN_PROGRAM (both sides), and as the
// plug-in library the daemon loads (the daemon side alone: the library
// holds no Java and calls only what the daemon exports).
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ixo_evt_row.h"
#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"
#include "publisher/pub_msg.h"
#include "qn/root_path.h"
#ifdef QN_PUB_IN_PROGRAM
#include "pubjdbc/PubJDBC.h"
#endif

// The daemon's trace, taken weakly: a process that does not export it
// leaves the plug-in silent rather than unloadable.
void publisher_trace(const char* text) __attribute__((weak));

namespace {

void trace(const char* text) {
  if (&publisher_trace != nullptr) publisher_trace(text);
}

void tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tracef(const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  trace(text);
}

constexpr const char* kProgram = "/usr/sbin/moxa/bin/Pelmor";
constexpr const char* kJavaHomeKey = "reporting-java-home";
// The keys the daemon-side test requires, in the order it checks them.
constexpr const char* kRequiredKeys[] = {
    "reporting-java-home", "reporting-ossa-name",     "reporting-ossa-server", "reporting-ossa-port",
    "reporting-ossa-user", "reporting-ossa-password", "reporting-ossa-schema"};

// Whether a state column holds what its previous-value column holds: the
// common states are carried as names, the control state as a number, so
// both forms are compared.
bool samePair(const ixo_evt_table_row_t* row, int now, int before) {
  if (PubData::getQXTTableRowIntVal(row, now) != PubData::getQXTTableRowIntVal(row, before)) return false;
  const char* a = PubData::getQXTTableRowStrVal(row, now);
  const char* b = PubData::getQXTTableRowStrVal(row, before);
  return std::strcmp(a ? a : "", b ? b : "") == 0;
}

bool isExternal(PubModule* module) { return module->getParam("EXTERNAL") != nullptr; }

const char* name(PubModule* module) {
  const char* n = module->getPublisherName();
  return n != nullptr ? n : "";
}

const char* configPath(PubModule* module) { return module->getParam("CONFIGPATH"); }

// The daemon side's program: started now, its first marker written; in
// test mode run to its end, its exit status the result.
int startProgram(PubModule* module, bool testMode) {
  const char* config = configPath(module);
  auto* external = new PubExternal(
      qn::rootPath(kProgram),
      PubExternal::programArgs(config ? config : "", name(module), testMode, module->getAutomationMode()));
  if (!testMode) {
    module->setPublisher(external);
    return external->checkExternProcess();
  }
  // The test's program runs to its end; its object is not kept.
  external->setTestMode(true);
  const int rc = external->startExternProcess() == 0 ? 0 : -1;
  delete external;
  return rc;
}

// Whether the daemon side reads "reporting-java-home" (the program needs it
// only for another JDK than the system's, but the daemon side keeps it a
// required key, as the test checks).
bool javaHomeSet(PubModule* module, const char* who) {
  const char* config = configPath(module);
  char* home = config != nullptr ? PubModule::readFileParam(config, kJavaHomeKey) : nullptr;
  if (home == nullptr) {
    tracef("%s(end) JAVA_HOME parameter not found in config file", who);
    return false;
  }
  tracef("%s() JAVA_HOME: %s", who, home);
  std::free(home);
  return true;
}

}  // namespace

extern "C" {

int pub_plugin_init(PubModule* module) {
  trace("pub_plugin_init(start)");
  int rc = 0;
  if (isExternal(module)) {
#ifdef QN_PUB_IN_PROGRAM
    module->setPublisher(
        static_cast<PubPublisher*>(new PubJDBC(configPath(module), module->getPublisherName())));
#else
    rc = 1;
#endif
  } else {
    if (!javaHomeSet(module, "pub_plugin_init")) return 1;
    rc = startProgram(module, false);
  }
  tracef("pub_plugin_init(end) name: %s", name(module));
  return rc;
}

int pub_plugin_test(PubModule* module) {
  trace("pub_plugin_test(start)");
  int rc = 0;
  if (isExternal(module)) {
#ifdef QN_PUB_IN_PROGRAM
    PubJDBC pub(configPath(module), module->getPublisherName());
    const std::string path = PubJDBC::jvmLibrary(configPath(module));
    rc = pub.startJVM(PubJDBC::kBrokerClass, path.c_str(), true);
#else
    rc = 1;
#endif
  } else {
    module->setParam("TEST_MODE", "true");
    const char* config = configPath(module);
    for (const char* key : kRequiredKeys) PubModule::checkFileParam(config, name(module), key);
    if (!javaHomeSet(module, "pub_plugin_test")) return 1;
    rc = startProgram(module, true);
  }
  tracef("pub_plugin_test(end) name: %s", name(module));
  return rc;
}

int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row) {
  tracef("pub_plugin_publish() name: %s", name(module));
  if (isExternal(module)) return 0;
  auto* external = static_cast<PubExternal*>(module->getPublisher());
  if (external == nullptr || row == nullptr) return -1;
  const int category = PubData::getQXTTableRowIntVal(row, 4);
  if (category == 21) {
    if (samePair(row, 39, 40) && samePair(row, 41, 42) && samePair(row, 73, 74)) {
      trace("pub_plugin_publish() event with same observed, desired and control state filtered.");
      return 0;
    }
    return external->publish(row);
  }
  if (category == 23) return external->publish(row);
  trace("pub_plugin_publish() non status change event filtered.");
  return 0;
}

void pub_plugin_destroy(PubModule* module) {
  tracef("pub_plugin_destroy() name: %s", name(module));
  if (isExternal(module)) {
#ifdef QN_PUB_IN_PROGRAM
    delete static_cast<PubPublisher*>(module->getPublisher());
#endif
  } else if (auto* external = static_cast<PubExternal*>(module->getPublisher())) {
    external->stopExternProcess();
    delete external;
  }
  module->setPublisher(nullptr);
}

}  // extern "C"
