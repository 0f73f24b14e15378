// The recovery daemon's program entry, kept in the library so that tests can
// reach its parts.
#pragma once

#include <exception>

inline constexpr char kNoStorageText[] = "Operator new failed: no storage is available.\n";
inline constexpr char kStartFailedText[] =
    "Cannot start resource manager %s due to exception %s, see trace file";

// The allocation-failure handler: writes kNoStorageText and aborts.
[[noreturn]] void no_storage();

// Whether system-log messages stay on for this first-failure result.
bool sysMsgLoggingFor(int fcInitRc);

// Writes the start-failure report of `e` to standard error (the framework
// exception's code and packaged message when it has them) and aborts.
[[noreturn]] void reportStartFailure(const std::exception& e);

// Prepares the process, builds the daemon object and the control point,
// starts the init thread and runs the controller loop; returns its exit code.
int morvaneMain();
