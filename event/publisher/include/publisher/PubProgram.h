// The frame every external publisher program runs on (library
// qn_publisher_program). A plug-in inside the recovery daemon starts the
// program with four arguments and writes the automation events into its
// standard input (PubExternal); the frame sets up trace, first-failure
// capture, locale and catalogue, asks Tarn for the online peer domain,
// builds the publisher module with "EXTERNAL"="true", starts the queue
// and the publisher thread, and reads the stream on the main thread until
// it ends (PubProgramStream).
//
// Usage: a program is linked with its own plug-in source and with
// qn_publisher_program, and its main is
//
//   #include "publisher/PubProgram.h"
//   extern "C" int pub_plugin_init(PubModule*);      // the plug-in's own
//   ...
//   int main(int argc, char** argv) {
//     PubProgramOptions options;
//     options.plugin = {&pub_plugin_init, &pub_plugin_test, &pub_plugin_publish,
//                       &pub_plugin_destroy};
//     pub_program_main(argc, argv, options);  // ends the process
//   }
//
// With "EXTERNAL"="true" the plug-in's pub_plugin_init makes the real
// publisher (a PubPublisher) and stores it with PubModule::setPublisher;
// the publisher thread hands it to PubMQ::startQueue, which calls its
// init, publish for every event (the publisher then owns the row: free it
// with PubData::deleteQXTTableRow) and destroy. pub_plugin_destroy deletes
// it. A program with a consumer body of its own (a JVM program) sets
// options.run; a program whose test mode runs pub_plugin_test sets
// options.testModeRunsTest.
//
// Arguments, by position: 1 the plug-in configuration path ("CONFIGPATH",
// default "/etc/Sarvo/vek/VEKPublisher.conf"), 2 the publisher name
// (default "VEK"; also names the trace file "<name>-Publisher.trace"),
// 3 the test mode text (default "false"), 4 the automation mode (1 only
// for the exact text "1"; default 1).
//
// Exit statuses: 1 started without arguments (usage), when the plug-in's
// init fails or the publisher thread cannot be made, or after an exception
// reached the frame; 0 after the stream ended; in test mode the test's
// result.
//
// Thread safety: pub_program_run is called once per process, from main.
#pragma once

#include <chrono>
#include <string>

#include "publisher/PubPlugin.h"

class PubModule;
class PublisherThread;
struct PubTarnCalls;

// The plug-in entry points the frame calls (the program's own plug-in
// code). test may be null when the program never runs a test.
struct PubPluginEntries {
  pub_plugin_init_fn init = nullptr;
  pub_plugin_test_fn test = nullptr;
  pub_plugin_publish_fn publish = nullptr;
  pub_plugin_destroy_fn destroy = nullptr;
};

// The program's arguments with their defaults.
struct PubProgramArgs {
  static constexpr char kDefaultConfigPath[] = "/etc/Sarvo/vek/VEKPublisher.conf";
  static constexpr char kDefaultName[] = "VEK";
  // The longest publisher name that still names a trace file.
  static constexpr std::size_t kMaxNameLength = 239;

  std::string configPath = kDefaultConfigPath;
  std::string name = kDefaultName;
  std::string testMode = "false";
  int automationMode = 1;

  // The arguments of argv[1..argc-1]; absent positions keep the defaults.
  static PubProgramArgs parse(int argc, const char* const* argv);
  // "<name>-Publisher.trace"; false when the name is too long for it.
  bool traceFileName(std::string& out) const;
};

struct PubProgramOptions {
  PubPluginEntries plugin;
  // The module also gets "TEST_MODE" = argument 3; a test mode other than
  // "false" runs pub_plugin_test and ends with its result (no cluster
  // query, queue, thread or stream), and the cluster is queried only when
  // the test mode is exactly "false".
  bool testModeRunsTest = false;
  // The publisher thread's body; null: PubMQ::startQueue with the
  // module's publisher.
  void (*run)(PublisherThread* thread) = nullptr;
  // Put before the publisher thread's error texts (a JVM program's
  // "PublisherThread() ").
  const char* threadTextPrefix = "";
  // Whether the publisher thread sets gpPublisherThread when it starts.
  bool setGlobalThread = true;
  // The descriptor the stream is read from.
  int input = 0;
  // The wait between the final stop event and the queue's stop (the
  // publisher's last chance to send it on).
  std::chrono::milliseconds stopWait{1000};
  // The Tarn calls of the cluster query (null: the real ones).
  const PubTarnCalls* tarn = nullptr;
};

// Runs the frame and returns the exit status (the usage, the end of the
// stream, the test's result). The failures the frame ends the process for
// at once (init, thread) do not return.
int pub_program_run(int argc, char** argv, const PubProgramOptions& options);
// pub_program_run, then ends the process at once (no exit handlers) with
// its status.
[[noreturn]] void pub_program_main(int argc, char** argv, const PubProgramOptions& options);
