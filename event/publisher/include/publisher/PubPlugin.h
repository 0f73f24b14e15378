// A module's handle on its plug-in library: opened at construction, its four
// C entry points (pub_plugin_init, pub_plugin_test, pub_plugin_publish,
// pub_plugin_destroy) each looked up once on first use. A library that is
// not owned by root, or that anyone but its owner may write (the file or
// its folder), is refused before it is opened: the daemon runs as root and
// would run whatever code such a file holds.
//
// Failures are thrown as PubError 131 after the system-log entry 2621-502.
// Thread safety: used under the facade's publish lock only.
#pragma once

#include <string>

#include "ixo_evt_row.h"

class PubModule;

extern "C" {
using pub_plugin_init_fn = int (*)(PubModule*);
using pub_plugin_test_fn = int (*)(PubModule*);
using pub_plugin_publish_fn = int (*)(PubModule*, ixo_evt_table_row_t*);
using pub_plugin_destroy_fn = void (*)(PubModule*);
}

class PubPlugin {
 public:
  PubPlugin(const char* libraryPath, const char* pubName);
  ~PubPlugin();
  PubPlugin(const PubPlugin&) = delete;
  PubPlugin& operator=(const PubPlugin&) = delete;

  int pub_plugin_init(PubModule* module);
  // 0 when the library has no test entry point.
  int pub_plugin_test(PubModule* module);
  int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row);
  void pub_plugin_destroy(PubModule* module);

  // Empty when `path` may be loaded, else why not.
  static std::string checkLibraryFile(const char* path);

 private:
  void* lookup(const char* symbol, void*& address, bool& lookedUp, bool required);

  void* handle_ = nullptr;
  std::string name_;
  std::string library_;
  void* init_ = nullptr;
  bool initLooked_ = false;
  void* destroy_ = nullptr;
  bool destroyLooked_ = false;
  void* publish_ = nullptr;
  bool publishLooked_ = false;
  void* test_ = nullptr;
  bool testLooked_ = false;
};
