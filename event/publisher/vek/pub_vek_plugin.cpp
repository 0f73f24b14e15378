// The event-server publisher's plug-in entry points, for both sides:
//
// - in the recovery daemon (the module has no "EXTERNAL" parameter) they
//   start the program VEKPublisher and write every event row into its
//   standard input (PubExternal);
// - inside VEKPublisher (the program's module has "EXTERNAL") they make the
//   publisher PubVEK, which the program's queue consumer drives.
//
// The daemon's side drops a buffer file an earlier daemon run left behind
// once, the first time it initialises a module on that file; programs it
// starts then keep the buffer at their first open, so that a program
// restarted after a crash still sends what it had buffered. The library is
// linked to stay loaded once opened, so that "first" holds for the daemon's
// whole run, across reloads of the publisher configuration.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ixo_evt_row.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"
#include "publisher/pub_msg.h"
#include "publisher/PubPublisher.h"
#include "pubvek/pub_vek_plugin.h"
#include "qn/root_path.h"

namespace {

constexpr char kProgram[] = "/usr/sbin/moxa/bin/VEKPublisher";
// The event-delivery client's buffer file when "BufEvtPath" is not set.
constexpr char kDefaultBuffer[] = "/etc/Sarvo/vek/cache";

// The publisher trace. Inside the program it is the program's own; the
// library the daemon loads finds the daemon's by name at run time, and
// traces nothing in a program that does not export it (the daemon's list of
// exported calls names the trace under its C++ name only once it is there).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
#ifdef QN_VEK_PLUGIN_LIBRARY
  using TraceFn = void (*)(const char*);
  static const auto found = reinterpret_cast<TraceFn>(::dlsym(RTLD_DEFAULT, "_Z15publisher_tracePKc"));
  if (found != nullptr) found(text);
#else
  publisher_trace(text);
#endif
}

const char* nameOf(PubModule* module) {
  const char* name = module->getPublisherName();
  return name != nullptr ? name : "";
}

bool isExternal(PubModule* module) { return module->getParam("EXTERNAL") != nullptr; }

std::string configOf(PubModule* module) {
  const char* path = module->getParam("CONFIGPATH");
  return path != nullptr ? path : "";
}

// Removes the client's buffer file named by the plug-in configuration,
// once per daemon run and file.
void dropStaleBufferOnce(const std::string& configPath) {
  static std::mutex lock;
  static std::set<std::string> dropped;
  char* configured =
      configPath.empty() ? nullptr : PubModule::readFileParam(configPath.c_str(), "BufEvtPath");
  const std::string path =
      qn::rootPath(configured != nullptr && *configured != '\0' ? configured : kDefaultBuffer);
  std::free(configured);
  if (path.empty()) return;
  std::lock_guard<std::mutex> guard(lock);
  if (!dropped.insert(path).second) return;
  if (::unlink(path.c_str()) == 0)
    trace("pub_plugin_init() buffer file of an earlier run removed: %s", path.c_str());
  else if (errno != ENOENT)
    trace("pub_plugin_init() buffer file %s not removed: %s", path.c_str(), std::strerror(errno));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pub_plugin_init(PubModule* module) {
  if (module == nullptr) return -1;
  const std::string name = nameOf(module);
  const std::string config = configOf(module);
  trace("pub_plugin_init() name: %s", name.c_str());
  if (isExternal(module)) {
    PubPublisher* publisher = pubVekNewPublisher(config.c_str(), name.c_str());
    module->setPublisher(publisher);
    if (publisher == nullptr)
      trace("pub_plugin_init() name: %s: this library starts the program only", name.c_str());
    return publisher != nullptr ? 0 : -1;
  }
  dropStaleBufferOnce(config);
  auto* external = new PubExternal(
      qn::rootPath(kProgram), PubExternal::programArgs(config, name, false, module->getAutomationMode()));
  module->setPublisher(external);
  return external->checkExternProcess();
}

__attribute__((visibility("default"))) int pub_plugin_test(PubModule* module) {
  if (module == nullptr) return -1;
  const std::string name = nameOf(module);
  trace("pub_plugin_test(start)");
  if (!isExternal(module)) {
    module->setParam("TEST_MODE", "true");
    const std::string config = configOf(module);
    PubModule::checkFileParam(config.c_str(), name.c_str(), "ServerLocation");
    PubModule::checkFileParam(config.c_str(), name.c_str(), "ServerPort");
  }
  trace("pub_plugin_test(end) name: %s", name.c_str());
  return 0;
}

__attribute__((visibility("default"))) int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row) {
  if (module == nullptr) return -1;
  trace("pub_plugin_publish() name: %s", nameOf(module));
  if (isExternal(module)) return -1;  // the program's queue drives PubVEK itself
  auto* external = static_cast<PubExternal*>(module->getPublisher());
  return external != nullptr ? external->publish(row) : -1;
}

__attribute__((visibility("default"))) void pub_plugin_destroy(PubModule* module) {
  if (module == nullptr) return;
  trace("pub_plugin_destroy() name: %s", nameOf(module));
  void* publisher = module->getPublisher();
  module->setPublisher(nullptr);
  if (publisher == nullptr) return;
  if (isExternal(module)) {
    delete static_cast<PubPublisher*>(publisher);
    return;
  }
  auto* external = static_cast<PubExternal*>(publisher);
  external->stopExternProcess();
  delete external;
}
}
