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

namespace {
constexpr char kUsage[] =
#ifdef MOXA_CLI_HAS_DOMAIN
    "usage: moxa domain create|start|stop|status [...]\n"
    "       moxa domain --help\n"
    "       moxa ctl start|stop|status|trace|dump|diag SUBSYSTEM [...]\n"
#else
    "usage: moxa ctl start|stop|status|trace|dump|diag SUBSYSTEM [...]\n"
#endif
    "       moxa ctl --help\n";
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
  std::fprintf(stderr, "moxa: unknown subcommand \"%s\"\n", sub.c_str());
  std::fputs(kUsage, stderr);
  return kUsageExit;
}
