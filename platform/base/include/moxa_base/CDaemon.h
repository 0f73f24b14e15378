// CDaemon: the base of the framework's daemon objects. It holds the request
// handlers the subsystem controller's requests are routed to, their
// defaults, and the daemon's stop state.
//
// Requests: the controller channel (built on top of this class) decodes each
// request and hands it to dispatchRequest() together with a reply sink.
// dispatchRequest() routes it by its code to one handler (table at
// DaeRequestCode) and returns the handler's result; while the handler runs,
// dae_inform_printf() on the dispatching thread sends text to that sink,
// i.e. to the requester of the request being handled.
//
// The framework layer derives from CDaemon and supplies handleKDR(), the
// controller loop, which returns the process's exit code once the daemon is
// to end (stopExecution).
//
// Thread safety: dispatchRequest() may be called from any thread; requests
// are handled one at a time, in the order their dispatchRequest() calls take
// the daemon's request lock. stopExecution(), isExiting() and getExitCode()
// may be called from any thread, also from inside a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace moxa_base {

// The request codes of the controller. Codes without a handler of their own
// (every other value, 776 and 777 among them) go to otherRequest().
enum DaeRequestCode : std::int16_t {
  DAE_REQ_STOP_NORMAL = 1,    // stopNormal()
  DAE_REQ_STOP_FORCE = 2,     // stopForce()
  DAE_REQ_STOP_CANCEL = 3,    // stopCancel(parm1)
  DAE_REQ_TRACE_ON = 4,       // traceOn(parm1)
  DAE_REQ_TRACE_OFF = 5,      // traceOff()
  DAE_REQ_REFRESH = 6,        // refresh()
  DAE_REQ_STATUS = 7,         // getStatus()
  DAE_REQ_TRACE_DETAIL = 8,   // traceDetail(parm3 as text)
  DAE_REQ_DEBUG_CONTROL = 9,  // debugControl(parm3 as text)
};

// Results of the handlers, returned by dispatchRequest(). otherRequest()
// overrides return their own values (0 for done).
enum DaeResult : int {
  DAE_RC_OK = 0,
  DAE_RC_UNSUPPORTED = 1,  // the daemon has no handler for this request
  DAE_RC_INVALID = 2,      // the request's argument is not valid
};

// A decoded controller request. parm3 points at parm3Size bytes of data
// (null or a size of 0 or less: no data); the data stay the caller's.
struct DaeRequest {
  std::int16_t request = 0;
  std::int16_t parm1 = 0;
  std::int16_t parm2 = 0;
  const void* parm3 = nullptr;
  std::int32_t parm3Size = 0;
};

// Where the replies to one request go. Implemented by the controller
// channel; tests record.
class DaeReplySink {
 public:
  virtual ~DaeReplySink() = default;
  // Sends one piece of reply text. Returns false when the requester can no
  // longer be reached (the text is then lost, and dae_inform_printf says so).
  virtual bool reply(std::string_view text) = 0;
};

class CDaemon {
 public:
  // `name` is the subsystem's name ("Quor.Morvane"). The trace
  // settings are what traceOff() and traceOn() apply: the default one
  // (normal tracing) and the maximum one; null is taken as empty.
  CDaemon(const char* name, const char* defaultTraceSpec, const char* maxTraceSpec);
  virtual ~CDaemon();

  CDaemon(const CDaemon&) = delete;
  CDaemon& operator=(const CDaemon&) = delete;

  // The request handlers, in this order. Defaults:
  // The controller loop: the framework layer's.
  virtual int handleKDR(int arg) = 0;
  // stopExecution(0): the loop ends and the daemon exits with 0.
  virtual void stopNormal();
  // stopExecution(0) at once; the base has no stop work to cut short.
  virtual void stopForce();
  // The base's stops cannot be taken back: replies and returns
  // DAE_RC_UNSUPPORTED.
  virtual int stopCancel(int arg);
  // Applies the maximum trace setting (levels from the categories'
  // defaults, then the setting); `level` is not used by the base.
  virtual int traceOn(int level);
  // Applies the default trace setting the same way.
  virtual int traceOff();
  // The base has nothing to reread: replies and returns DAE_RC_UNSUPPORTED.
  virtual int refresh();
  // Replies one line naming the daemon and whether it is stopping.
  virtual int getStatus();
  // Requests the daemon does not know: replies kUnsupportedRequestText and
  // returns DAE_RC_UNSUPPORTED. dae_parm3 is null or points at
  // dae_parm3_size bytes followed by a zero byte (dispatchRequest adds it),
  // so it may be read as a text.
  virtual int otherRequest(short dae_request, short dae_parm1, short dae_parm2, const void* dae_parm3,
                           int dae_parm3_size);
  // Applies `spec` on top of the current trace levels. Null or a
  // setting that is not valid: replies and returns DAE_RC_INVALID.
  virtual int traceDetail(char* spec);
  // The base has no debug controls: replies and returns DAE_RC_UNSUPPORTED.
  virtual int debugControl(char* command);

  // Routes one request to its handler with `sink` as the reply sink and
  // returns the handler's result (DAE_RC_OK for the stop requests). An
  // exception of a handler passes to the caller; the sink is then no longer
  // the thread's reply sink. The request's data are copied; the request and
  // its data stay the caller's.
  int dispatchRequest(const DaeRequest& request, DaeReplySink& sink);

  // Marks the daemon as ending with exit code `code`: isExiting() turns
  // true, and the stop listener (when set) is told, once, so that the
  // controller loop can end and return the code. Returns at once; it does
  // not end the process. Only the first call counts; later calls change
  // nothing.
  void stopExecution(int code);
  bool isExiting() const;
  // The code of the first stopExecution(), or 0 while not exiting.
  int getExitCode() const;
  // The framework layer's hook, called (outside the daemon's locks, on the
  // thread that calls stopExecution) with the exit code. It must not block.
  void setStopListener(std::function<void(int code)> listener);

  const std::string& getName() const { return name_; }
  const std::string& getDefaultTraceSpec() const { return defaultTraceSpec_; }
  const std::string& getMaxTraceSpec() const { return maxTraceSpec_; }

  // Reply texts of the defaults (printf formats).
  static constexpr char kUnsupportedRequestText[] = "Request %d is not supported by %s.\n";
  static constexpr char kStopCancelText[] = "A stop of %s cannot be cancelled.\n";
  static constexpr char kRefreshText[] = "Refresh is not supported by %s.\n";
  static constexpr char kDebugControlText[] = "Debug control is not supported by %s.\n";
  static constexpr char kStatusActiveText[] = "Subsystem %s is active.\n";
  static constexpr char kStatusStoppingText[] = "Subsystem %s is stopping (exit code %d).\n";
  static constexpr char kTraceSetText[] = "Trace setting of %s set: %s\n";
  static constexpr char kTraceInvalidText[] = "Trace setting \"%s\" is not valid.\n";
  static constexpr char kTraceMissingText[] = "No trace setting was given.\n";

 private:
  int applyTraceSpec(const std::string& spec, bool fromDefaults);

  const std::string name_;
  const std::string defaultTraceSpec_;
  const std::string maxTraceSpec_;

  // Serialises the requests.
  std::mutex requestMu_;

  struct StopState;
  const std::unique_ptr<StopState> stop_;
};

}  // namespace moxa_base

// Sends a printf-formatted text to the requester of the request that the
// calling thread is handling (inside CDaemon::dispatchRequest). Returns the
// number of bytes sent, or -1 when this thread handles no request, the
// format fails, or the requester can no longer be reached.
int dae_inform_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
