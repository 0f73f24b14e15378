/*
 * Connects a daemon to its subsystem controller and serves that controller's requests in turn
 * until the daemon exits or the connection is lost. Bytes from the socket go into a frame decoder;
 * each decoded request is dispatched to the daemon's handlers, and their texts and result go back
 * as frames with the request's id. The loop, the init thread and threads that ask for a stop share
 * one Channel, whose mutex covers the descriptor, the flags and the status text. A stop wakes the
 * loop through an eventfd while it polls and through a condition variable between connection
 * attempts.
 */
#include "moxa_rmf2v/RMDaemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>

#include "moxa_base/CException.h"
#include "moxa_base/CRunnable.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf2v/DomainDefinition.h"
#include "moxa_rmf2v/RMFrameworkTrace.h"
#include "ctlchan/ControlChannel.h"
#include "qn/mutex.h"
#include "qn/root_path.h"

namespace moxa_rmf2v {

namespace ctl = moxad::ctl;

namespace {

// Trace points of the framework daemon ("_RMF").
enum : std::uint32_t {
  TP_INIT_START = 100,
  TP_INIT_END = 101,
  // Also marks an init thread that outlives the join limit; the record's text tells the two cases
  // apart.
  TP_INIT_EXCEPTION = 102,
  TP_CONNECTED = 110,
  TP_CONNECT_FAILED = 111,
  TP_REFUSED = 112,
  TP_REQUEST = 113,
  TP_REQUEST_DONE = 114,
  TP_REQUEST_EXCEPTION = 115,
  TP_CONTROLLER_LOST = 116,
  TP_LOOP_END = 117,
  TP_NO_RESTART = 118,
  TP_TRACE_SETUP = 119,
};

constexpr char kInitFailedText[] = "Init thread of %s ended by exception: %s\n";
constexpr char kNoControllerText[] = "%s cannot reach the subsystem controller at %s: %s\n";
constexpr char kRefusedText[] = "The subsystem controller refused %s: %s\n";
constexpr char kControllerLostText[] = "%s lost its subsystem controller: %s\n";
constexpr char kTraceFileText[] = "%s cannot use its trace file %s (trace rc %d)\n";
constexpr char kTraceSpecText[] = "%s: trace setting \"%s\" is not valid\n";

// Passes exactly two strings to the record, so `fmt` needs two %s. A message with a single value
// ends in an extra %s, which takes the empty default of `b`.
void traceText(std::uint32_t category, std::uint32_t level, std::uint32_t point, const char* fmt,
               const std::string& a, const std::string& b = {}) {
  if (moxa_base::CTraceComponent* t = rmfTrace()) {
    t->recordString(category, level, point, fmt, a.c_str(), b.c_str());
  }
}

}  // namespace

// The loop's connection and the waits on it.
struct RMDaemon::Channel {
  qn::Mutex mu;
  // Has two kinds of waiter: connectController waits for a stop, exitNoRestart for a connection or
  // the loop's end. Each checks its own condition again after waking, hence notify_all everywhere.
  std::condition_variable cv;
  // The controller connection while the loop holds one; -1 otherwise. The
  // loop thread opens and closes it under `mu`; every frame is sent under
  // `mu` too, so frames of the loop and of exitNoRestart never interleave.
  int fd QN_GUARDED_BY(mu) = -1;
  // Set when a served connection has ended and not reset, so exitNoRestart does not wait for a
  // descriptor that will not come back.
  bool loopDone QN_GUARDED_BY(mu) = false;
  // The stop as seen under `mu`: changing it inside the mutex keeps connectController from missing
  // the wake-up between its check and its wait.
  bool stopSeen QN_GUARDED_BY(mu) = false;
  std::string statusText QN_GUARDED_BY(mu);
  // Written by the stop listener to wake the loop's poll.
  int wakeFd = -1;

  // False without a connection. Holding `mu` for the whole send also keeps the loop from closing
  // the descriptor halfway through.
  bool send(ctl::FrameType type, std::uint32_t id, std::string_view payload) {
    qn::MutexLock lk(mu);
    if (fd < 0) return false;
    std::string why;
    return ctl::sendFrame(fd, type, id, payload, &why);
  }
};

class RMDaemon::ReplySink final : public moxa_base::DaeReplySink {
 public:
  ReplySink(Channel& channel, std::uint32_t id) : channel_(channel), id_(id) {}
  bool reply(std::string_view text) override {
    // The frames of one text are built into a single buffer first and sent under one lock, so no
    // other frame can fall between them.
    std::string frames;
    ctl::appendTextFrames(frames, ctl::FrameType::DaemonText, id_, text);
    qn::MutexLock lk(channel_.mu);
    if (channel_.fd < 0) return false;
    std::string why;
    return ctl::sendAll(channel_.fd, frames, &why);
  }

 private:
  Channel& channel_;
  const std::uint32_t id_;
};

// Keeps a plain reference to the daemon, so the daemon must outlive the running thread; the joins
// in waitForInitThread and the destructor serve this.
class RMDaemon::InitThread final : public moxa_base::CRunnable {
 public:
  explicit InitThread(RMDaemon& daemon) : CRunnable(0, 0, 1, rmfTrace()), daemon_(daemon) {}

 protected:
  void* run(void* token) override {
    if (auto* t = rmfTrace()) t->recordId(RMF_TRACE_INFO, 1, TP_INIT_START);
    daemon_.mainInitThread(token);
    // Reached only when mainInitThread returns normally; an exception skips this record.
    if (auto* t = rmfTrace()) t->recordId(RMF_TRACE_INFO, 1, TP_INIT_END);
    return nullptr;
  }
  // A daemon whose start-up broke off is only half built: it ends, so that
  // the controller can start it afresh (and gives up after its burst limit).
  void handleException(std::exception_ptr error) override {
    const std::string text = exceptionText(error);
    traceText(RMF_TRACE_ERRORS, 1, TP_INIT_EXCEPTION, kInitFailedText, daemon_.getName(), text);
    std::fprintf(stderr, kInitFailedText, daemon_.getName().c_str(), text.c_str());
    std::fflush(stderr);
    daemon_.stopExecution(kExitInitThreadFailed);
  }

 private:
  RMDaemon& daemon_;
};

RMDaemon::RMDaemon(const char* name, unsigned traceSize, unsigned secondSize, const char* defaultTraceSpec,
                   const char* maxTraceSpec, int clusterPath)
    : CDaemon(name, defaultTraceSpec, maxTraceSpec),
      traceSize_(traceSize),
      traceSpace_(secondSize),
      channel_(std::make_unique<Channel>()) {
  std::string error;
  clusterName_ = readClusterName(&error);
  // The error text, not the returned name, signals failure. It is checked before the name becomes
  // part of the trace path.
  if (!error.empty()) {
    throw moxa_base::CException(EINVAL, "The domain definition of this node cannot be used: " + error);
  }

  char path[kPathBufferSize];
  std::snprintf(path, sizeof path, kTracePathFormat,
                clusterPath != 0 ? clusterName_.c_str() : kNoDomainClusterName, getName().c_str(),
                kMainTraceFile);
  traceFile_ = path;
  // With sizes 0x40000 and 0x500000, half the space is 0x280000 and the limit stays 0x40000; with
  // a space of 0x60000 it drops to 0x30000. A space of 0 sets no bound.
  if (traceSpace_ > 0 && traceSize_ > traceSpace_ / 2) traceSize_ = traceSpace_ / 2;
  moxa_base::CTraceManager::setMainFileSize(traceSize_);
  // A daemon without its trace file still serves; it says so once.
  const int rc = moxa_base::CTraceManager::setFileName(traceFile_.c_str());
  if (rc != TR_OK) {
    std::fprintf(stderr, kTraceFileText, getName().c_str(), traceFile_.c_str(), rc);
  }
  if (moxa_base::CTraceManager::setTraceLevels(getDefaultTraceSpec().c_str()) != TR_OK) {
    std::fprintf(stderr, kTraceSpecText, getName().c_str(), getDefaultTraceSpec().c_str());
  }
  traceText(RMF_TRACE_INFO, 1, TP_TRACE_SETUP, "%s trace %s", getName(), traceFile_);

  // Non-blocking, so that neither the listener's write nor the loop's read can hang.
  channel_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (channel_->wakeFd < 0) {
    throw moxa_base::CException(errno, std::string("eventfd: ") + std::strerror(errno));
  }
  // The listener captures the channel rather than the daemon: it needs nothing else, and the
  // channel's address stays fixed for the daemon's life.
  Channel* channel = channel_.get();
  setStopListener([channel](int) {
    {
      qn::MutexLock lk(channel->mu);
      channel->stopSeen = true;
    }
    channel->cv.notify_all();
    const std::uint64_t one = 1;
    // A full counter already wakes the loop; nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(channel->wakeFd, &one, sizeof one);
  });
}

RMDaemon::~RMDaemon() {
  // Removed first, because the listener uses wakeFd and the channel, which go away below.
  setStopListener(nullptr);
  if (initThread_) {
    if (!initThread_->join(kInitThreadJoinLimit)) {
      // Deleting a runnable whose thread still runs is fatal; the thread
      // keeps its object, and the process is about to end anyway.
      traceText(RMF_TRACE_ERRORS, 1, TP_INIT_EXCEPTION, "%s: init thread still runs%s", getName());
      (void)initThread_.release();
    }
  }
  if (channel_->wakeFd >= 0) ::close(channel_->wakeFd);
}

void RMDaemon::mainInitThread(void*) {}

void RMDaemon::startInitThread(void* token) {
  if (initThread_) throw moxa_base::CException(EBUSY, "the init thread was started before");
  auto thread = std::make_unique<InitThread>(*this);
  // Started before it is stored: if start throws, initThread_ stays null and a later call may try
  // again.
  thread->start(token);
  initThread_ = std::move(thread);
}

void RMDaemon::exitNoRestart(int code) {
  if (auto* t = rmfTrace())
    t->recordValue(RMF_TRACE_INFO, 1, TP_NO_RESTART, static_cast<std::uint32_t>(code));
  if (code != kExitNoRestartCode) {
    // Only the notice keeps the controller from restarting a daemon that
    // ends with another code; wait a little for the loop's connection.
    qn::MutexLock lk(channel_->mu);
    // If the time runs out without a connection, the send below finds no descriptor and the
    // process ends without a notice.
    lk.waitUntil(channel_->cv, qn::clock().now() + kNoRestartNoticeWait,
                 [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return channel_->fd >= 0 || channel_->loopDone; });
  }
  // Id 0, as this frame answers no request. Code 255 is sent as well when a connection exists, but
  // is not waited for.
  channel_->send(ctl::FrameType::DaemonNoRestart, 0, ctl::encodeResult(code));
  stopExecution(code);
  // _exit does not flush stdio buffers, so it is done here. The mask keeps the low eight bits: 300
  // would end as 44.
  std::fflush(nullptr);
  ::_exit(code & 0xFF);
}

void RMDaemon::setStatusString(const char* text) {
  qn::MutexLock lk(channel_->mu);
  channel_->statusText = text != nullptr ? text : "";
}

std::string RMDaemon::getStatusString() const {
  qn::MutexLock lk(channel_->mu);
  return channel_->statusText;
}

int RMDaemon::getStatus() {
  const int rc = CDaemon::getStatus();
  // Works on a copy, so `mu` is free again when the reply passes through ReplySink::reply, which
  // locks it.
  const std::string text = getStatusString();
  if (!text.empty()) dae_inform_printf("%s", text.c_str());
  return rc;
}

int RMDaemon::debugControl(char* command) {
  if (command == nullptr || *command == '\0') {
    dae_inform_printf("%s", kDebugMissingText);
    return moxa_base::DAE_RC_INVALID;
  }
  // The whole command must match; a trailing blank already makes it unknown.
  if (std::strcmp(command, kDebugTraceLevels) == 0) {
    dae_inform_printf("%s\n", moxa_base::CTraceManager::getTraceLevels().c_str());
    return moxa_base::DAE_RC_OK;
  }
  dae_inform_printf(kDebugUnknownText, command, getName().c_str());
  return moxa_base::DAE_RC_INVALID;
}

// ------------------------------------------------------------ controller loop

int RMDaemon::connectController() {
  const std::string path = qn::rootPath(ctl::kControlSocketPath);
  // Fixed once, so the limit covers all attempts together.
  const qn::MonoTime deadline = qn::clock().now() + kConnectLimit;
  std::string why;
  for (;;) {
    int fd = ctl::connectControlSocket(path, &why);
    if (fd >= 0) return fd;
    if (isExiting() || qn::clock().now() >= deadline) break;
    qn::MutexLock lk(channel_->mu);
    // Near the end the wait shrinks: 29.5 s into the 30 s limit it lasts 0.5 s, followed by one
    // last attempt. A stop cuts the wait short.
    lk.waitUntil(channel_->cv, std::min(deadline, qn::clock().now() + kConnectRetry),
                 [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return channel_->stopSeen; });
  }
  // A stop that ends the attempts is no failure, so nothing is reported.
  if (!isExiting()) {
    traceText(RMF_TRACE_ERRORS, 1, TP_CONNECT_FAILED, "%s: no controller: %s", getName(), why);
    std::fprintf(stderr, kNoControllerText, getName().c_str(), path.c_str(), why.c_str());
  }
  return -1;
}

int RMDaemon::handleKDR(int) {
  int fd = connectController();
  if (fd < 0) {
    // Comes before the wait, so that a mainInitThread watching isExiting() sees the stop and can
    // end.
    stopExecution(kExitNoController);
    waitForInitThread();
    return getExitCode();
  }
  std::string why;
  ctl::FrameConnection reader(fd);
  // Sent directly on `fd`: the channel gets the descriptor only after the welcome, so no notice
  // from another thread can precede the hello.
  bool welcomed = ctl::sendFrame(fd, ctl::FrameType::DaemonHello, 0, ctl::encodeHello(getName()), &why);
  if (welcomed) {
    ctl::Frame frame;
    // The welcome has a full kConnectLimit of its own, on top of the time spent connecting.
    const auto got = reader.receive(&frame, qn::clock().now() + kConnectLimit, &why);
    std::int32_t result = -1;
    std::string text;
    if (got != ctl::FrameConnection::Got::Frame) {
      welcomed = false;
    } else if (frame.type != ctl::FrameType::DaemonWelcome) {
      welcomed = false;
      if (frame.type == ctl::FrameType::Error && ctl::decodeResult(frame.payload, &result, &text, &why)) {
        why = text;
      } else {
        why = "unexpected answer to the hello";
      }
    } else if (!ctl::decodeResult(frame.payload, &result, &text, &why) || result != 0) {
      welcomed = false;
      if (why.empty()) why = text;
    }
  }
  if (!welcomed) {
    ::close(fd);
    traceText(RMF_TRACE_ERRORS, 1, TP_REFUSED, "%s refused: %s", getName(), why);
    std::fprintf(stderr, kRefusedText, getName().c_str(), why.c_str());
    stopExecution(kExitNoController);
    waitForInitThread();
    return getExitCode();
  }
  {
    qn::MutexLock lk(channel_->mu);
    channel_->fd = fd;
  }
  channel_->cv.notify_all();
  traceText(RMF_TRACE_INFO, 1, TP_CONNECTED, "%s connected to its controller%s", getName());

  const bool lost = !serveController(fd, reader.decoder());

  {
    // The descriptor is withdrawn and closed under one lock; otherwise a sender could write to a
    // number the system has already reused.
    qn::MutexLock lk(channel_->mu);
    channel_->fd = -1;
    channel_->loopDone = true;
    ::close(fd);
  }
  channel_->cv.notify_all();
  if (lost && !isExiting()) {
    try {
      stopNormal();
    } catch (const std::exception& e) {
      traceText(RMF_TRACE_ERRORS, 1, TP_REQUEST_EXCEPTION, "%s stopNormal: %s", getName(), e.what());
    }
    // Ends the daemon even if stopNormal threw or did not stop it.
    stopExecution(0);
  }
  if (auto* t = rmfTrace()) {
    t->recordValue(RMF_TRACE_INFO, 1, TP_LOOP_END, static_cast<std::uint32_t>(getExitCode()));
  }
  waitForInitThread();
  return getExitCode();
}

// The caller destroys the daemon once the loop returns; the derived object
// must not go while its mainInitThread still runs, and only here, before any
// destructor, can the base wait for it.
void RMDaemon::waitForInitThread() {
  if (initThread_ && !initThread_->join(kInitThreadJoinLimit)) {
    traceText(RMF_TRACE_ERRORS, 1, TP_INIT_EXCEPTION, "%s: init thread still runs%s", getName());
  }
}

// Returns true when the loop ended through a stop, false when the controller is lost.
bool RMDaemon::serveController(int fd, ctl::FrameDecoder& decoder) {
  std::string why;
  char buf[16384];
  // Requests that came with the welcome are handled first.
  bool pending = decoder.pending() > 0;
  while (!isExiting()) {
    // poll cannot see bytes the decoder already holds; waiting first could leave such a request
    // unanswered.
    if (pending) {
      pending = false;
      if (!handleFrames(fd, decoder)) return false;
      continue;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {channel_->wakeFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      break;
    }
    // Looked at before the socket, so a stop goes ahead of requests that still wait there.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(channel_->wakeFd, &count, sizeof count);
      continue;  // the loop condition looks at the stop
    }
    // Hang-up and error also lead to recv, which delivers remaining data before it reports the end
    // or the errno.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      why = n == 0 ? "connection closed" : std::strerror(errno);
      break;
    }
    decoder.feed(buf, static_cast<std::size_t>(n));
    if (!handleFrames(fd, decoder)) return false;
  }
  if (isExiting()) return true;
  traceText(RMF_TRACE_ERRORS, 1, TP_CONTROLLER_LOST, kControllerLostText, getName(), why);
  std::fprintf(stderr, kControllerLostText, getName().c_str(), why.c_str());
  return false;
}

bool RMDaemon::handleFrames(int fd, ctl::FrameDecoder& decoder) {
  std::string why;
  ctl::Frame frame;
  // Checked between frames: once a handler has stopped the daemon, requests still in the decoder
  // are not run.
  while (!isExiting()) {
    const auto next = decoder.next(&frame, &why);
    // An incomplete frame stays in the decoder until the next feed.
    if (next == ctl::FrameDecoder::Next::NeedMore) return true;
    if (next == ctl::FrameDecoder::Next::Bad) {
      traceText(RMF_TRACE_ERRORS, 1, TP_CONTROLLER_LOST, kControllerLostText, getName(), why);
      return false;
    }
    ctl::Request request;
    if (frame.type != ctl::FrameType::DaemonRequest || !ctl::decodeRequest(frame.payload, &request, &why)) {
      if (why.empty()) why = "unexpected frame type";
      traceText(RMF_TRACE_ERRORS, 1, TP_CONTROLLER_LOST, kControllerLostText, getName(), why);
      return false;
    }
    moxa_base::DaeRequest dae;
    dae.request = request.request;
    dae.parm1 = request.parm1;
    dae.parm2 = request.parm2;
    // Points into `request`, which lasts only for this pass of the loop, so a handler must not
    // keep the pointer.
    dae.parm3 = request.data.empty() ? nullptr : request.data.data();
    dae.parm3Size = static_cast<std::int32_t>(request.data.size());
    answerRequest(fd, frame.id, dae);
  }
  return true;
}

void RMDaemon::answerRequest(int, std::uint32_t id, const moxa_base::DaeRequest& request) {
  if (auto* t = rmfTrace()) {
    // The cast keeps a negative code to 16 bits: -1 is recorded as 65535.
    t->recordValue(RMF_TRACE_INFO, 1, TP_REQUEST, static_cast<std::uint16_t>(request.request));
  }
  ReplySink sink(*channel_, id);
  int result;
  try {
    result = dispatchRequest(request, sink);
  } catch (const std::exception& e) {
    // One failing request must not take the daemon's control away.
    char text[1024];
    std::snprintf(text, sizeof text, kRequestExceptionText, static_cast<int>(request.request),
                  getName().c_str(), e.what());
    sink.reply(text);
    traceText(RMF_TRACE_ERRORS, 1, TP_REQUEST_EXCEPTION, "%s: %s", getName(), e.what());
    result = -1;
  } catch (...) {
    char text[256];
    std::snprintf(text, sizeof text, kRequestExceptionText, static_cast<int>(request.request),
                  getName().c_str(), "unknown exception");
    sink.reply(text);
    result = -1;
  }
  // Sent after the handler's texts and also after an exception, so the request gets a closing
  // result either way. A failed send is ignored here; the loop meets the broken connection at its
  // next read.
  channel_->send(ctl::FrameType::DaemonDone, id, ctl::encodeResult(result));
  if (auto* t = rmfTrace()) {
    t->recordValue(RMF_TRACE_INFO, 1, TP_REQUEST_DONE, static_cast<std::uint32_t>(result));
  }
}

}  // namespace moxa_rmf2v
