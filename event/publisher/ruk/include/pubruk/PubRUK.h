// The automation-adapter publisher of the program ZALAdapter. The program's
// publisher thread starts the process's Java VM with the adapter's options
// and runs the adapter's main (com/quor/ruk/adapter/RUKAdapterMain); the
// adapter pulls the events itself through the program's exported event
// function (PublisherThread_getEvent), whose address it gets in the
// property "com.quor.zal.ixoapi.ptr", and hands them to its listener.
//
// Each event is the event-server publisher's text of the row (PubVekText).
// Pulls are serialised: the text lives in the publisher's one buffer until
// the next pull, and the adapter's bridge copies it before it pulls again.
//
// VM options (JDK 17): the class path (the adapter's jar, under the node
// root's code folder), the function option, the JAAS, configuration, SSL,
// plarn and schema paths below "<root>/etc/opt/Quor/kovra/zal/cfg" and
// "<root>/opt/Quor/kovra/zal/lib", "com.quor.zal.ispublisher=true" and the
// bridge library's path. The VM library is that of "adapter-java-home" in
// the plug-in configuration file, else the system's JDK. No secret goes
// into a property.
//
// Thread safety: pullEvent may be called from any thread (one at a time is
// enforced); the rest runs on the publisher thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ixo_evt_row.h"
#include "publisher/PubData.h"
#include "publisher/PubPublisher.h"

class PubMQ;

class PubRUK : public PubPublisher {
 public:
  static constexpr const char* kMainClass = "com/quor/ruk/adapter/RUKAdapterMain";
  static constexpr const char* kPolicyClass = "com/quor/zal/policy/XMLPolicyLoadController";
  static constexpr const char* kPtrProperty = "com.quor.zal.ixoapi.ptr";
  static constexpr const char* kJavaHomeKey = "adapter-java-home";
  static constexpr const char* kCfgDir = "/etc/opt/Quor/kovra/zal/cfg";
  static constexpr const char* kLibDir = "/opt/Quor/kovra/zal/lib";
  static constexpr const char* kJar = "qn-adapter.jar";
  static constexpr const char* kBridge = "libqn_ruk_bridge.so";
  using GetEventFn = const char* (*)();

  PubRUK(const char* configPath, const char* moduleName);
  ~PubRUK() override;

  void init() override {}
  void destroy() override {}
  void publish(void* event) override;

  void setMQ(PubMQ* queue) { iv_pubMQ = queue; }
  PubMQ* getMQ() const { return iv_pubMQ; }

  // The event text of `row` in iv_event (the row is freed).
  const char* createEvent(ixo_evt_table_row_t* row);
  void addBaseAttributes(const ixo_evt_table_row_t* row);

  // The next event of `queue` as `pub`'s text, waiting for one; null once
  // the queue is stopped. One call at a time.
  static const char* pullEvent(PubRUK* pub, PubMQ* queue);

  // The adapter's VM options for `mainClass`, in order; `getEvent` goes
  // into the function option. Empty when the option cannot be made.
  static std::vector<std::string> jvmOptions(const char* mainClass, GetEventFn getEvent);
  // The VM library (an absolute path) for the plug-in configuration file.
  static std::string jvmLibrary(const char* configPath);

  // Starts the VM and runs `mainMethod` ("main" or null, or "main_int") of
  // `mainClass` with `args[1..argc-1]`; returns when it returns. 0, 1, the
  // VM's creation error, or what main_int returned.
  static int startJVM(const char* mainClass, const char* mainMethod, int argc, const char* const* args,
                      GetEventFn getEvent, const char* jvmLibrary);

 private:
  const char* iv_moduleName;
  const char* iv_configName;
  PubMQ* iv_pubMQ = nullptr;
  char iv_event[kPubTextSize] = {};
  char iv_ipAddress[512] = {};
  char iv_host[512] = {};
};

// The encoder library's form of the function option: "-D<property>=0x<hex
// address of fn>" in `buffer` (64 bytes), returned; null when it does not
// fit or there is no function.
extern "C" char* getIXOFunctionTablePtrOption(const char* property, char* buffer, const char* (*fn)());
