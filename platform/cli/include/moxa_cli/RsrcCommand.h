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
// one and the operational state ("OpState") when the class has one; states,
// relationship kinds and conditions read with their names beside the
// numbers ("1 (online)", "7 (DependsOn)"; ValueNames.h) and handles of
// other resources as their class and name ("Quor.Test:A"; --json keeps
// numbers and handles); a node that does not answer is named once, on one
// line of standard error, and the listing of the others exits 0; its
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
// A request's "Nodes" input (and any "...NodeID(s)" one) takes node names
// or numbers as NodeIDs attributes do. A class that no running manager
// serves is answered as unknown, with the nearest served name.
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
#include <set>
#include <string>
#include <vector>

#include "tarn/tn.h"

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
    "       moxa rsrc rm -c CLASS -s SELECTION [--force] [--json]\n"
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
    "rm: a resource that went with one removed before it counts as removed;\n"
    "  --force removes also what its manager refuses to remove while in use (an\n"
    "  online Quor.ResourceGroup: its resources are left running, no longer\n"
    "  automated, as moxa says on standard error)\n"
    "online, offline, reset: wait for each request's answer (the request accepted)\n"
    "ls: relationship kinds, conditions, nominal and lock states named beside their\n"
    "  numbers (\"7 (DependsOn)\"); handles of other resources as CLASS:NAME\n"
    "  (--json keeps numbers and handles); a node that does not answer is named\n"
    "  once on standard error and the listing of the others exits 0\n"
    "a class that no running manager serves is refused (3) with the nearest name\n"
    "exit codes: 0 success, 1 usage, 2 moxad cannot be reached, 3 refused or failed,\n"
    "  4 no resource matches the selection (ls, ch, rm, online, offline, reset),\n"
    "  5 session to moxad lost, 6 in doubt: the manager went away before it answered a\n"
    "  change (it may have been made: list to see; the same mk again is harmless)\n";
inline constexpr char kActionUsage[] =
    "usage: moxa action -c CLASS [-s SELECTION] ACTION [Name[:TYPE]=Value ...] [--json]\n"
    "  TYPE: int32 uint32 int64 uint64 float32 float64 text handle binary, and\n"
    "    int32[] uint32[] int64[] uint64[] text[] handle[] (Nodes:handle[]={H1,H2})\n"
    "  handle: the six words moxa shows; binary: 0x0a1b... or @FILE\n"
    "  Nodes (and ...NodeIDs): node names or numbers of this domain, or ids as 0x...\n"
    "group actions (-c Quor.ResourceGroup -s SELECTION; the group's master answers):\n"
    "  SubmitRequest Priority:uint32=P Action:uint32=A Source:text=S Nodes:uint64[]={...}\n"
    "                UserID:text=U Comments:text=C\n"
    "    answers [Token, ReturnCode]; the request is kept in the group's Requests\n"
    "    (moxa rsrc ls -c Quor.ResourceGroup Requests) until it is cancelled.\n"
    "    Priority 0, 1 or 2; Source Operator, Automation or ExtSched; one request\n"
    "    of each kind per Source: a new one replaces the Source's old one.\n"
    "    Action: 0 online, 1 offline, 2 move, 3 cancel online/offline, 4 lock,\n"
    "      5 unlock, 6 cancel move, 7 online and 8 offline overriding, 9 exclude\n"
    "      the Nodes\n"
    "    Nodes: for a move the nodes the group is to leave, {} for where it runs now\n"
    "      (a group whose members need not run together must name them); for 9\n"
    "      the nodes to exclude; {} for the other actions\n"
    "    a move is refused (2621-029) while the group's Requests hold one: a move\n"
    "      stays there until the rules engine reports it done, so when the\n"
    "      Requests still show it, cancel it (Action 6, same Source) before the\n"
    "      next; only an online top-level group allowed on two nodes or more moves\n"
    "  ListRequest [Option:uint32=1|2]: the group's requests as text\n"
    "examples (the group \"app\"):\n"
    "  online:   moxa action -c Quor.ResourceGroup -s 'Name==\"app\"' SubmitRequest \\\n"
    "              Priority:uint32=0 Action:uint32=0 Source:text=Operator 'Nodes:uint64[]={}' \\\n"
    "              UserID:text=root Comments:text=start\n"
    "  offline:  the same with Action:uint32=1; back to its nominal state: Action:uint32=3\n"
    "  move away from n2, then (its move still in the Requests) allow the next:\n"
    "            moxa action -c Quor.ResourceGroup -s 'Name==\"app\"' SubmitRequest \\\n"
    "              Priority:uint32=0 Action:uint32=2 Source:text=Operator 'Nodes:uint64[]={n2}' \\\n"
    "              UserID:text=root Comments:text=maintenance\n"
    "            moxa rsrc ls -c Quor.ResourceGroup -s 'Name==\"app\"' Requests   (action 2 there?)\n"
    "            moxa action ... SubmitRequest ... Action:uint32=6 Source:text=Operator \\\n"
    "              'Nodes:uint64[]={}' UserID:text=root Comments:text=done\n"
    "  lock:     Action:uint32=4 (LockState 1 while it holds); unlock: Action:uint32=5\n"
    "  list:     moxa action -c Quor.ResourceGroup -s 'Name==\"app\"' ListRequest\n"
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

// A node that did not answer a listing or a selection, as its record says
// ("node n2 is not in the domain's membership"), and the one line that
// names every such node once, with what the command `done` with the other
// answers: "moxa rsrc: Quor.Test: warning: node n2 is not in the domain's
// membership; listed is what the other nodes answered".
std::string unansweredText(const tn_error_t& error);
std::string unansweredLine(const char* command, const std::string& className,
                           const std::set<std::string>& texts,
                           const char* done = "listed is what the other nodes answered");

// Whether rm's refusal `errnum` for a resource means it went with one this
// command removed before it (`removedBefore`): the resource no longer
// exists, which is what rm asked for.
bool removedWithAnEarlier(std::uint32_t errnum, bool removedBefore);

}  // namespace moxa_cli
