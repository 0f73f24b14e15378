// The publisher thread of an external publisher program: the consumer of
// the program's event queue. The constructor initialises the plug-in
// (pub_plugin_init with the module, whose "EXTERNAL"="true" makes it
// create the real publisher) and starts the thread; a failure of either
// is traced and ends the process at once with status 1. The destructor
// waits for the thread to end (the queue's stop makes it) and calls
// pub_plugin_destroy, which deletes the publisher.
//
// run (the default body): PubMQ::startQueue with the module's publisher
// (a PubPublisher*): its init, publish for each event until the queue is
// stopped, then destroy. A PubError there fails the queue for good (the
// reader then stops).
//
// Ownership: queue and module stay the caller's; both must outlive the
// holder. Thread safety: made and destroyed on the main thread;
// gpPublisherThread is written by the publisher thread before the body
// runs.
#pragma once

#include <pthread.h>

#include <string>

#include "publisher/PubProgram.h"

class PubMQ;
class PubModule;

class PublisherThread {
 public:
  using Body = void (*)(PublisherThread* thread);

  PublisherThread(PubMQ* queue, PubModule* module, const PubPluginEntries& plugin, Body body = nullptr,
                  const char* textPrefix = "", bool setGlobal = true);
  ~PublisherThread();
  PublisherThread(const PublisherThread&) = delete;
  PublisherThread& operator=(const PublisherThread&) = delete;

  // The body the thread runs (the given one, else the queue's loop).
  void run();
  PubMQ* queue() const { return iv_pubMQ; }
  PubModule* module() const { return iv_pubModule; }
  bool setsGlobal() const { return setGlobal_; }

 private:
  PubMQ* iv_pubMQ;
  PubModule* iv_pubModule;
  PubPluginEntries plugin_;
  Body body_;
  std::string prefix_;
  bool setGlobal_;
  pthread_t thread_{};
};

// The running holder (set by its thread before the body runs).
extern PublisherThread* gpPublisherThread;

// The thread's start routine (exported: the adapter program's Java side
// reaches the holder through it).
extern "C" void* PublisherThread_start(void* holder);
