// What the fault lab reads in a node's logs after each step: subsystems
// that ended in a way no step caused, and sanitizer reports.
//
// A subsystem's end, as moxad logs it ("Subsystem NAME (pid P) ended:
// WHY."), is expected when it exited 0, when the lab killed that pid (kill
// -9), when moxad stopped it (SIGTERM), or when it ended to rejoin its group
// (moxad's next line on it says so). Anything else (another signal, another
// exit code, moxad's own kill of a subsystem that did not stop) is a crash.
//
// Thread safety: functions of their arguments.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qn_fault {

// The lines of `log` (a moxad.log) that tell of an end no step caused.
std::vector<std::string> unexpectedEnds(std::string_view log, const std::set<long>& killedPids);

// The lines of `text` (any log or error output) that begin a sanitizer's
// report or tell of undefined behaviour.
std::vector<std::string> sanitizerReports(std::string_view text);

}  // namespace qn_fault
