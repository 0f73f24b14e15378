// The adapter publisher's plug-in entry points, for both sides: inside the
// recovery daemon (no "EXTERNAL") they start the program ZALAdapter and
// write it every event; inside ZALAdapter ("EXTERNAL"="true") they make the
// PubRUK publisher, whose events the Java adapter pulls. There is no test
// entry.
//
// The daemon's environment is never changed: the program finds the VM
// library by its absolute path (qn/jvm.h) and inherits the daemon's
// environment as it is.
//
// Built twice: into ZALAdapter with QN_PUB_IN_PROGRAM (both sides), and as
// the plug-in library libZALAdapter.so the daemon loads (the daemon side
// alone: the library holds no Java and calls only what the daemon exports).
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ixo_evt_row.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"
#include "publisher/PubPublisher.h"
#include "publisher/pub_msg.h"
#include "qn/root_path.h"
#ifdef QN_PUB_IN_PROGRAM
#include "pubruk/PubRUK.h"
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

constexpr const char* kProgram = "/usr/sbin/moxa/bin/ZALAdapter";

bool isExternal(PubModule* module) { return module->getParam("EXTERNAL") != nullptr; }

const char* name(PubModule* module) {
  const char* n = module->getPublisherName();
  return n != nullptr ? n : "";
}

}  // namespace

extern "C" {

int pub_plugin_init(PubModule* module) {
  trace("pub_plugin_init(start)");
  const char* config = module->getParam("CONFIGPATH");
  int rc = 0;
  if (isExternal(module)) {
#ifdef QN_PUB_IN_PROGRAM
    module->setPublisher(static_cast<PubPublisher*>(new PubRUK(config, module->getPublisherName())));
#else
    rc = 1;
#endif
  } else {
    auto* external = new PubExternal(
        qn::rootPath(kProgram),
        PubExternal::programArgs(config ? config : "", name(module), false, module->getAutomationMode()));
    module->setPublisher(external);
    rc = external->checkExternProcess();
  }
  tracef("pub_plugin_init(end) name: %s", name(module));
  return rc;
}

int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row) {
  tracef("pub_plugin_publish() name: %s", name(module));
  if (isExternal(module)) return 0;
  auto* external = static_cast<PubExternal*>(module->getPublisher());
  if (external == nullptr || row == nullptr) return -1;
  return external->publish(row);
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
