// "moxa domain": makes a peer domain and starts, stops and shows the node's
// moxad.
//
//   moxa domain create NAME NODE=ADDRESS[:PORT] ... [--local NODE] [--root-of NODE=DIR ...]
//                      [--client-group NAME] [--admin-group NAME] [--make-groups | --no-groups]
//   moxa domain start  [--moxad PROGRAM]
//   moxa domain stop
//   moxa domain status [--json]
//
// create numbers the nodes 1, 2, ... in the order given, gives each a random
// 64-bit node id, makes the domain's certificate authority and a key and
// certificate for every node, and writes under every node's root its domain
// definition, its key and certificate and the authority's certificate; the
// authority's key stays with the local node (--local, by default the first
// node), whose root is --root-of's or else the current one (QN_ROOT). Every
// other node needs --root-of (copy that tree to its machine). An IPv6
// address with a port is written "[ADDRESS]:PORT". A root that already holds
// a domain definition is refused. The definition names the client and
// administrators groups given (none: the defaults, "qnclient" and
// "qnadmin"); before anything is written, each of the two that this machine
// does not know is made with "groupadd --system NAME" when the local node's
// root is "/" or --make-groups is given (never with --no-groups), and the
// command says which it found and which it made.
//
// start, stop and status act on the node of the current root; start runs
// moxad (--moxad, else "/usr/sbin/moxa/bin/moxad" under the root, else the
// moxad beside this program) with its output in "/var/qn/log/moxad/moxad.out"
// and its pid in "/var/qn/run/moxad/moxad.pid". status shows the definition
// and whether each node's moxad answers (this node: its control socket; the
// others: a TLS probe of their peer port with this node's certificate).
//
// Exit codes (DomainExit): 0 success, 1 usage, 2 no domain definition, 3 the
// definition cannot be read or is invalid, 4 a root already holds a domain,
// 5 files or certificates cannot be made, 6 moxad already running, 7 moxad
// not running, 8 moxad did not start, 9 moxad did not stop in time, 10 not
// permitted (this user may not read what the command needs: moxad's
// control socket, its process, the node's key; status still shows what it
// could see), 11 the domain's groups cannot be made (nothing written).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "qn/paths.h"

namespace moxa_cli {

enum class DomainExit : int {
  Ok = 0,
  Usage = 1,
  NoDomain = 2,
  BadDefinition = 3,
  Exists = 4,
  CannotWrite = 5,
  AlreadyRunning = 6,
  NotRunning = 7,
  StartFailed = 8,
  StopTimeout = 9,
  NotPermitted = 10,
  NoGroups = 11,
};

inline constexpr char kDomainUsage[] =
    "usage: moxa domain create NAME NODE=ADDRESS[:PORT] ... [--local NODE] [--root-of NODE=DIR ...]\n"
    "                          [--client-group NAME] [--admin-group NAME] [--make-groups | --no-groups]\n"
    "       moxa domain start  [--moxad PROGRAM]\n"
    "       moxa domain stop\n"
    "       moxa domain status [--json]\n"
    "exit codes: 0 success, 1 usage, 2 no domain definition, 3 definition not readable or\n"
    "  invalid, 4 a root already holds a domain, 5 files or certificates cannot be made,\n"
    "  6 moxad already running, 7 moxad not running, 8 moxad did not start,\n"
    "  9 moxad did not stop in time, 10 not permitted (run as root),\n"
    "  11 the domain's groups cannot be made\n";

inline constexpr const auto& kMoxadPidPath = qn::paths::kMoxadPid;
inline constexpr const auto& kMoxadOutputPath = qn::paths::kMoxadOut;
inline constexpr const auto& kMoxadInstalledPath = qn::paths::kMoxadProgram;

// Runs "moxa domain" with the arguments after "domain"; writes to `out` and
// `err`; returns the exit code (DomainExit).
int runDomain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// One "NODE=ADDRESS[:PORT]" argument.
struct NodeSpec {
  std::string name;
  std::string address;
  unsigned port = 0;  // 0: the usual peer port
};
// Parses `text`; false with `*error` saying why.
bool parseNodeSpec(const std::string& text, NodeSpec* out, std::string* error);

}  // namespace moxa_cli
