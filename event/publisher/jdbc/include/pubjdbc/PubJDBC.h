// The reporting publisher of the program Pelmor: it pulls every queued event
// itself and hands each resource status change and each start or stop of
// the automation manager to the Java reporting broker
// (com/quor/ruk/reporting/RUKReportingObjectBroker.sendBaseEvent), which
// stores it in the reporting database (a SQLite file, see qn-reporting.jar).
//
// Arrays sent to the broker (Java strings; a missing column text is ""):
//   connection check  [config path]
//   category 21       [config path, time ms, col 8, 3, 39..44, 68, 69,
//                      name of the desired state in col 28, in col 29, 73, 74]
//   category 23       [config path, time ms, "Quor.AXManager:<d>:<d>", d,
//                      "Online" | "Offline"] for a reason "[Started" | "[Stopped"
// Every other event gives no array. The broker answers (level, text) pairs:
// level "1" is traced, "2" also goes to the system log.
//
// The VM is the process's one (qn/jvm.h), loaded from the Java home of
// "reporting-java-home" (the system's JDK when absent); its class path is
// the broker's jar and the system's SQLite JDBC driver. No secret of the
// configuration goes into a Java property: the broker reads what it needs
// from the configuration file itself.
//
// Thread safety: the Java calls run on the thread that calls startJVM (the
// publisher thread, or the main thread in test mode); the queue is the only
// thing shared with the reader.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ixo_evt_row.h"
#include "publisher/PubPublisher.h"

class PubMQ;

class PubJDBC : public PubPublisher {
 public:
  static constexpr const char* kBrokerClass = "com/quor/ruk/reporting/RUKReportingObjectBroker";
  static constexpr const char* kBrokerMethod = "sendBaseEvent";
  static constexpr const char* kBrokerSignature = "([Ljava/lang/String;)[Ljava/lang/String;";
  static constexpr const char* kJavaHomeKey = "reporting-java-home";
  static constexpr const char* kJar = "qn-reporting.jar";
  static constexpr int kTimeCol = -1;  // setEventArrayElement: the current time
  static constexpr std::size_t kTextSize = 512;

  PubJDBC(const char* configPath, const char* moduleName);
  ~PubJDBC() override;

  void init() override {}
  void destroy() override {}
  void publish(void* event) override;

  void setMQ(PubMQ* queue) { iv_pubMQ = queue; }
  PubMQ* getMQ() const { return iv_pubMQ; }

  // Starts (or joins) the VM, finds the broker, checks the connection and,
  // unless `checkOnly`, forwards every queued event until the queue stops.
  // 0, or 1 when the Java side could not be started or the check failed.
  int startJVM(const char* mainClass, const char* jvmLibraryPath, bool checkOnly);

  // Hands one event to the broker (after startJVM found it): what
  // checkReturnArray gives, or -1 when the event gives no array.
  int sendEvent(const ixo_evt_table_row_t* row);

  // Mode 0: the connection check's array; mode 1: the event's array or
  // null. A local reference of the calling thread.
  jobjectArray createEventArray(const ixo_evt_table_row_t* row, int mode);
  // Element `index` of `array` is the text of `column` ("" when none).
  void setEventArrayElement(jobjectArray array, const ixo_evt_table_row_t* row, int index, int column);
  // Reads the broker's answer and releases it: 0 ok, 1 a Java exception was
  // pending (it is cleared), 2 the broker reported an error.
  int checkReturnArray(jobjectArray array);

  // The VM library of `javaHome` in `buffer` (the system's JDK when null).
  // 0, or -1 when it does not fit.
  static int getJvmDllPath(char* buffer, std::size_t size, const char* javaHome);
  // The VM library for the plug-in configuration file `configPath` (a path
  // under the root): that of "reporting-java-home", else the system's JDK.
  // Empty when it does not fit.
  static std::string jvmLibrary(const char* configPath);
  // Milliseconds of a time as the broker's arrays give it.
  static int64_t milliseconds(long seconds, long nanoseconds);
  // The class path of the broker's VM: its jar and the SQLite driver.
  static int classPath(char* buffer, std::size_t size);

  const char* moduleName() const { return iv_moduleName; }
  const char* configName() const { return iv_configName; }

 private:
  JNIEnv* env();
  jstring text(const char* s);

  const char* iv_moduleName;
  const char* iv_configName;
  PubMQ* iv_pubMQ = nullptr;
  JNIEnv* iv_JNIEnv = nullptr;
  jclass iv_class = nullptr;  // global reference
  jmethodID iv_method = nullptr;
  char iv_event[4096] = {};
};
