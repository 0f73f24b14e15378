/*
 * Picks suspicious lines out of log text. Both scans cut the text into views, line by line, and
 * copy just the lines they report, so the results outlive the text passed in. One scan parses
 * subsystem end lines and drops ends that are expected: exit code 0, signal 15, a kill of a listed
 * pid, or an exit announced as a rejoin. The other looks for fixed sanitizer markers.
 */
#include "qn_fault/CrashScan.h"

#include <cstdlib>

namespace qn_fault {

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // When no newline is left, end is npos and substr takes the rest. "a\n\nb\n" gives "a", "" and
    // "b": an inner blank line is kept, a final newline adds none.
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "Subsystem NAME (pid P) ended: WHY." split into its parts; false for any
// other line.
bool parseEnd(std::string_view line, std::string_view* name, long* pid, std::string_view* why) {
  constexpr std::string_view kHead = "Subsystem ";
  constexpr std::string_view kPid = " (pid ";
  constexpr std::string_view kEnded = ") ended: ";
  const std::size_t head = line.find(kHead);
  if (head == std::string_view::npos) return false;
  std::string_view rest = line.substr(head + kHead.size());
  const std::size_t p = rest.find(kPid);
  if (p == std::string_view::npos || p == 0) return false;
  *name = rest.substr(0, p);
  rest.remove_prefix(p + kPid.size());
  const std::size_t e = rest.find(kEnded);
  if (e == std::string_view::npos || e == 0 || e > 20) return false;
  long v = 0;
  for (char c : rest.substr(0, e)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pid = v;
  *why = rest.substr(e + kEnded.size());
  return true;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::vector<std::string> unexpectedEnds(std::string_view log, const std::set<long>& killedPids) {
  const std::vector<std::string_view> lines = linesOf(log);
  std::vector<std::string> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view name, why;
    long pid = 0;
    if (!parseEnd(lines[i], &name, &pid, &why)) continue;
    // The closing period and space are part of the match, so the whole number has to agree, not
    // just its first digits.
    if (startsWith(why, "exit code 0.") || startsWith(why, "signal 15 ")) continue;
    if (startsWith(why, "signal 9 ") && killedPids.count(pid) != 0) continue;
    // Ended to rejoin: moxad says so on a later line about the same
    // subsystem, before any other end of it.
    bool rejoin = false;
    const std::string said = "Subsystem " + std::string(name) + " ended to rejoin its group";
    const std::string again = "Subsystem " + std::string(name) + " (pid ";
    for (std::size_t j = i + 1; j < lines.size() && !rejoin; ++j) {
      // The scan stops at the next line with this name and a pid, so a rejoin notice belonging to
      // a later process can't excuse this end.
      if (lines[j].find(said) != std::string_view::npos)
        rejoin = true;
      else if (lines[j].find(again) != std::string_view::npos)
        break;
    }
    // A rejoin excuses an exit code but not a signal: "signal 11 " is reported even when the
    // notice follows.
    if (rejoin && startsWith(why, "exit code ")) continue;
    found.emplace_back(lines[i]);
  }
  return found;
}

std::vector<std::string> sanitizerReports(std::string_view text) {
  static constexpr std::string_view kMarks[] = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
      "ERROR: ThreadSanitizer",  ": runtime error: ",    "ERROR: UndefinedBehaviorSanitizer"};
  std::vector<std::string> found;
  for (std::string_view line : linesOf(text))
    for (std::string_view mark : kMarks)
      if (line.find(mark) != std::string_view::npos) {
        found.emplace_back(line);
        // One match is enough; a line with two markers is reported once.
        break;
      }
  return found;
}

}  // namespace qn_fault
