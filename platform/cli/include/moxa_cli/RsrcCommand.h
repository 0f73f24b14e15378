// "moxa rsrc", "moxa action" and "moxa events": resources of any class,
// through this node's moxad (the Tarn client).
//
//   moxa rsrc mk -c CLASS Name=Value ... [-n NODE] [--json]
//   moxa rsrc ls -c CLASS [-s SELECTION] [Name ...] [--json]
//   moxa rsrc ls -c CLASS --class-attributes [Name ...] [--json]
//   moxa rsrc ch -c CLASS -s SELECTION Name=Value ... [--json]
//   moxa rsrc ch -c CLASS --class-attributes Name=Value ... [--json]
//   moxa rsrc rm -c CLASS -s SELECTION [--json]
//   moxa rsrc online|offline|reset -c CLASS -s SELECTION [--json]
//   moxa action -c CLASS [-s SELECTION] ACTION [Name[:TYPE]=Value ...] [--json]
//   moxa events -c CLASS [-s SELECTION] -e EXPRESSION [-r REARM] [--immediate]
//               [--count N] [--json]
//
// Values of mk and ch take the attribute's data type from the class's
// definition; an array is its elements separated by commas ("1,2" or
// "{1,2}"). An attribute of node ids ("NodeIDs") takes node names or
// node numbers of this node's domain, or node ids as "0x..."; ls shows
// node ids as node names (--json as numbers). ls lists the named
// attributes, persistent or dynamic, or without names every persistent
// one and the operational state ("OpState") when the class has one; states
// read with their names beside the numbers ("1 (online)"; --json keeps the
// numbers); its
// rows are sorted by their cells, and every cell shows control characters
// and bytes that are not UTF-8 escaped (TextOut.h). rm counts a resource
// that went with one it removed before (an aggregate takes its
// constituents) as removed. ch, rm, online, offline and reset act on every resource the
// selection matches, so they need one (-s "Name like '%'" for all);
// online, offline and reset wait for the manager's answer to each request
// (the request accepted, not the resource's new state). An action's input is a structured
// value whose elements are the Name=Value arguments in order; TYPE is one of
// int32, uint32, int64, uint64, float32, float64, text (without it: uint32
// for a number, int32 for a negative one, float64 with a point, else text).
// Without -s, action invokes the class action. A class's own attributes
// (--class-attributes; ls and ch without -s of a class that has no
// resources, such as a control class) are listed one per line and
// changed in one request, typed by the class's definition; a change a
// manager answers on another node (its master) is sent there. Action
// inputs and class attributes also take resource handles (the six words
// moxa shows), binaries ("0x0a1b..." or "@FILE") and arrays of handles.
// events prints each event of
// the registration until interrupted (SIGINT, SIGTERM) or N events.
//
// Errors print the system's own message text of the answer; a refused
// online, offline or reset adds the resource's operational state (and, for
// a failed resource, that it needs a reset first). Exit codes
// (ResourceExit): 0 success, 1 usage, 2 moxad cannot be reached, 3 the
// request was refused or failed (for one resource or more), 4 no resource
// matches the selection (ls, ch, rm, online, offline, reset and action
// alike), 5 the session to moxad was lost, 6 a change is in doubt: its
// manager went away after it took the request and before it answered (the
// recovery daemon's master killed during a definition), so the change may
// or may not have been made. A caller lists the resource to know; the same
// definition given again answers 0 when the resource is already defined
// with the values given ("already defined identically").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace moxa_cli {

enum class ResourceExit : int {
  Ok = 0,
  Usage = 1,
  NoSession = 2,
  Failed = 3,
  NoMatch = 4,
  SessionLost = 5,
  InDoubt = 6,
};

// The exit code of a change that a manager answered with `errnum`: 0, 6
// (InDoubt) when its manager went away before answering, else 3 (Failed).
ResourceExit changeExit(std::uint32_t errnum);
// What moxa adds to the answer of a change in doubt.
inline constexpr char kInDoubtNote[] =
    "; the change is in doubt: it may have been made (list the resource to see; the same definition "
    "given again is harmless)";
// The exit code of a command whose changes ended `a` and `b`: a failure
// outweighs a doubt, a doubt success.
ResourceExit worseExit(ResourceExit a, ResourceExit b);

inline constexpr char kRsrcUsage[] =
    "usage: moxa rsrc mk -c CLASS Name=Value ... [-n NODE] [--json]\n"
    "       moxa rsrc ls -c CLASS [-s SELECTION] [Name ...] [--json]\n"
    "       moxa rsrc ls -c CLASS --class-attributes [Name ...] [--json]\n"
    "       moxa rsrc ch -c CLASS -s SELECTION Name=Value ... [--json]\n"
    "       moxa rsrc ch -c CLASS --class-attributes Name=Value ... [--json]\n"
    "       moxa rsrc rm -c CLASS -s SELECTION [--json]\n"
    "       moxa rsrc online|offline|reset -c CLASS -s SELECTION [--json]\n"
    "values: an array as elements separated by commas (NodeIDs=1,2 or NodeIDs={n1,n2});\n"
    "  node ids as node names or node numbers of this domain, or as 0x... ids\n"
    "ls: persistent and dynamic attributes (ls -c CLASS Name NodeIDs OpState);\n"
    "  without names every persistent one and OpState; states as \"1 (online)\";\n"
    "  rows sorted; node ids shown\n"
    "  as node names; control characters shown escaped (\\n, \\x1b, ...)\n"
    "class attributes: ls and ch without -s of a class without resources show and\n"
    "  change the class's own attributes (its settings), as --class-attributes does\n"
    "  for any class; handles as the six words moxa shows, binaries as 0x... or @FILE\n"
    "rm: a resource that went with one removed before it counts as removed\n"
    "online, offline, reset: wait for each request's answer (the request accepted)\n"
    "exit codes: 0 success, 1 usage, 2 moxad cannot be reached, 3 refused or failed,\n"
    "  4 no resource matches the selection (ls, ch, rm, online, offline, reset),\n"
    "  5 session to moxad lost, 6 in doubt: the manager went away before it answered a\n"
    "  change (it may have been made: list to see; the same mk again is harmless)\n";
inline constexpr char kActionUsage[] =
    "usage: moxa action -c CLASS [-s SELECTION] ACTION [Name[:TYPE]=Value ...] [--json]\n"
    "  TYPE: int32 uint32 int64 uint64 float32 float64 text handle binary, and\n"
    "    int32[] uint32[] int64[] uint64[] text[] handle[] (Nodes:handle[]={H1,H2})\n"
    "  handle: the six words moxa shows; binary: 0x0a1b... or @FILE\n"
    "exit codes: 0 success, 1 usage, 2 moxad cannot be reached, 3 refused or failed,\n"
    "  4 no resource matches, 5 session to moxad lost, 6 in doubt: the manager went\n"
    "  away before it answered (the action may have been carried out)\n";
inline constexpr char kEventsUsage[] =
    "usage: moxa events -c CLASS [-s SELECTION] -e EXPRESSION [-r REARM] [--immediate]\n"
    "                   [--count N] [--json]\n"
    "exit codes: 0 success, 1 usage, 2 moxad cannot be reached, 3 refused or failed,\n"
    "  5 session to moxad lost\n";

// Each runs its command with the arguments after its name, writing to `out`
// and `err`, and returns the exit code (ResourceExit).
int runRsrc(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int runAction(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int runEvents(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// What moxa adds to a manager's refusal of `verb` (online, offline,
// reset) from the resource's operational state: "; the resource is 3
// (failed offline): it failed, reset it first (moxa rsrc reset)".
std::string refusalNote(const std::string& verb, std::uint32_t opState);

// Whether rm's refusal `errnum` for a resource means it went with one this
// command removed before it (`removedBefore`): the resource no longer
// exists, which is what rm asked for.
bool removedWithAnEarlier(std::uint32_t errnum, bool removedBefore);

}  // namespace moxa_cli
