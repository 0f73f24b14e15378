// The plug-in publishers the daemon knows: "/etc/Sarvo/vek/zalPublisher.conf"
// (below the node's path root) read into a table of at most 16 modules, and
// the publisher lists (names joined by single blanks) with their
// validation.
//
// File format, line by line: at most 999 bytes a read (a longer line reads
// as several); stripped of blanks at both ends; lines of 2 characters or
// fewer, and lines holding '#', are skipped; every other line is key=value
// with both sides stripped, the key upper-cased. "PUBLISHER=<name>" starts a
// section; other keys are parameters of the current section ("LIBRARYPATH",
// "CONFIGPATH" required). A missing '=' or an empty key or value is a syntax
// error (PubError 126).
//
// Reserved names: "Tarn" (built-in, always valid, never a plug-in), "RUK"
// (the adapter, fixed paths, never covered by "ALL"), "ALL" and "STOPALL" in
// requested lists.
//
// A module is deleted only after it was destroyed (its library closed and
// its program ended), also when the whole configuration goes.
//
// Thread safety: readFile holds the configuration's lock; everything else
// runs under the facade's publish lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cu_error.h"
#include "publisher/PubModule.h"
#include "qn/mutex.h"

using PubPublisherList = std::vector<std::string>;

class PubConfig {
 public:
  static constexpr int kMaxModules = 16;

  PubConfig() = default;
  ~PubConfig();
  PubConfig(const PubConfig&) = delete;
  PubConfig& operator=(const PubConfig&) = delete;

  void readFile(int reload, int check, PubPublisherList* names);
  // Takes the module over whatever happens.
  void addPublisher(PubModule* module, int line, int replace, int check, PubPublisherList* names);
  void addRUKPublisher();
  // Removes, destroys and deletes the held module named `name`.
  void removePublisher(const char* name);
  int getNumberPublisher() const { return static_cast<int>(modules_.size()); }
  PubModule* getPublisher(int index) const;
  PubPublisherList getValidPublisherList();

  // Null when valid, else a packaged error; `*result` is set either way (a
  // new text the caller frees with free()).
  cu_error_t* validatePublisherList(const char* requested, const char* valid, char** result, bool fromFile);
  static int validatePublisherList(const PubPublisherList& requested, const PubPublisherList& valid,
                                   PubPublisherList* result);

  static PubPublisherList createPublisherList(const char* text);
  static int listContains(const PubPublisherList& list, const char* name);
  static std::string listToString(const PubPublisherList& list);

 private:
  qn::Mutex lock_;
  std::vector<std::unique_ptr<PubModule>> modules_;
};
