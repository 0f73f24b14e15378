// moxa, the administrator's command. Subcommands: "ctl" (the node's
// subsystems) and "domain" (the peer domain and the node's moxad); the
// others come with the monitoring-and-control client.
#include <cstdio>
#include <string>
#include <vector>

#include "moxa_cli/CtlCommand.h"
#include "moxa_cli/DomainCommand.h"
#include "moxa_cli/RsrcCommand.h"

namespace {
// Printed to stdout when asked for and to stderr after a mistake. The last line promises exit code
// 1 for usage errors, so it must change together with kUsageExit.
constexpr char kUsage[] =
    "usage: moxa domain create|start|stop|status [...]\n"
    "       moxa domain --help\n"
    "       moxa rsrc mk|ls|ch|rm|online|offline|reset -c CLASS [...] (moxa rsrc --help)\n"
    "       moxa action -c CLASS [-s SELECTION] ACTION [...]   (moxa action --help)\n"
    "       moxa events -c CLASS [-s SELECTION] -e EXPRESSION [...]   (moxa events --help)\n"
    "       moxa ctl start|stop|status|trace|dump|diag SUBSYSTEM [...]\n"
    "       moxa ctl --help\n"
    "exit codes: 0 success, 1 usage; the others are each command's (its --help lists them)\n";
constexpr int kUsageExit = 1;
}  // namespace

// Picks the subcommand from the first argument and returns that command's exit code unchanged as
// the program's own.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kUsageExit;
  }
  const std::string sub = argv[1];
  // Only a help option in first place is answered here; "moxa ctl --help" goes on to runCtl with
  // the option in its arguments.
  if (sub == "--help" || sub == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (sub == "ctl") {
    // Drops the program name and the subcommand. For a bare "moxa ctl" both pointers are equal and
    // the vector is empty, which the command has to handle itself.
    std::vector<std::string> args(argv + 2, argv + argc);
    return moxa_cli::runCtl(args, stdout, stderr);
  }
  if (sub == "domain") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return moxa_cli::runDomain(args, stdout, stderr);
  }
  if (sub == "rsrc" || sub == "action" || sub == "events") {
    std::vector<std::string> args(argv + 2, argv + argc);
    if (sub == "rsrc") return moxa_cli::runRsrc(args, stdout, stderr);
    if (sub == "action") return moxa_cli::runAction(args, stdout, stderr);
    return moxa_cli::runEvents(args, stdout, stderr);
  }
  std::fprintf(stderr, "moxa: unknown subcommand \"%s\"\n", sub.c_str());
  std::fputs(kUsage, stderr);
  return kUsageExit;
}
