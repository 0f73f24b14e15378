// moxad, the node daemon: here its subsystem-controller half. It serves the
// node under QN_ROOT (default "/") until SIGTERM, SIGINT or SIGHUP, then
// stops its subsystems and ends.
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "moxad/SubsystemController.h"

namespace {
constexpr char kUsage[] =
    "usage: moxad\n"
    "Starts and controls the subsystems listed in /var/qn/cfg/subsystems (under QN_ROOT)\n"
    "until it receives SIGTERM, SIGINT or SIGHUP.\n";
}

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 1;
  }
  // The end signals are taken by sigwait below; every thread started from
  // here on inherits the mask, so none of them is ended by one.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  openlog("moxad", LOG_PID, LOG_DAEMON);

  moxad::SubsystemController controller;
  try {
    controller.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "moxad: cannot start: %s\n", e.what());
    return 1;
  }
  int sig = 0;
  while (sigwait(&endSignals, &sig) != 0) {
  }
  controller.shutdown();
  return 0;
}
