// The node daemon's reasons (closed connections, refused links, restarts)
// go to the system log and, once a file is set, also to that file with a
// time stamp: a host without a system-log daemon still keeps them. Rooms
// below the daemon's program write through nodeLog(); the program names the
// file ("/var/qn/log/moxad/moxad.log" under the root, qn/paths.h).
//
// A line in the file: "2026-12-16T07:12:03.123Z <level> <text>\n", written
// with one write(2) on a descriptor opened O_APPEND, so lines of several
// threads never interleave.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>

namespace qn {

// Appends the daemon's lines to `path` from now on ("" : the file only
// stops). False with `*error` when the file cannot be opened; lines then go
// to the system log alone.
bool setNodeLogFile(const std::string& path, std::string* error);

// Receives every line instead of the system log and the file (tests); null
// restores them. Called with no lock of the caller held.
void setNodeLogSink(std::function<void(int priority, const std::string& line)> sink);

// One line: `priority` as syslog(3)'s (LOG_WARNING ...), `tag` its source
// ("tarn", "moxad" ...), put before the text as "tag: ".
void nodeLog(int priority, const char* tag, const std::string& text);
void nodeLogf(int priority, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The time stamp of a line in the file, in UTC with milliseconds.
std::string nodeLogTimeStamp();

}  // namespace qn
