// The control channel of the node daemon moxad: one Unix stream socket under
// the node's root (kControlSocketPath), mode 0660. Two kinds of peers use it:
//   - the resource managers that moxad started: each connects once from its
//     controller loop (moxa_rmf2v::RMDaemon::handleKDR), says hello, and then
//     receives the controller's requests and sends back reply texts and a
//     result for each;
//   - administrators' commands ("moxa ctl ..."): each sends commands (start,
//     stop, status, or a request for a subsystem) and reads texts, a status
//     record and a final result.
// moxad takes every peer's identity from SO_PEERCRED, never from a frame.
//
// Framing (docs/formats/control-channel.md): every frame is a 16-byte header
// and a payload of at most kMaxPayload bytes, all integers little-endian,
// fixed-width. Records are encoded and decoded field by field (never by
// copying structs), so the byte order is explicit; the structs below only
// pin the layout and the sizes.
//
// The codec is a room of its own (qn_ctlchan, inline code only), below both
// the framework's daemon base (in qn_rmf) and moxad and the command, which
// all speak it.
//
// Thread safety: the codec functions have no shared state. A FrameConnection
// belongs to one reading thread; sendFrame() on one fd from several threads
// needs the caller's lock, as frames must not interleave.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qn/bytes.h"
#include "qn/clock.h"
#include "qn/paths.h"

namespace moxad::ctl {

// The socket, an absolute system path resolved under the node's root.
inline constexpr const auto& kControlSocketPath = qn::paths::kControlSocket;

inline constexpr std::uint32_t kFrameMagic = 0x43434E51u;  // "QNCC" as bytes on the wire
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxPayload = 65536;
inline constexpr std::size_t kMaxNameLength = 255;

enum class FrameType : std::uint16_t {
  DaemonHello = 0x0001,      // daemon -> moxad: HelloRecord + daemon name
  DaemonWelcome = 0x0002,    // moxad -> daemon: ResultRecord + text
  DaemonRequest = 0x0003,    // moxad -> daemon: RequestRecord + data
  DaemonText = 0x0004,       // daemon -> moxad: reply text of request `id`
  DaemonDone = 0x0005,       // daemon -> moxad: ResultRecord, request `id` handled
  DaemonNoRestart = 0x0006,  // daemon -> moxad: ResultRecord (the exit code), do not restart
  CtlCommand = 0x0010,       // client -> moxad: CommandRecord + subsystem name + data
  CtlText = 0x0011,          // moxad -> client: text for command `id`
  CtlStatus = 0x0012,        // moxad -> client: StatusRecord of command `id`
  CtlDone = 0x0013,          // moxad -> client: DoneRecord, command `id` finished
  Error = 0x007F,            // refusal: ResultRecord + text; the sender then closes
};

inline bool isKnownFrameType(std::uint16_t t) {
  return (t >= 0x0001 && t <= 0x0006) || (t >= 0x0010 && t <= 0x0013) || t == 0x007F;
}

// Wire layouts (little-endian, no padding).
struct FrameHeader {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t type;
  std::uint32_t length;  // payload bytes after the header
  std::uint32_t id;      // request or command id; 0 where none
};
static_assert(sizeof(FrameHeader) == 16);

struct HelloRecord {
  std::uint32_t protocol;  // kProtocolVersion
  std::uint32_t reserved;  // 0
};
static_assert(sizeof(HelloRecord) == 8);

struct ResultRecord {
  std::int32_t result;
  std::uint32_t reserved;  // 0
};
static_assert(sizeof(ResultRecord) == 8);

struct RequestRecord {
  std::int16_t request;
  std::int16_t parm1;
  std::int16_t parm2;
  std::uint16_t reserved;    // 0
  std::uint32_t dataLength;  // = payload length - 12
};
static_assert(sizeof(RequestRecord) == 12);

struct CommandRecord {
  std::uint16_t op;  // CtlOp
  std::int16_t request;
  std::int16_t parm1;
  std::int16_t parm2;
  std::uint16_t nameLength;  // 1 .. kMaxNameLength
  std::uint16_t reserved;    // 0
  std::uint32_t dataLength;  // = payload length - 16 - nameLength
};
static_assert(sizeof(CommandRecord) == 16);

struct StatusRecord {
  std::uint32_t state;        // SubsystemState
  std::int32_t pid;           // 0 when no process
  std::int32_t lastExitCode;  // -1 when none
  std::int32_t lastSignal;    // 0 when none
  std::uint32_t restarts;     // automatic restarts since the last explicit start
  std::uint32_t failures;     // short runs in a row (towards the burst limit)
  std::uint32_t flags;        // kStatusFlag...
  std::uint32_t reserved;     // 0
};
static_assert(sizeof(StatusRecord) == 32);

struct DoneRecord {
  std::int32_t result;        // CtlResult
  std::int32_t daemonResult;  // the daemon handler's result, 0 when none
  std::int32_t exitCode;      // stop: the daemon's exit code; -1 when none
  std::int32_t signal;        // stop: the signal that ended it; 0 when none
};
static_assert(sizeof(DoneRecord) == 16);

enum class CtlOp : std::uint16_t { Start = 1, Stop = 2, Status = 3, Request = 4 };

enum class SubsystemState : std::uint32_t {
  Stopped = 0,      // no process; not restarted
  Starting = 1,     // process started, control channel not connected yet
  Active = 2,       // connected
  Stopping = 3,     // stop sent, process not ended yet
  Waiting = 4,      // ended; restart after the back-off
  Inoperative = 5,  // ended too often right after its start: not restarted
};

inline constexpr std::uint32_t kStatusFlagNoRestart = 0x1;  // last end asked for no restart

inline const char* subsystemStateName(std::uint32_t state) {
  switch (state) {
    case 0:
      return "stopped";
    case 1:
      return "starting";
    case 2:
      return "active";
    case 3:
      return "stopping";
    case 4:
      return "waiting";
    case 5:
      return "inoperative";
    default:
      return "unknown";
  }
}

// Results of the controller's commands. They are also the exit codes of
// "moxa ctl" (0 success), so they never change meaning.
enum class CtlResult : std::int32_t {
  Ok = 0,
  Usage = 1,
  NotPermitted = 2,
  UnknownSubsystem = 3,
  NotActive = 4,
  AlreadyActive = 5,
  NotConnected = 6,
  RequestFailed = 7,
  Unreachable = 8,
  Protocol = 9,
  Timeout = 10,
  Configuration = 11,
  StartFailed = 12,
  DaemonEnded = 13,
};

struct CtlResultInfo {
  CtlResult result;
  const char* name;
  const char* text;
};

inline constexpr CtlResultInfo kCtlResults[] = {
    {CtlResult::Ok, "ok", "The command completed."},
    {CtlResult::Usage, "usage", "The command line is not valid."},
    {CtlResult::NotPermitted, "not-permitted", "Only root may control subsystems."},
    {CtlResult::UnknownSubsystem, "unknown-subsystem", "The subsystem is not defined on this node."},
    {CtlResult::NotActive, "not-active", "The subsystem is not active."},
    {CtlResult::AlreadyActive, "already-active", "The subsystem is already active."},
    {CtlResult::NotConnected, "not-connected", "The subsystem has not connected to the controller yet."},
    {CtlResult::RequestFailed, "request-failed", "The subsystem did not carry out the request."},
    {CtlResult::Unreachable, "unreachable", "The subsystem controller (moxad) cannot be reached."},
    {CtlResult::Protocol, "protocol", "The control channel carried a malformed frame."},
    {CtlResult::Timeout, "timeout", "No answer came in time."},
    {CtlResult::Configuration, "configuration", "The subsystem list of this node is not valid."},
    {CtlResult::StartFailed, "start-failed", "The subsystem could not be started."},
    {CtlResult::DaemonEnded, "daemon-ended", "The subsystem ended before it answered."},
};

inline const CtlResultInfo& ctlResultInfo(std::int32_t result) {
  for (const CtlResultInfo& info : kCtlResults) {
    if (static_cast<std::int32_t>(info.result) == result) return info;
  }
  static constexpr CtlResultInfo kUnknown{CtlResult::Protocol, "unknown", "Unknown result."};
  return kUnknown;
}

// ---------------------------------------------------------------- codec

namespace detail {
// Every field of the channel is little-endian.
inline void putU16(std::string& out, std::uint16_t v) {
  qn::bytes::ByteWriter(out, qn::bytes::Order::Little).u16(v);
}
inline void putU32(std::string& out, std::uint32_t v) {
  qn::bytes::ByteWriter(out, qn::bytes::Order::Little).u32(v);
}
inline void putI16(std::string& out, std::int16_t v) { putU16(out, static_cast<std::uint16_t>(v)); }
inline void putI32(std::string& out, std::int32_t v) { putU32(out, static_cast<std::uint32_t>(v)); }
inline std::uint16_t getU16(const char* p) { return qn::bytes::loadLe16(p); }
inline std::uint32_t getU32(const char* p) { return qn::bytes::loadLe32(p); }
inline std::int16_t getI16(const char* p) { return static_cast<std::int16_t>(getU16(p)); }
inline std::int32_t getI32(const char* p) { return static_cast<std::int32_t>(getU32(p)); }
}  // namespace detail

struct Frame {
  FrameType type = FrameType::Error;
  std::uint32_t id = 0;
  std::string payload;
};

// The bytes of one frame. The payload must be at most kMaxPayload bytes
// (longer texts are split by the callers, see appendTextFrames).
inline std::string encodeFrame(FrameType type, std::uint32_t id, std::string_view payload) {
  std::string out;
  out.reserve(sizeof(FrameHeader) + payload.size());
  detail::putU32(out, kFrameMagic);
  detail::putU16(out, kProtocolVersion);
  detail::putU16(out, static_cast<std::uint16_t>(type));
  detail::putU32(out, static_cast<std::uint32_t>(payload.size()));
  detail::putU32(out, id);
  out.append(payload);
  return out;
}

// A text as frames of the given type, each at most kMaxPayload bytes (an
// empty text gives no frame).
inline void appendTextFrames(std::string& out, FrameType type, std::uint32_t id, std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = std::min<std::size_t>(text.size(), kMaxPayload);
    out += encodeFrame(type, id, text.substr(0, n));
    text.remove_prefix(n);
  }
}

inline std::string encodeHello(std::string_view name) {
  std::string p;
  detail::putU32(p, kProtocolVersion);
  detail::putU32(p, 0);
  p.append(name);
  return p;
}

inline std::string encodeResult(std::int32_t result, std::string_view text = {}) {
  std::string p;
  detail::putI32(p, result);
  detail::putU32(p, 0);
  p.append(text.substr(0, kMaxPayload - sizeof(ResultRecord)));
  return p;
}

struct Request {
  std::int16_t request = 0;
  std::int16_t parm1 = 0;
  std::int16_t parm2 = 0;
  std::string data;
};

inline std::string encodeRequest(const Request& r) {
  std::string p;
  detail::putI16(p, r.request);
  detail::putI16(p, r.parm1);
  detail::putI16(p, r.parm2);
  detail::putU16(p, 0);
  detail::putU32(p, static_cast<std::uint32_t>(r.data.size()));
  p.append(r.data);
  return p;
}

struct Command {
  CtlOp op = CtlOp::Status;
  Request request;  // for CtlOp::Request
  std::string subsystem;
};

inline std::string encodeCommand(const Command& c) {
  std::string p;
  detail::putU16(p, static_cast<std::uint16_t>(c.op));
  detail::putI16(p, c.request.request);
  detail::putI16(p, c.request.parm1);
  detail::putI16(p, c.request.parm2);
  detail::putU16(p, static_cast<std::uint16_t>(c.subsystem.size()));
  detail::putU16(p, 0);
  detail::putU32(p, static_cast<std::uint32_t>(c.request.data.size()));
  p.append(c.subsystem);
  p.append(c.request.data);
  return p;
}

inline std::string encodeStatus(const StatusRecord& s) {
  std::string p;
  detail::putU32(p, s.state);
  detail::putI32(p, s.pid);
  detail::putI32(p, s.lastExitCode);
  detail::putI32(p, s.lastSignal);
  detail::putU32(p, s.restarts);
  detail::putU32(p, s.failures);
  detail::putU32(p, s.flags);
  detail::putU32(p, 0);
  return p;
}

inline std::string encodeDone(const DoneRecord& d) {
  std::string p;
  detail::putI32(p, d.result);
  detail::putI32(p, d.daemonResult);
  detail::putI32(p, d.exitCode);
  detail::putI32(p, d.signal);
  return p;
}

// Payload decoders: false, with `why`, when the payload does not have the
// record's layout. Names must be 1 .. kMaxNameLength bytes without a zero
// byte; data lengths must match the payload exactly.
inline bool decodeHello(std::string_view p, std::string* name, std::string* why) {
  if (p.size() < sizeof(HelloRecord)) return (*why = "hello record too short", false);
  if (detail::getU32(p.data()) != kProtocolVersion) return (*why = "unknown protocol", false);
  std::string_view n = p.substr(sizeof(HelloRecord));
  if (n.empty() || n.size() > kMaxNameLength || n.find('\0') != std::string_view::npos) {
    return (*why = "daemon name missing or not valid", false);
  }
  *name = std::string(n);
  return true;
}

inline bool decodeResult(std::string_view p, std::int32_t* result, std::string* text, std::string* why) {
  if (p.size() < sizeof(ResultRecord)) return (*why = "result record too short", false);
  *result = detail::getI32(p.data());
  if (text != nullptr) *text = std::string(p.substr(sizeof(ResultRecord)));
  return true;
}

inline bool decodeRequest(std::string_view p, Request* r, std::string* why) {
  if (p.size() < sizeof(RequestRecord)) return (*why = "request record too short", false);
  const std::uint32_t dataLength = detail::getU32(p.data() + 8);
  if (dataLength != p.size() - sizeof(RequestRecord)) {
    return (*why = "request data length does not match the frame", false);
  }
  r->request = detail::getI16(p.data());
  r->parm1 = detail::getI16(p.data() + 2);
  r->parm2 = detail::getI16(p.data() + 4);
  r->data = std::string(p.substr(sizeof(RequestRecord)));
  return true;
}

inline bool decodeCommand(std::string_view p, Command* c, std::string* why) {
  if (p.size() < sizeof(CommandRecord)) return (*why = "command record too short", false);
  const std::uint16_t op = detail::getU16(p.data());
  const std::uint16_t nameLength = detail::getU16(p.data() + 8);
  const std::uint32_t dataLength = detail::getU32(p.data() + 12);
  if (op < 1 || op > 4) return (*why = "unknown command", false);
  if (nameLength == 0 || nameLength > kMaxNameLength) {
    return (*why = "subsystem name missing or too long", false);
  }
  if (static_cast<std::uint64_t>(nameLength) + dataLength != p.size() - sizeof(CommandRecord)) {
    return (*why = "command lengths do not match the frame", false);
  }
  c->op = static_cast<CtlOp>(op);
  c->request.request = detail::getI16(p.data() + 2);
  c->request.parm1 = detail::getI16(p.data() + 4);
  c->request.parm2 = detail::getI16(p.data() + 6);
  c->subsystem = std::string(p.substr(sizeof(CommandRecord), nameLength));
  if (c->subsystem.find('\0') != std::string::npos) {
    return (*why = "subsystem name holds a zero byte", false);
  }
  c->request.data = std::string(p.substr(sizeof(CommandRecord) + nameLength));
  return true;
}

inline bool decodeStatus(std::string_view p, StatusRecord* s, std::string* why) {
  if (p.size() != sizeof(StatusRecord)) return (*why = "status record has the wrong size", false);
  s->state = detail::getU32(p.data());
  s->pid = detail::getI32(p.data() + 4);
  s->lastExitCode = detail::getI32(p.data() + 8);
  s->lastSignal = detail::getI32(p.data() + 12);
  s->restarts = detail::getU32(p.data() + 16);
  s->failures = detail::getU32(p.data() + 20);
  s->flags = detail::getU32(p.data() + 24);
  s->reserved = 0;
  return true;
}

inline bool decodeDone(std::string_view p, DoneRecord* d, std::string* why) {
  if (p.size() != sizeof(DoneRecord)) return (*why = "done record has the wrong size", false);
  d->result = detail::getI32(p.data());
  d->daemonResult = detail::getI32(p.data() + 4);
  d->exitCode = detail::getI32(p.data() + 8);
  d->signal = detail::getI32(p.data() + 12);
  return true;
}

// Splits a byte stream into frames. Bytes are fed as they arrive; next()
// hands out one complete frame at a time. A header with a wrong magic,
// version or type, or a payload length over kMaxPayload, makes the stream
// bad for good (a stream has no way to find the next frame again); the
// decoder then holds at most one header plus kMaxPayload bytes.
class FrameDecoder {
 public:
  enum class Next { NeedMore, Frame, Bad };

  void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
  bool bad() const { return bad_; }
  // Bytes received but not yet handed out.
  std::size_t pending() const { return buffer_.size() - start_; }

  Next next(Frame* out, std::string* why) {
    if (bad_) return (*why = why_, Next::Bad);
    if (pending() < sizeof(FrameHeader)) return compact(), Next::NeedMore;
    const char* h = buffer_.data() + start_;
    const std::uint32_t magic = detail::getU32(h);
    const std::uint16_t version = detail::getU16(h + 4);
    const std::uint16_t type = detail::getU16(h + 6);
    const std::uint32_t length = detail::getU32(h + 8);
    if (magic != kFrameMagic) return fail("bad frame magic", why);
    if (version != kProtocolVersion) return fail("unknown protocol version", why);
    if (!isKnownFrameType(type)) return fail("unknown frame type " + std::to_string(type), why);
    if (length > kMaxPayload) return fail("frame payload too long", why);
    if (pending() < sizeof(FrameHeader) + length) return compact(), Next::NeedMore;
    out->type = static_cast<FrameType>(type);
    out->id = detail::getU32(h + 12);
    out->payload.assign(h + sizeof(FrameHeader), length);
    start_ += sizeof(FrameHeader) + length;
    return Next::Frame;
  }

 private:
  Next fail(std::string reason, std::string* why) {
    bad_ = true;
    why_ = std::move(reason);
    buffer_.clear();
    start_ = 0;
    *why = why_;
    return Next::Bad;
  }
  void compact() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
  }

  std::string buffer_;
  std::size_t start_ = 0;
  bool bad_ = false;
  std::string why_;
};

// ---------------------------------------------------------------- blocking I/O

// Writes all bytes (no SIGPIPE). False, with `why`, when the peer is gone.
inline bool sendAll(int fd, std::string_view bytes, std::string* why) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      *why = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool sendFrame(int fd, FrameType type, std::uint32_t id, std::string_view payload, std::string* why) {
  return sendAll(fd, encodeFrame(type, id, payload), why);
}

// Connects to the control socket at `path` (an already resolved path).
// Returns the fd (close-on-exec), or -1 with `why` and errno set.
inline int connectControlSocket(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    *why = "socket path too long: " + path;
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    const int err = errno;
    *why = path + ": " + std::strerror(err);
    ::close(fd);
    errno = err;
    return -1;
  }
}

// One reading end of a connection, blocking.
class FrameConnection {
 public:
  enum class Got { Frame, Closed, Bad, Timeout, Error };

  explicit FrameConnection(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // The bytes received beyond the frames handed out stay here: a reader
  // that goes on with its own loop must go on with this decoder.
  FrameDecoder& decoder() { return decoder_; }

  // Waits for the next frame until `deadline` (qn::clock(); none: no
  // limit). The wait is cut into short real slices so that a virtual clock
  // reaches its deadline when a test advances it.
  Got receive(Frame* out, std::optional<qn::MonoTime> deadline, std::string* why) {
    for (;;) {
      switch (decoder_.next(out, why)) {
        case FrameDecoder::Next::Frame:
          return Got::Frame;
        case FrameDecoder::Next::Bad:
          return Got::Bad;
        case FrameDecoder::Next::NeedMore:
          break;
      }
      int sliceMs = -1;
      if (deadline) {
        const auto now = qn::clock().now();
        if (now >= *deadline) return (*why = "timed out", Got::Timeout);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
        sliceMs = static_cast<int>(std::clamp<long long>(left, 1, 100));
      }
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, sliceMs);
      if (rc < 0) {
        if (errno == EINTR) continue;
        *why = std::strerror(errno);
        return Got::Error;
      }
      if (rc == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        *why = std::strerror(errno);
        return errno == ECONNRESET ? Got::Closed : Got::Error;
      }
      if (n == 0) {
        *why = decoder_.pending() > 0 ? "connection closed inside a frame" : "connection closed";
        return Got::Closed;
      }
      decoder_.feed(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  FrameDecoder decoder_;
};

}  // namespace moxad::ctl
