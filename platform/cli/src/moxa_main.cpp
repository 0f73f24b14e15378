// moxa, the administrator's command. Subcommands: "ctl" (the node's
// subsystems); the others come with the monitoring-and-control client.
#include <cstdio>
#include <string>
#include <vector>

#include "moxa_cli/CtlCommand.h"

namespace {
constexpr char kUsage[] =
    "usage: moxa ctl start|stop|status|trace|dump|diag SUBSYSTEM [...]\n"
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
  std::fprintf(stderr, "moxa: unknown subcommand \"%s\"\n", sub.c_str());
  std::fputs(kUsage, stderr);
  return kUsageExit;
}
