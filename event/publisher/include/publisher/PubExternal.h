// The daemon's side of an external publisher program: the program runs as
// a child whose standard input is the read end of a pipe, and every event
// goes into the pipe as the marker "alivealive" and then the row (the
// stream PubStreamReader reads, docs/formats/event-row.md).
//
// The program is named by an absolute path and its argument vector is
// built before the child is made (posix_spawn); both pipe ends are made
// close-on-exec, so no child inherits another plug-in's pipe. The child is
// reaped by its own pid, never through a process-wide SIGCHLD setting.
// Writes go on until every byte is written (EINTR retried) and never wait
// longer than the write bound for a program that stopped reading: the
// write then fails and the next marker write restarts the program, once
// per event. SIGPIPE is ignored once for the process (a write to a program
// that ended fails instead of ending the daemon).
//
// Test mode: startExternProcess starts the program (its input closed at
// once), waits for its end within the test bound and gives 0 only for exit
// status 0; a program ended by a signal, one still running at the bound
// (it is ended) and a wait that failed all count as failures.
// checkExternProcess then writes nothing.
//
// Thread safety: none of its own; one object is used by one thread at a
// time (the publisher thread, under the publish lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "ixo_evt_row.h"

class PubExternal {
 public:
  static constexpr std::chrono::milliseconds kDefaultWriteBound{10000};

  // `program`: an absolute path; `args`: the arguments after the program
  // name.
  PubExternal(std::string program, std::vector<std::string> args,
              std::chrono::milliseconds writeBound = kDefaultWriteBound);
  ~PubExternal();
  PubExternal(const PubExternal&) = delete;
  PubExternal& operator=(const PubExternal&) = delete;

  static constexpr std::chrono::milliseconds kDefaultTestBound{60000};

  // The argument vector after the program name every publisher program
  // takes: configuration path, publisher name, test mode ("true" or
  // "false"), automation mode ("1" for 1, else "0").
  static std::vector<std::string> programArgs(const std::string& configPath, const std::string& name,
                                              bool testMode, int automationMode);

  void setTestMode(bool on, std::chrono::milliseconds bound = kDefaultTestBound) {
    testMode_ = on;
    testBound_ = bound;
  }
  bool isTestMode() const { return testMode_; }

  // 0, or -1 when the program cannot be started (in test mode: the test's
  // result).
  int startExternProcess();
  // Makes sure the program runs and writes the marker; a failed marker
  // write restarts the program once. 0 or -1.
  int checkExternProcess();
  // One row behind the marker written by checkExternProcess. 0 or -1.
  int writeToExternProcess(const ixo_evt_table_row_t* row);
  // checkExternProcess, then the row.
  int publish(const ixo_evt_table_row_t* row);
  // Closes the pipe and reaps the program (ended after `bound` if it has
  // not gone by then). The exit status, or -1 when it could not be had.
  int stopExternProcess(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

  pid_t pid() const { return pid_; }
  int pipeFd() const { return fd_; }
  int restarts() const { return restarts_; }

 private:
  bool writeAll(const void* data, std::size_t size);
  int waitTest();
  void reapIfEnded();

  std::string program_;
  std::vector<std::string> argv_;
  std::chrono::milliseconds writeBound_;
  int fd_ = -1;
  pid_t pid_ = -1;
  int restarts_ = 0;
  bool testMode_ = false;
  std::chrono::milliseconds testBound_ = kDefaultTestBound;
};

// Waits for child `pid` to end within `bound` (its process descriptor
// where the kernel has them): true with its wait status, false when it
// still runs at the bound or cannot be waited for.
bool pubWaitChild(pid_t pid, std::chrono::milliseconds bound, int* status);
