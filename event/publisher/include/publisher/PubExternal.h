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

  // 0, or -1 when the program cannot be started.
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
  void reapIfEnded();

  std::string program_;
  std::vector<std::string> argv_;
  std::chrono::milliseconds writeBound_;
  int fd_ = -1;
  pid_t pid_ = -1;
  int restarts_ = 0;
};
