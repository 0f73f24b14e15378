#include "moxa_cli/CtlCommand.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "moxa_base/CDaemon.h"
#include "ctlchan/ControlChannel.h"
#include "moxad/ControlClient.h"

namespace moxa_cli {

namespace ctl = moxad::ctl;

namespace {

constexpr short kRequestDump = 776;
constexpr short kRequestDiag = 777;
// Long enough for a stop that ends in a kill after the controller's limit.
constexpr std::chrono::seconds kCommandTimeout(180);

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
  std::string j = "{\"subsystem\":" + jsonString(name) + ",\"result\":" + jsonString(info.name);
  if (r.status) {
    const ctl::StatusRecord& s = *r.status;
    j += ",\"state\":" + jsonString(ctl::subsystemStateName(s.state));
    j += ",\"pid\":" + (s.pid > 0 ? std::to_string(s.pid) : std::string("null"));
    j += ",\"restarts\":" + std::to_string(s.restarts);
    j += ",\"failures\":" + std::to_string(s.failures);
    j += ",\"lastExitCode\":" + (s.lastExitCode >= 0 ? std::to_string(s.lastExitCode) : std::string("null"));
    j += ",\"lastSignal\":" + (s.lastSignal > 0 ? std::to_string(s.lastSignal) : std::string("null"));
    j += std::string(",\"noRestart\":") + ((s.flags & ctl::kStatusFlagNoRestart) ? "true" : "false");
  }
  j += ",\"text\":" + jsonString(r.text);
  if (r.result != 0) j += ",\"error\":" + jsonString(info.text);
  j += "}\n";
  std::fputs(j.c_str(), out);
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string j = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': j += "\\\""; break;
      case '\\': j += "\\\\"; break;
      case '\n': j += "\\n"; break;
      case '\r': j += "\\r"; break;
      case '\t': j += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          j += buf;
        } else {
          j += static_cast<char>(c);
        }
    }
  }
  return j + "\"";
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
  const moxad::ControlReply reply = client.run(cmd, std::chrono::duration_cast<qn::Duration>(kCommandTimeout));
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
    if (!reply.text.empty()) std::fputs(reply.text.c_str(), out);
    return 0;
  }
  if (!reply.text.empty()) std::fputs(reply.text.c_str(), err);
  const ctl::CtlResultInfo& info = ctl::ctlResultInfo(reply.result);
  std::fprintf(err, "moxa ctl %s: %s\n", verb.c_str(), info.text);
  return code;
}

}  // namespace moxa_cli
