#include "moxa_cli/CtlCommand.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "Json.h"
#include "moxa_base/CDaemon.h"
#include "moxa_cli/TextOut.h"
#include "ctlchan/ControlChannel.h"
#include "moxad/ControlClient.h"
#include "qn/clock.h"
#include "qn/paths.h"
#include "qn/root_path.h"

namespace moxa_cli {

namespace ctl = moxad::ctl;

namespace {

constexpr short kRequestDump = 776;
constexpr short kRequestDiag = 777;
// Long enough for a stop that ends in a kill after the controller's limit.
constexpr std::chrono::seconds kCommandTimeout(180);
// How long a started subsystem is watched for an end right after its start.
constexpr std::chrono::milliseconds kStartSettle(1500);
constexpr std::chrono::milliseconds kStartPoll(100);
constexpr std::chrono::seconds kStatusTimeout(10);
// What the subsystem answers for a stored file, for a refused one, and
// where a refused dump went instead.
constexpr char kStoreReply[] = "store result in file [";
constexpr char kCannotOpenReply[] = "Could not open file for writing";
constexpr char kElsewhereReply[] = "Dump written to [";
// moxad runs each subsystem in its own folder below this one, and writes
// its output to the log named after it.
const std::string kSubsystemRunFolder = std::string(qn::paths::kRunDir) + "/";
const std::string kSubsystemLogFolder = std::string(qn::paths::kMoxadLogDir) + "/";

int usage(std::FILE* err, const std::string& why) {
  if (!why.empty()) std::fprintf(err, "moxa ctl: %s\n", why.c_str());
  std::fputs(kCtlUsage, err);
  return static_cast<int>(ctl::CtlResult::Usage);
}

bool parseLevel(const std::string& text, short* level) {
  if (text.empty() || text.size() > 5) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return false;
  *level = static_cast<short>(v);
  return true;
}

// The daemon opens the file from its own working folder: a relative name
// is made absolute here, from the administrator's.
std::string absoluteFile(const std::string& name) {
  if (name.empty() || name.front() == '/') return name;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return name;
  return std::string(cwd) + "/" + name;
}

std::string describeEnd(int exitCode, int signal) {
  if (signal != 0) return "signal " + std::to_string(signal);
  if (exitCode >= 0) return "exit code " + std::to_string(exitCode);
  return "-";
}

int exitCodeOf(std::int32_t result) {
  return result >= 0 && result <= static_cast<std::int32_t>(ctl::CtlResult::DaemonEnded)
             ? result
             : static_cast<int>(ctl::CtlResult::Protocol);
}

void printStatusText(std::FILE* out, const std::string& name, const moxad::ControlReply& r) {
  if (r.status) {
    const ctl::StatusRecord& s = *r.status;
    std::fprintf(out, "Subsystem:  %s\n", name.c_str());
    std::fprintf(out, "State:      %s\n", ctl::subsystemStateName(s.state));
    if (s.pid > 0) {
      std::fprintf(out, "PID:        %d\n", s.pid);
    } else {
      std::fprintf(out, "PID:        -\n");
    }
    std::fprintf(out, "Restarts:   %u\n", s.restarts);
    std::fprintf(out, "Failures:   %u\n", s.failures);
    std::fprintf(out, "Last end:   %s%s\n", describeEnd(s.lastExitCode, s.lastSignal).c_str(),
                 (s.flags & ctl::kStatusFlagNoRestart) ? " (not restarted)" : "");
  }
  if (!r.text.empty()) {
    std::fputs(r.text.c_str(), out);
    // The subsystem's own text may end without a line break.
    if (r.text.back() != '\n') std::fputc('\n', out);
  }
}

void printStatusJson(std::FILE* out, const std::string& name, const moxad::ControlReply& r) {
  const ctl::CtlResultInfo& info = ctl::ctlResultInfo(r.result);
  Json j;
  j["subsystem"] = jsonText(name);
  j["result"] = jsonText(info.name);
  if (r.status) {
    const ctl::StatusRecord& s = *r.status;
    j["state"] = jsonText(ctl::subsystemStateName(s.state));
    j["pid"] = s.pid > 0 ? Json(s.pid) : Json(nullptr);
    j["restarts"] = s.restarts;
    j["failures"] = s.failures;
    j["lastExitCode"] = s.lastExitCode >= 0 ? Json(s.lastExitCode) : Json(nullptr);
    j["lastSignal"] = s.lastSignal > 0 ? Json(s.lastSignal) : Json(nullptr);
    j["noRestart"] = (s.flags & ctl::kStatusFlagNoRestart) != 0;
  }
  j["text"] = jsonText(r.text);
  if (r.result != 0) j["error"] = jsonText(info.text);
  std::fputs(jsonLine(j).c_str(), out);
}

// The subsystem's status, or nothing when it cannot be had.
std::optional<ctl::StatusRecord> statusOf(moxad::ControlClient& client, const std::string& name) {
  ctl::Command cmd;
  cmd.subsystem = name;
  cmd.op = ctl::CtlOp::Status;
  const moxad::ControlReply r = client.run(cmd, std::chrono::duration_cast<qn::Duration>(kStatusTimeout));
  if (r.result != 0) return std::nullopt;
  return r.status;
}

// The folder a subsystem runs in: its process's own, else where moxad
// starts it.
std::string workingFolderOf(moxad::ControlClient& client, const std::string& name) {
  if (std::optional<ctl::StatusRecord> s = statusOf(client, name); s && s->pid > 0) {
    char path[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(s->pid) + "/cwd";
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n > 0) return std::string(path, static_cast<std::size_t>(n));
  }
  return qn::rootPath(kSubsystemRunFolder + name);
}

bool endedState(std::uint32_t state) {
  return state == static_cast<std::uint32_t>(ctl::SubsystemState::Stopped) ||
         state == static_cast<std::uint32_t>(ctl::SubsystemState::Waiting) ||
         state == static_cast<std::uint32_t>(ctl::SubsystemState::Inoperative);
}

// A start answered; a subsystem that ends right after it (it connected and
// then gave up, or never connected) is watched for a moment so that the
// administrator hears of it. Returns the end's description, or "".
std::string endAfterStart(moxad::ControlClient& client, const std::string& name) {
  const qn::MonoTime deadline = qn::clock().now() + kStartSettle;
  for (;;) {
    ctl::Command cmd;
    cmd.subsystem = name;
    cmd.op = ctl::CtlOp::Status;
    const moxad::ControlReply r = client.run(cmd, std::chrono::duration_cast<qn::Duration>(kStatusTimeout));
    // A status asks the subsystem too: one that ends meanwhile answers
    // "ended before it answered", and the next status shows the end.
    const bool endedDuringStatus = r.result == static_cast<std::int32_t>(ctl::CtlResult::DaemonEnded);
    if (r.result != 0 && !endedDuringStatus) return "";
    if (r.status && endedState(r.status->state)) {
      return describeEnd(r.status->lastExitCode, r.status->lastSignal);
    }
    if (qn::clock().now() >= deadline) return "";
    qn::clock().sleepFor(kStartPoll);
  }
}

int reportRefusedFile(const std::string& verb, const std::string& name, const DumpReply& reply,
                      std::FILE* err) {
  std::fprintf(err, "moxa ctl %s: the file %s was refused: %s; ", verb.c_str(), reply.path.c_str(),
               reply.why.c_str());
  if (verb != "dump") {
    std::fputs("nothing was written\n", err);
  } else if (!reply.where.empty()) {
    std::fprintf(err, "the dump went to %s\n", reply.where.c_str());
  } else {
    // moxad gives each subsystem's output to the log named after it.
    std::fprintf(err, "the dump went to the subsystem's log %s\n",
                 qn::rootPath(kSubsystemLogFolder + name + ".log").c_str());
  }
  return kExitFileRefused;
}

// The text between `open` (ending in '[') and the next ']' on the same
// line, from `from` on; npos when there is none.
std::size_t bracketed(const std::string& text, const char* open, std::size_t from, std::string* inside) {
  const std::size_t at = text.find(open, from);
  if (at == std::string::npos) return at;
  const std::size_t begin = at + std::strlen(open);
  const std::size_t eol = text.find('\n', begin);
  const std::size_t close = text.rfind(']', eol == std::string::npos ? std::string::npos : eol);
  if (close == std::string::npos || close < begin) return std::string::npos;
  *inside = text.substr(begin, close - begin);
  return close + 1;
}

}  // namespace

DumpReply readDumpReply(const std::string& replyText, const std::string& workingFolder) {
  DumpReply reply;
  const bool stored = bracketed(replyText, kStoreReply, 0, &reply.file) != std::string::npos;
  const std::size_t refused = replyText.find(kCannotOpenReply);
  reply.refused = refused != std::string::npos;
  if (reply.refused) {
    // "Could not open file for writing [NAME]: WHY" names the refused file
    // itself; a bare "Could not open file for writing" leaves it to the
    // first line.
    const std::size_t from = refused + std::strlen(kCannotOpenReply);
    std::string file;
    const std::size_t after =
        replyText.compare(from, 2, " [") == 0 ? bracketed(replyText, " [", from, &file) : std::string::npos;
    if (after != std::string::npos) {
      reply.file = file;
      if (replyText.compare(after, 2, ": ") == 0) {
        const std::size_t eol = replyText.find('\n', after);
        reply.why = replyText.substr(after + 2, eol == std::string::npos ? eol : eol - after - 2);
      }
    }
    if (reply.why.empty()) reply.why = "the subsystem could not open it";
    bracketed(replyText, kElsewhereReply, from, &reply.where);
  }
  reply.named = stored || (reply.refused && !reply.file.empty());
  if (reply.named) {
    reply.path =
        !reply.file.empty() && reply.file.front() == '/' ? reply.file : workingFolder + "/" + reply.file;
  }
  return reply;
}

int runCtl(const std::vector<std::string>& argsIn, std::FILE* out, std::FILE* err) {
  std::vector<std::string> args;
  bool json = false;
  for (const std::string& a : argsIn) {
    if (a == "--json") {
      json = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kCtlUsage, out);
      return 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) return usage(err, args.empty() ? "" : "a subsystem name is needed");
  const std::string& verb = args[0];
  const std::string& name = args[1];
  if (name.empty() || name.size() > ctl::kMaxNameLength) return usage(err, "the subsystem name is not valid");
  if (json && verb != "status") return usage(err, "--json is for status only");

  ctl::Command cmd;
  cmd.subsystem = name;
  const std::size_t extra = args.size() - 2;
  if (verb == "start" || verb == "stop" || verb == "status") {
    if (extra != 0) return usage(err, "too many arguments");
    cmd.op = verb == "start" ? ctl::CtlOp::Start : verb == "stop" ? ctl::CtlOp::Stop : ctl::CtlOp::Status;
  } else if (verb == "trace") {
    cmd.op = ctl::CtlOp::Request;
    const std::string mode = extra > 0 ? args[2] : "";
    if (mode == "on" && extra <= 2) {
      cmd.request.request = moxa_base::DAE_REQ_TRACE_ON;
      if (extra == 2 && !parseLevel(args[3], &cmd.request.parm1)) {
        return usage(err, "the trace level must be a number from 0 to 255");
      }
    } else if (mode == "off" && extra == 1) {
      cmd.request.request = moxa_base::DAE_REQ_TRACE_OFF;
    } else if (mode == "detail" && extra == 2) {
      cmd.request.request = moxa_base::DAE_REQ_TRACE_DETAIL;
      cmd.request.data = args[3];
    } else {
      return usage(err, "trace needs on [LEVEL], off or detail SPEC");
    }
  } else if (verb == "dump" || verb == "diag") {
    if (extra > 1) return usage(err, "too many arguments");
    cmd.op = ctl::CtlOp::Request;
    cmd.request.request = verb == "dump" ? kRequestDump : kRequestDiag;
    if (extra == 1) {
      if (args[2].empty()) return usage(err, "the file name is empty");
      cmd.request.data = absoluteFile(args[2]);
      if (cmd.request.data.size() > ctl::kMaxPayload / 2) return usage(err, "the file name is too long");
    }
  } else {
    return usage(err, "unknown command \"" + verb + "\"");
  }

  moxad::ControlClient client;
  const moxad::ControlReply reply =
      client.run(cmd, std::chrono::duration_cast<qn::Duration>(kCommandTimeout));
  const int code = exitCodeOf(reply.result);
  if (cmd.op == ctl::CtlOp::Status) {
    if (json) {
      printStatusJson(out, name, reply);
      return code;
    }
    if (code == 0) {
      printStatusText(out, name, reply);
      return 0;
    }
  } else if (code == 0) {
    if (verb == "dump" || verb == "diag") {
      const DumpReply dump = readDumpReply(reply.text, workingFolderOf(client, name));
      if (dump.named && dump.refused) return reportRefusedFile(verb, name, dump, err);
      if (!reply.text.empty()) std::fputs(terminalLines(reply.text).c_str(), out);
      // A name without a folder is the subsystem's own folder's.
      if (dump.named && dump.path != dump.file) std::fprintf(out, "Written to %s\n", dump.path.c_str());
      return 0;
    }
    if (!reply.text.empty()) std::fputs(terminalLines(reply.text).c_str(), out);
    if (cmd.op == ctl::CtlOp::Start) {
      const std::string end = endAfterStart(client, name);
      if (!end.empty()) {
        std::fprintf(err, "moxa ctl start: %s ended right after its start (%s); see %s\n", name.c_str(),
                     end.c_str(), qn::rootPath(kSubsystemLogFolder + name + ".log").c_str());
        return static_cast<int>(ctl::CtlResult::DaemonEnded);
      }
    }
    return 0;
  }
  if (!reply.text.empty()) std::fputs(terminalLines(reply.text).c_str(), err);
  // A subsystem that says it failed the dump: its answer tells whether it
  // was the file that was refused.
  if ((verb == "dump" || verb == "diag") &&
      reply.result == static_cast<std::int32_t>(ctl::CtlResult::RequestFailed)) {
    const DumpReply dump = readDumpReply(reply.text, workingFolderOf(client, name));
    if (dump.named && dump.refused) return reportRefusedFile(verb, name, dump, err);
  }
  const ctl::CtlResultInfo& info = ctl::ctlResultInfo(reply.result);
  std::fprintf(err, "moxa ctl %s: %s\n", verb.c_str(), info.text);
  return code;
}

}  // namespace moxa_cli
