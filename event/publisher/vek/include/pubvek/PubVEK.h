// The event-server publisher: every event row becomes one event text
// (PubVekText) that the event-delivery client sends to the event server, or
// buffers in its buffer file while the server cannot be reached.
//
// The client's send handle is opened on the first event. That first open
// drops a buffer file an earlier run left behind when the publisher is made
// to (the daemon's plug-in does so once per daemon start, before it starts
// the program; a program restarted after a crash keeps and sends what its
// predecessor buffered). A put the client refuses closes the handle and
// opens it once more, keeping the buffer file, and the event is put once
// more on the new handle; a reopen that fails is a PubError 24 (the queue
// then disables the publisher).
//
// Ownership: the publisher owns the rows publish() is given (it deletes
// them). Thread safety: made and deleted on one thread, used in between by
// the queue's consumer thread only.
#pragma once

#include <chrono>
#include <string>

#include "ixo_evt_row.h"
#include "publisher/PubData.h"
#include "publisher/PubPublisher.h"
#include "pubvek/pub_oqa.h"
#include "vek_handle.h"

class PubVEK : public PubPublisher {
 public:
  static constexpr std::size_t kHostSize = 512;

  // `configPath`: the plug-in configuration file, which is also the
  // client's configuration (a configuration path, below the path root).
  PubVEK(const char* configPath, const char* moduleName, PubOqaBuffer firstOpen = PubOqaBuffer::kDropBuffer);
  ~PubVEK() override;

  void init() override {}
  void destroy() override {}
  // `event`: an ixo_evt_table_row_t the publisher takes over.
  void publish(void* event) override;

  const char* createEvent(const ixo_evt_table_row_t* row);
  static void addBaseAttributes(const ixo_evt_table_row_t* row, char* text);

  const char* origin() const { return iv_ipAddress; }
  const char* host() const { return iv_host; }
  bool isOpen() const { return iv_vekHandle != nullptr; }
  // Opens of the client handle so far (the first and every reopen).
  int opens() const { return opens_; }
  // The pause after each put. Only a benchmark's measurement mode changes
  // it: the event server takes events at the pace it sets.
  void setPutPause(std::chrono::milliseconds pause) { putPause_ = pause; }

 protected:
  // The put of one text on the open handle (0 or -1); a test replaces it to
  // play a client that refuses an event.
  virtual int put(const char* text);

 private:
  void open(PubOqaBuffer buffer, const char* failureText);

  std::string iv_moduleName;
  std::string iv_configName;
  VekHandle* iv_vekHandle = nullptr;
  char iv_event[kPubTextSize] = {};
  char iv_ipAddress[kHostSize] = {};
  char iv_host[kHostSize] = {};
  PubOqaBuffer firstOpen_;
  int opens_ = 0;
  std::chrono::milliseconds putPause_ = kPubOqaPutPause;
};
