// One configured publisher: its name, up to 15 key and value parameters, the
// plug-in library behind it (PubPlugin, opened on the first test or
// initialisation) and the state the scheduler drives: enabled (initialised
// and publishing), loaded (loading was asked for; never reset) and the time
// of the last load attempt in seconds of the process clock.
//
// The same module is the interface plug-in code calls back: parameters,
// name, publisher object, automation mode and its own configuration file
// (readFileParam: "key=value" lines, keys compared exactly).
//
// Values of keys whose names hold "pass", "pw", "secret" or "stash" (any
// case) are never printed: traces show "***" in their place.
//
// Failures are thrown as PubError after one system-log entry (see the
// .cpp). Ownership: the module owns its parameters and its plug-in; the
// publisher object stored by the plug-in stays the plug-in's.
//
// Thread safety: none of its own. In the daemon every call runs under the
// facade's publish lock.
#pragma once

#include <memory>
#include <string>

#include "ixo_evt_row.h"

class PubPlugin;

class PubModule {
 public:
  static constexpr int kMaxParams = 15;

  PubModule();
  ~PubModule();
  PubModule(const PubModule&) = delete;
  PubModule& operator=(const PubModule&) = delete;

  void setPublisherName(const char* name);
  const char* getPublisherName() const { return name_.empty() && !named_ ? nullptr : name_.c_str(); }

  // Appends (addParam) or replaces in place (setParam); empty or missing
  // keys and values change nothing. A sixteenth key is dropped with a trace.
  void addParam(const char* key, const char* value);
  void setParam(const char* key, const char* value);
  const char* getParam(const char* key) const;
  int getParamNumber() const { return count_; }

  void setPublisher(void* publisher) { publisher_ = publisher; }
  void* getPublisher() const { return publisher_; }
  void enable(int on) { enabled_ = on; }
  int isEnabled() const { return enabled_; }
  // Stamps the time on the first call, then sets the loaded flag.
  void loaded(int on);
  int isLoaded() const { return loaded_; }
  void setTime(long seconds) { time_ = seconds; }
  long getTime() const { return time_; }
  void setAutomationMode(int mode) { automationMode_ = mode; }
  int getAutomationMode() const { return automationMode_; }

  void testDLL();
  void initDLL();
  void publish(ixo_evt_table_row_t* row);
  // An enabled module with "CLUSTER_NAME" gets one automation-manager stop
  // event, then pub_plugin_destroy; every module then loses its plug-in.
  void destroyDLL();
  bool hasPlugin() const { return plugin_ != nullptr; }

  // The value of `key` in the plug-in configuration file (free() it), or
  // null. A secret read from a file others may read is warned about.
  static char* readFileParam(const char* fileName, const char* key);
  static void checkFileParam(const char* fileName, const char* pubName, const char* key);
  static int validateName(const char* text);
  static void stripWhiteSpace(char* text);
  static void upperCase(char* text);
  // Whether the values of `key` must not be printed.
  static bool isSecretKey(const char* key);
  // Warns in the system log (template 24) when `path`, which holds the
  // secret `key`, is not root's or may be read by others.
  static void warnIfSecretExposed(const std::string& path, const char* key);
  // `value` as it may be printed for `key`.
  static const char* shownValue(const char* key, const char* value);
  // The seconds of the process clock's wall time (the retry clock).
  static long nowSeconds();

 private:
  void prepare(const char* func);

  struct KeyValue {
    std::string key;
    std::string value;
  };
  std::unique_ptr<PubPlugin> plugin_;
  KeyValue params_[kMaxParams];
  int count_ = 0;
  std::string name_;
  bool named_ = false;
  void* publisher_ = nullptr;
  int enabled_ = 0;
  int loaded_ = 0;
  long time_ = 0;
  int automationMode_ = 1;
};
