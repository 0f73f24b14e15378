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
// Lines carry texts from outside (a client's program name, a peer's name,
// a resource name), so every line is escaped with qn::escapeText before it
// is written anywhere (a line break or an escape sequence cannot forge or
// hide a line) and cut at `maxLineBytes`. The file is rotated to one
// "<file>.1" when a line would take it past `maxFileBytes`, so the two
// together never hold much more than twice that. Lines logged "from" a
// source (a uid, a peer) are limited per source and tag: past `burst`
// lines in one `window` the rest of that window is counted, not written,
// and one line "<tag>: <source>: N more like this in the last S s" says so
// once the window is over (written with the next line logged after it, or
// by flushNodeLog()).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qn {

struct NodeLogLimits {
  std::uint64_t maxFileBytes = 8u << 20;
  std::size_t maxLineBytes = 4096;
  std::size_t burst = 20;
  std::chrono::seconds window{60};
};

// Appends the daemon's lines to `path` from now on ("" : the file only
// stops). False with `*error` when the file cannot be opened; lines then go
// to the system log alone.
bool setNodeLogFile(const std::string& path, std::string* error);
// Whether lines go to a file now.
bool nodeLogHasFile();

// The limits from now on (tests; the defaults otherwise).
void setNodeLogLimits(const NodeLogLimits& limits);
NodeLogLimits nodeLogLimits();

// Receives every line instead of the system log and the file (tests); null
// restores them. Called with no lock of the caller held.
void setNodeLogSink(std::function<void(int priority, const std::string& line)> sink);

// One line: `priority` as syslog(3)'s (LOG_WARNING ...), `tag` its source
// ("tarn", "moxad" ...), put before the text as "tag: ".
void nodeLog(int priority, const char* tag, const std::string& text);
void nodeLogf(int priority, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// A line caused by `source` ("uid 1000", "node 2"): limited per source and
// tag as above, on qn::clock().
void nodeLogFrom(int priority, const char* tag, const std::string& source, const std::string& text);
void nodeLogFromf(int priority, const char* tag, const std::string& source, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Writes the summaries of the windows that are over now.
void flushNodeLog();

// Moves `path` to "<path>.1" (replacing it) when it holds more than
// `maxBytes`: for the logs another process writes itself, rotated before
// it is opened again. False with errno when the file is past the cap and
// cannot be moved.
bool rotateLogFile(const std::string& path, std::uint64_t maxBytes);

// The time stamp of a line in the file, in UTC with milliseconds.
std::string nodeLogTimeStamp();

}  // namespace qn
