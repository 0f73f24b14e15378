// moxa, the administrator's command. Subcommands: "ctl" (the node's
// subsystems) and "domain" (the peer domain and the node's moxad); the
// others come with the monitoring-and-control client.
#include <cstdio>
#include <string>
#include <vector>

#include "moxa_cli/CtlCommand.h"
#ifdef MOXA_CLI_HAS_DOMAIN
#include "moxa_cli/DomainCommand.h"
#endif
#ifdef MOXA_CLI_HAS_RSRC
#include "moxa_cli/RsrcCommand.h"
#endif

namespace {
constexpr char kUsage[] =
#ifdef MOXA_CLI_HAS_DOMAIN
    "usage: moxa domain create|start|stop|status [...]\n"
    "       moxa domain --help\n"
#ifdef MOXA_CLI_HAS_RSRC
    "       moxa rsrc mk|ls|ch|rm|online|offline|reset -c CLASS [...] (moxa rsrc --help)\n"
    "       moxa action -c CLASS [-s SELECTION] ACTION [...]   (moxa action --help)\n"
    "       moxa events -c CLASS [-s SELECTION] -e EXPRESSION [...]   (moxa events --help)\n"
#endif
    "       moxa ctl start|stop|status|trace|dump|diag SUBSYSTEM [...]\n"
#else
    "usage: moxa ctl start|stop|status|trace|dump|diag SUBSYSTEM [...]\n"
#endif
    "       moxa ctl --help\n"
    "exit codes: 0 success, 1 usage; the others are each command's (its --help lists them)\n";
constexpr int kUsageExit = 1;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kUsageExit;
  }
  const std::string sub = argv[1];
  if (sub == "--help" || sub == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (sub == "ctl") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return moxa_cli::runCtl(args, stdout, stderr);
  }
#ifdef MOXA_CLI_HAS_DOMAIN
  if (sub == "domain") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return moxa_cli::runDomain(args, stdout, stderr);
  }
#endif
#ifdef MOXA_CLI_HAS_RSRC
  if (sub == "rsrc" || sub == "action" || sub == "events") {
    std::vector<std::string> args(argv + 2, argv + argc);
    if (sub == "rsrc") return moxa_cli::runRsrc(args, stdout, stderr);
    if (sub == "action") return moxa_cli::runAction(args, stdout, stderr);
    return moxa_cli::runEvents(args, stdout, stderr);
  }
#endif
  std::fprintf(stderr, "moxa: unknown subcommand \"%s\"\n", sub.c_str());
  std::fputs(kUsage, stderr);
  return kUsageExit;
}
