// qn-eventd: the event-server stand-in as a program, for the demo and for
// trying the event-delivery client by hand.
//
//   qn-eventd [--host H] [--port P] [--store FILE] [--events FILE]
//             [--port-file FILE] [--confirm] [--cts-probe]
//             [--cts-port-file FILE] [--max-payload N] [--mode MODE]
//             [--control SOCKET]
//             [--frame-deadline-ms N] [--max-connections N]
//             [--tls-cert FILE --tls-key FILE [--tls-ciphers LIST]
//              [--tls-max-version 1.2|1.3]]
//   qn-eventd ctl SOCKET COMMAND...
//
// --store appends the payloads as they came; --events appends one line per
// event as an administrator reads it (EventServer::EventLine).
//
// Each connection it drops (a frame not whole within the deadline, default
// 10000 ms; more than --max-connections senders, default 256; a bad frame;
// an end inside a frame) is a time-stamped line on standard error.
//
// It prints "qn-eventd listening on <host> port <port>" once it listens (and
// writes the port to --port-file), then serves until SIGINT or SIGTERM, or
// the control command "stop". Control commands, one line each on the Unix
// socket: accept | refuse | stall | shutdown | vanish | confirm on|off |
// send WORD | status | stop. Each is answered with one line, "ok ..." or
// "error ...".
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qn/eventd/event_server.h"

namespace {

using qn::eventd::EventServer;
using qn::eventd::Mode;

constexpr const char* kUsage =
    "usage: qn-eventd [--host H] [--port P] [--store FILE] [--events FILE] [--port-file FILE]\n"
    "                 [--confirm] [--cts-probe] [--cts-port-file FILE] [--max-payload N]\n"
    "                 [--mode MODE] [--control SOCKET] [--frame-deadline-ms N]\n"
    "                 [--max-connections N] [--tls-cert FILE --tls-key FILE\n"
    "                 [--tls-ciphers LIST] [--tls-max-version 1.2|1.3]]\n"
    "       qn-eventd ctl SOCKET COMMAND...\n";
constexpr const char* kListening = "qn-eventd listening on %s port %u\n";

// Self-pipe that carries a signal into the main loop: OnSignal writes to index 1 and Serve polls
// index 0. Both ends are -1 until Serve calls pipe2.
int stop_pipe[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe; stopping the server or printing from here
// would not be. The byte's value is irrelevant, since the loop tests only whether the read end has
// an event.
void OnSignal(int) {
  char c = 1;
  ssize_t ignored = ::write(stop_pipe[1], &c, 1);
  (void)ignored;
}

// Writes to a sibling ".tmp" name and renames it into place, so a script waiting for the file
// finds the whole number or no new file. An empty path means the option was not given and counts
// as success.
bool WritePortFile(const std::string& path, unsigned port) {
  if (path.empty()) return true;
  std::string tmp = path + ".tmp";
  {
    // The inner block destroys the stream, which flushes and closes it, before the rename
    // publishes the file.
    std::ofstream out(tmp);
    if (!out) return false;
    out << port << "\n";
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The strict comparison leaves room for the terminating NUL: with Linux's 108-byte sun_path, 107
// characters fit and 108 do not. A longer path leaves sun_path zeroed and *ok false, so callers
// must test *ok before using the address.
sockaddr_un UnixAddress(const std::string& path, bool* ok) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  *ok = path.size() < sizeof a.sun_path;
  if (*ok) std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Runs one control command and returns the reply without its newline, which Serve appends. *stop
// is only ever set to true, so the caller must initialise it.
std::string Answer(EventServer& server, const std::string& line, bool* stop) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  // Runs of spaces yield no empty words. For "confirm  on" the first space is at 7, giving
  // "confirm" and pos 8; the second space is at 8, so nothing is added and pos becomes 9; the rest
  // is "on".
  while (pos < line.size()) {
    std::size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  if (words.empty()) return "error empty command";
  Mode mode;
  // Mode words are tried first, so a single word that ParseMode accepts never reaches the commands
  // below.
  if (words.size() == 1 && qn::eventd::ParseMode(words[0], &mode)) {
    server.setMode(mode);
    return std::string("ok mode ") + qn::eventd::ModeName(mode);
  }
  if (words[0] == "confirm" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    server.setConfirm(words[1] == "on");
    return "ok confirm " + words[1];
  }
  // Takes exactly one word: "send a b" splits into three and ends as an unknown command.
  if (words[0] == "send" && words.size() == 2) {
    server.sendToAll(words[1]);
    return "ok sent " + words[1];
  }
  if (words[0] == "status" && words.size() == 1) {
    auto s = server.stats();
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "ok mode=%s frames=%zu events=%zu connections=%llu open=%zu cts_probes=%llu corrupt=%llu "
        "tls_handshakes=%llu "
        "tls_failures=%llu",
        qn::eventd::ModeName(s.mode), s.frames, s.events, static_cast<unsigned long long>(s.connections),
        s.open, static_cast<unsigned long long>(s.ctsProbes), static_cast<unsigned long long>(s.corrupt),
        static_cast<unsigned long long>(s.tlsHandshakes), static_cast<unsigned long long>(s.tlsFailures));
    return buf;
  }
  // Only raises the flag; Serve still sends this reply before its loop ends.
  if (words[0] == "stop" && words.size() == 1) {
    *stop = true;
    return "ok stopping";
  }
  return "error unknown command: " + line;
}

// Client side of the control socket: sends one line and prints the one-line answer. Exit status is
// 0 for an "ok" reply, 1 for a failure and 2 for bad usage.
int Control(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string command;
  // Joins the arguments with single spaces, so "ctl S confirm on" sends "confirm on". Answer
  // splits the line again, so shell quoting does not keep a word with spaces together.
  for (int i = 3; i < argc; ++i) command += (i > 3 ? " " : "") + std::string(argv[i]);
  bool ok;
  sockaddr_un a = UnixAddress(argv[2], &ok);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!ok || fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "qn-eventd: cannot reach the control socket %s: %s\n", argv[2],
                 std::strerror(errno));
    return 1;
  }
  command += "\n";
  if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return 1;
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  std::printf("%s\n", reply.c_str());
  // Tests for the prefix "ok"; an empty reply, from a server that closed without answering,
  // therefore gives 1.
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

int Serve(int argc, char** argv) {
  qn::eventd::Options opt;
  std::string port_file, cts_port_file, control, mode_word;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also steps the loop past it. When the option is
    // the last argument it returns false, no branch matches, and the usage text is printed.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--host" && value(&opt.host)) continue;
    if (a == "--port" && value(&v)) {
      opt.port = static_cast<std::uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
      continue;
    }
    if (a == "--store" && value(&opt.storePath)) continue;
    if (a == "--events" && value(&opt.eventsPath)) continue;
    if (a == "--port-file" && value(&port_file)) continue;
    if (a == "--cts-port-file" && value(&cts_port_file)) continue;
    if (a == "--control" && value(&control)) continue;
    if (a == "--mode" && value(&mode_word)) continue;
    if (a == "--tls-cert" && value(&opt.tlsCertFile)) continue;
    if (a == "--tls-key" && value(&opt.tlsKeyFile)) continue;
    if (a == "--tls-ciphers" && value(&opt.tlsCiphers)) continue;
    if (a == "--tls-max-version" && value(&opt.tlsMaxVersion)) continue;
    if (a == "--max-payload" && value(&v)) {
      opt.maxPayload = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
      continue;
    }
    if (a == "--frame-deadline-ms" && value(&v)) {
      opt.frameDeadline = std::chrono::milliseconds(std::strtoul(v.c_str(), nullptr, 10));
      continue;
    }
    if (a == "--max-connections" && value(&v)) {
      opt.maxConnections = std::strtoul(v.c_str(), nullptr, 10);
      continue;
    }
    if (a == "--confirm") {
      opt.confirm = true;
      continue;
    }
    if (a == "--cts-probe") {
      opt.ctsProbe = true;
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Certificate and key must be given together or not at all.
  if (opt.tlsCertFile.empty() != opt.tlsKeyFile.empty() ||
      (!opt.tlsMaxVersion.empty() && opt.tlsMaxVersion != "1.2" && opt.tlsMaxVersion != "1.3")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Mode mode = Mode::kAccept;
  if (!mode_word.empty() && !qn::eventd::ParseMode(mode_word, &mode)) {
    std::fprintf(stderr, "qn-eventd: unknown mode %s\n", mode_word.c_str());
    return 2;
  }
  // The pipe has to exist before the handlers are installed, because OnSignal writes to it.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Without this, answering a control client that has already closed its end would kill the
  // process.
  signal(SIGPIPE, SIG_IGN);

  EventServer server(opt);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "qn-eventd: %s\n", error.c_str());
    return 1;
  }
  if (mode != Mode::kAccept) server.setMode(mode);
  int ctl = -1;
  if (!control.empty()) {
    bool ok;
    sockaddr_un a = UnixAddress(control, &ok);
    ::unlink(control.c_str());
    // The unlink above clears a socket name left by an earlier run; bind fails if the path already
    // exists.
    ctl = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ok || ctl < 0 || ::bind(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(ctl, 8) != 0) {
      std::fprintf(stderr, "qn-eventd: cannot listen on the control socket %s: %s\n", control.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  // Comes after both the server and the control socket are up, so whoever waits for a port file
  // can connect at once.
  if (!WritePortFile(port_file, server.port()) || !WritePortFile(cts_port_file, server.ctsPort())) {
    std::fprintf(stderr, "qn-eventd: cannot write the port file\n");
    return 1;
  }
  std::printf(kListening, opt.host.c_str(), static_cast<unsigned>(server.port()));
  // Stdout is fully buffered when it is a pipe or file, so a parent waiting for this line would
  // otherwise not see it.
  std::fflush(stdout);

  bool stop = false;
  while (!stop) {
    pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {ctl, POLLIN, 0}};
    // Without a control socket only the first entry is passed, which keeps the -1 descriptor out
    // of the poll.
    int rc = ::poll(fds, ctl >= 0 ? 2 : 1, -1);
    // A signal usually interrupts poll itself; the retry then finds the handler's byte in the
    // pipe.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || fds[0].revents) break;
    if (ctl >= 0 && fds[1].revents) {
      int c = ::accept4(ctl, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      // One command per connection, ended by a newline, end of input or 4096 characters.
      char ch;
      while (line.size() < 4096 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      std::string reply = Answer(server, line, &stop) + "\n";
      // A client that left before its reply must not end the server, so the result is dropped.
      ssize_t ignored = ::write(c, reply.data(), reply.size());
      (void)ignored;
      ::close(c);
    }
  }
  server.stop();
  if (ctl >= 0) {
    ::close(ctl);
    ::unlink(control.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "ctl") return Control(argc, argv);
  return Serve(argc, argv);
}
