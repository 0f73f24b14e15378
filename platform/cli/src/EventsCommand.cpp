/*
 * Watches resources for events and prints each one as a text or JSON line until a count is
 * reached, a signal comes, or the session ends. runEvents parses the arguments, opens the session,
 * and registers an EventPrinter as the callback; the main thread then stays in the session's
 * dispatch loop while a second thread waits for SIGINT and SIGTERM. Both the printer and that
 * thread end the watch through finish(), which closes the session and so releases the dispatch
 * loop. The printer's atomic flags then tell a wanted end from a lost session and choose the exit
 * code.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "ClassLookup.h"
#include "JsonValue.h"
#include "RsrcArgs.h"
#include "moxa_cli/CtlCommand.h"
#include "moxa_cli/RsrcCommand.h"
#include "moxa_cli/TextOut.h"
#include "moxa_cli/ValueText.h"
#include "tarn/QUIV.h"

namespace moxa_cli {

namespace {

int code(ResourceExit e) { return static_cast<int>(e); }

// Ends the watch: the signal thread's own wake-up.
constexpr int kWakeSignal = SIGUSR1;

// The flags are bits and several may be set in one event; their names are printed in this table's
// order. A bit without an entry here is not shown.
const struct {
  tn_event_flags_t flag;
  const char* name;
} kFlagNames[] = {
    {TN_EVENT_IMMED_EVAL, "immediate"},
    {TN_EVENT_RE_ARM, "re-arm"},
    {TN_EVENT_EXPR_FALSE, "expression-false"},
    {TN_EVENT_REFRESH, "refresh"},
    {TN_EVENT_MISSING_PATTR, "missing-attribute"},
    {TN_EVENT_UNASSIGN, "unassigned"},
    {TN_EVENT_UNASSIGN_UNDEF, "undefined"},
    {TN_EVENT_UNASSIGN_NO_MATCH, "no-longer-matches"},
    {TN_EVENT_UNASSIGN_NO_GROUP, "no-group"},
    {TN_EVENT_QUERY_EVENT, "query"},
    {TN_EVENT_ASSIGN_RESOURCE, "assigned"},
    {TN_EVENT_ASSIGN_NEW_RESOURCE, "new-resource"},
    {TN_EVENT_FIRST_EVENT, "first"},
};

// UTC with six digits of microseconds, zero-padded so that texts of one length sort by time: 0
// seconds and 42 microseconds give 1970-01-01T00:00:00.000042Z.
std::string timeText(const struct timeval& tv) {
  std::tm tm{};
  const std::time_t seconds = tv.tv_sec;
  gmtime_r(&seconds, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(tv.tv_usec));
  return text;
}

class EventPrinter : public QUIVEventCallbackV1 {
 public:
  // `names`: the resources' names by handle text, as they were when the
  // watch began.
  EventPrinter(QUIVSessionV1* session, const ResourceArgs& args, std::map<std::string, std::string> names,
               std::FILE* out, std::FILE* err)
      : session_(session), args_(args), names_(std::move(names)), out_(out), err_(err) {}

  // Handles one event: an error ends the watch, anything else becomes one output line. Events that
  // still arrive after finish() are dropped, so no more than the requested count is printed.
  void handleCallback(QUIVResponseBaseV1* response) override {
    const tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(response)->getEvent();
    if (e == nullptr || done_) return;
    if (e->tn_error.tn_errnum != 0) {
      // The registration ends with it (its manager went away, or the session).
      std::fprintf(err_, "moxa events: %s: %s\n", args_.className.c_str(), errorText(e->tn_error).c_str());
      // Set before finish(), so that once the dispatch loop has been released runEvents already
      // sees the failure.
      failed_ = true;
      finish();
      return;
    }
    std::vector<std::string> flags;
    for (const auto& f : kFlagNames) {
      if (e->tn_event_flags & f.flag) flags.push_back(f.name);
    }
    const std::string node = e->tn_node_name != nullptr ? e->tn_node_name : "";
    const std::string handle = handleText(e->tn_rsrc_hndl);
    // The names are a snapshot, so a resource created since the watch began is not found and is
    // shown by its handle alone.
    const auto named = names_.find(handle);
    const std::string name = named != names_.end() ? named->second : "";
    if (args_.json) {
      Json j;
      j["time"] = jsonText(timeText(e->tn_timestamp));
      j["node"] = jsonText(node);
      j["handle"] = jsonText(handle);
      // JSON keeps an unknown name (null) apart from an empty one (""); the text line shows "-"
      // for both.
      j["name"] = named != names_.end() ? jsonText(name) : Json(nullptr);
      j["flags"] = flags;
      Json attributes = Json::object();
      for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
        const tn_attribute_t& a = e->tn_attrs[i];
        attributes[validUtf8(a.tn_at_name != nullptr ? a.tn_at_name : "")] =
            jsonValueOf(a.tn_at_dtype, a.tn_at_value);
      }
      j["attributes"] = std::move(attributes);
      std::fputs(jsonLine(j).c_str(), out_);
    } else {
      // The name first, as the administrator knows the resource; the handle
      // beside it, as two resources may share a name.
      std::string line = timeText(e->tn_timestamp) + "  " + (node.empty() ? "-" : terminalText(node)) + "  " +
                         (name.empty() ? "-" : terminalText(name)) + "  " + handle;
      for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
        const tn_attribute_t& a = e->tn_attrs[i];
        line += std::string("  ") + terminalText(a.tn_at_name != nullptr ? a.tn_at_name : "") + "=" +
                terminalText(formatValue(a.tn_at_dtype, a.tn_at_value));
      }
      if (!flags.empty()) {
        line += "  [";
        for (std::size_t i = 0; i < flags.size(); ++i) line += (i > 0 ? " " : "") + flags[i];
        line += "]";
      }
      std::fprintf(out_, "%s\n", line.c_str());
    }
    // Each event is flushed at once; a reader on a pipe would otherwise wait until the buffer
    // filled.
    std::fflush(out_);
    // A count of 0 means no limit. With a count of 2, the second event raises seen_ to 2 and ends
    // the watch; error events return earlier and are not counted.
    if (args_.count != 0 && ++seen_ >= args_.count) finish();
  }

  // Ends the watch (from the dispatch thread or the signal thread).
  void finish() {
    // The order matters: closing releases the dispatch loop, possibly with QUIVNoSessionV1, and
    // runEvents then reads done() to tell this close from a lost session.
    done_ = true;
    session_->close();
  }
  bool done() const { return done_; }
  bool failed() const { return failed_; }

 private:
  // Borrowed, like args_: runEvents owns both, and they must outlive the printer.
  QUIVSessionV1* session_;
  const ResourceArgs& args_;
  const std::map<std::string, std::string> names_;
  std::FILE* out_;
  std::FILE* err_;
  unsigned long seen_ = 0;  // dispatch thread only
  // Atomic because the signal thread may set it while the dispatching thread reads it.
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
};

class RegistrationResponse : public QUIVRegistrationResponseV1 {};

// The names of the resources the watch selects, by handle text; empty when
// the class has no "Name" or the query fails (the events still come, shown
// by handle).
std::map<std::string, std::string> resourceNames(QUIVSessionV1& session, const ResourceArgs& a) {
  return resourceNamesByHandle(session, a.className, a.selection ? a.selection->c_str() : nullptr);
}

}  // namespace

// Returns the process exit code. Arguments are checked before the session is opened, so a usage
// error needs no running moxad; a watch ended by its count, SIGINT or SIGTERM counts as success.
int runEvents(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kEventsUsage, out);
    return code(ResourceExit::Ok);
  }
  ResourceArgs a;
  int exitCode = 0;
  if (!parseResourceArgs(args, 0, "events", &a, err, &exitCode)) return exitCode;
  // The argument parser is shared with other commands and accepts their options too, so those
  // without a meaning here are refused by hand.
  if (a.node || a.force) return usageError(err, "events", "an option of another command was given");
  if (!a.positional.empty()) {
    return usageError(err, "events", "unexpected argument \"" + a.positional.front() + "\"");
  }
  if (!a.expression || a.expression->empty()) {
    return usageError(err, "events", "give the event expression with -e EXPRESSION");
  }

  // The end signals are taken by a thread of this command; every thread
  // started from here on (the session's too) inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, kWakeSignal);
  sigset_t previous;
  // Must come before the session is created: a thread started earlier would have these signals
  // unblocked, and SIGINT could then end the process there instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  struct RestoreMask {
    sigset_t mask;
    // Puts the caller's mask back on every return path. Being declared before the session, it runs
    // after the session has been destroyed.
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  std::unique_ptr<QUIVSessionV1> session;
  try {
    session = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_NONE, nullptr, 0,
                                              TN_SESSION_OPTS_SR_SCOPE);
  } catch (const QUIVOperErrorV1& e) {
    std::fprintf(err, "moxa events: cannot reach this node's moxad: %s\n", e.what());
    return code(ResourceExit::NoSession);
  }
  EventPrinter printer(session.get(), a, resourceNames(*session, a), out, err);
  std::unique_ptr<QUIVEventRegSelectRequestV1> request;
  try {
    request = std::make_unique<QUIVEventRegSelectRequestV1>(
        a.immediate ? TN_REG_OPTS_IMMED_EVAL : TN_REG_OPTS_NONE, a.className.c_str(),
        a.selection ? a.selection->c_str() : nullptr, nullptr, 0, a.expression->c_str(),
        a.rearm ? a.rearm->c_str() : nullptr, &printer);
  } catch (const QUIVOperErrorV1& e) {
    // Building the request can already fail, before anything is submitted; this is reported as a
    // usage error.
    return usageError(err, "events", e.what());
  }
  RegistrationResponse response;
  try {
    session->submitRequest(request.get(), &response);
  } catch (const QUIVNoSessionV1& e) {
    std::fprintf(err, "moxa events: the session to moxad was lost: %s\n", e.what());
    return code(ResourceExit::SessionLost);
  }
  // A submit that returns without throwing does not mean the registration was accepted: the answer
  // carries its own error, or may be absent.
  const tn_registration_resp_t* r = response.getResponse(0);
  if (r == nullptr || r->tn_error.tn_errnum != 0) {
    std::fprintf(err, "moxa events: %s: %s\n", a.className.c_str(),
                 r != nullptr ? classErrorText(*session, a.className, r->tn_error).c_str() : "no answer");
    return code(ResourceExit::Failed);
  }

  std::atomic<bool> watching{true};
  // The thread uses this function's locals by reference, so it has to be joined before they go;
  // from here on there is no return until the join.
  std::thread signalThread([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      // SIGUSR1 may also come from outside the process; while `watching` is true it is ignored and
      // the wait goes on.
      if (!watching.load()) return;
      if (sig == SIGINT || sig == SIGTERM) {
        printer.finish();
        return;
      }
    }
  });
  bool lost = false;
  try {
    // Blocks here for the whole watch; events reach the printer from inside this call.
    session->dispatchAndStay();
  } catch (const QUIVNoSessionV1&) {
    // The exception also follows a close by finish(), so the session counts as lost only if nobody
    // had ended the watch.
    lost = !printer.done();
  }
  // Cleared before the wake-up is sent. The other way round, the thread could take the signal,
  // still see true and wait again, and the join would never return.
  watching = false;
  // The thread may have returned already after SIGINT; its handle remains valid until the join.
  pthread_kill(signalThread.native_handle(), kWakeSignal);
  signalThread.join();
  // The callback has already printed the reason, so only the exit code is left to give.
  if (printer.failed()) return code(ResourceExit::Failed);
  if (lost) {
    std::fprintf(err, "moxa events: the session to moxad was lost\n");
    return code(ResourceExit::SessionLost);
  }
  return code(ResourceExit::Ok);
}

}  // namespace moxa_cli
