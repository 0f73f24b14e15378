// The event-server stand-in: a small receiver of the event-server wire
// framing (docs/formats/edc-frame.md) for tests and the demo. It listens on
// one TCP port, reads framed event texts from any number of senders, keeps
// every data frame's payload in arrival order (in memory and, when a store
// file is named, appended to it), and can be told to misbehave the ways a
// real server does: refuse connections, stall, ask senders to stop, or
// vanish.
//
// Modes (setMode; the change has taken effect when the call returns):
//   accept    listen, read frames, answer "CONNECTED" to new senders when
//             confirming is on;
//   refuse    stop listening (connects are refused) and close every sender
//             connection in order (FIN);
//   stall     keep listening and accepting, but read nothing and answer
//             nothing;
//   shutdown  send "SHUTDOWN" on every open connection and stop listening;
//             open connections are still read;
//   vanish    stop listening and reset every connection (RST), as a
//             server that died would.
// Returning to accept listens on the same port again.
//
// Events file: one line per received event, in arrival order, as an
// administrator reads it (EventLine): the text without its UTF-8 marker, its
// 0x01 and the newline that ends it; written and flushed as each frame
// completes, and kept in memory too (events()).
//
// Store file: the payloads of data frames back to back, in arrival order,
// written and flushed as each frame completes (each event the client sends
// ends with 0x01 and begins with the UTF-8 marker 0x03). Control frames are
// read and dropped. A frame with an unknown tag, or announcing more than
// maxPayload bytes, closes that connection.
//
// Hostile senders: a frame (or a TLS handshake) begun and not whole within
// `frameDeadline` closes its connection; at most `maxConnections` senders
// are served at once (more are closed at accept); running out of
// descriptors sheds new connections instead of spinning. Every connection
// the server drops is logged with its reason (`log`, or standard error with
// a time stamp), also one that ends inside a frame. A stalled server reads
// nothing by design: its deadlines wait until it reads again.
//
// TLS: with a certificate file (PEM: the server's certificate, then its
// chain) and a key file, every connection runs TLS 1.2 or later before any
// frame is read; the replies ("CONNECTED", "SHUTDOWN", ...) travel inside the
// session. The cipher list and the highest version can be narrowed (to
// play a server that offers only suites a client must refuse). A failed
// handshake closes the connection and is counted.
//
// Thread safety: every public member may be called from any thread. One
// loop thread owns all sockets; the other members hand it commands and
// wait for them to be done, or read the shared record under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qn/clock.h"

namespace qn::eventd {

inline constexpr std::size_t kFrameHeaderSize = 36;
inline constexpr std::string_view kTagData = "<START>>";
inline constexpr std::string_view kTagControl = "<CNTL>>>";
inline constexpr std::string_view kReplyShutdown = "SHUTDOWN";
inline constexpr std::string_view kReplySuspend = "SUSPEND";
inline constexpr std::string_view kReplyConnected = "CONNECTED";
inline constexpr char kUtf8Marker = '\x03';
inline constexpr char kEventDelimiter = '\x01';

enum class Mode { kAccept, kRefuse, kStall, kShutdown, kVanish };

// Takes every whole frame off the front of `buf` (bytes a sender sent):
// each data frame's payload is appended to `payloads`, control frames are
// dropped, a frame not yet whole stays. False with `*why` for a frame with
// an unknown tag or one announcing more than `maxPayload` bytes; `buf` then
// begins with that frame.
bool TakeFrames(std::string* buf, std::uint32_t maxPayload, std::vector<std::string>* payloads,
                std::string* why);

// "accept", "refuse", "stall", "shutdown", "vanish"; false for other words.
bool ParseMode(std::string_view word, Mode* mode);
const char* ModeName(Mode mode);

struct Options {
  std::string host = "127.0.0.1";  // numeric address or name to listen on
  std::uint16_t port = 0;          // 0: any free port (see EventServer::port)
  std::string storePath;           // empty: keep frames in memory only
  std::string eventsPath;          // empty: no events file
  bool confirm = false;            // answer "CONNECTED" to each new sender
  bool ctsProbe = false;           // also listen on a CTS probe port (accept, close)
  std::uint32_t maxPayload = 1u << 20;
  std::string tlsCertFile;  // empty: plain TCP
  std::string tlsKeyFile;
  std::string tlsCiphers;                                 // TLS 1.2 suites ("" = the library's default)
  std::string tlsMaxVersion;                              // "1.2" or "1.3" ("" = newest)
  qn::Duration frameDeadline = std::chrono::seconds(10);  // on qn::clock()
  std::size_t maxConnections = 256;
  // Receives each log line (called on the loop thread). Null: standard
  // error, time-stamped.
  std::function<void(const std::string& line)> log;
};

struct Stats {
  Mode mode = Mode::kAccept;
  std::size_t frames = 0;
  std::size_t events = 0;           // events in the frames received
  std::uint64_t connections = 0;    // accepted sender connections
  std::uint64_t ctsProbes = 0;      // accepted CTS probe connections
  std::uint64_t corrupt = 0;        // connections closed for a bad frame
  std::size_t open = 0;             // sender connections open now
  std::uint64_t tlsHandshakes = 0;  // completed TLS handshakes
  std::uint64_t tlsFailures = 0;    // connections closed for a failed handshake
  std::uint64_t overdue = 0;        // connections closed for a frame not whole in time
  std::uint64_t refused = 0;        // connections closed at accept (limit, no descriptors)
};

class EventServer {
 public:
  explicit EventServer(Options options);
  ~EventServer();  // stops the server
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Binds the port(s) and starts the loop thread; false with *error set
  // when the address cannot be used or the store file cannot be opened.
  bool start(std::string* error);
  // Closes every socket and joins the loop thread; idempotent.
  void stop();

  std::uint16_t port() const;     // the port listened on (host order)
  std::uint16_t ctsPort() const;  // 0 without a CTS probe port

  void setMode(Mode mode);
  void setConfirm(bool on);
  // Sends a raw reply (e.g. "SUSPEND") on every open connection.
  void sendToAll(std::string_view bytes);

  Stats stats() const;
  // Payloads of the data frames received so far, in arrival order.
  std::vector<std::string> frames() const;
  // The events received so far (SplitEvents of each frame), in arrival
  // order.
  std::vector<std::string> events() const;
  // Waits until at least `count` events arrived or `limit` passed (through
  // qn::clock()); true when they did.
  bool waitForEvents(std::size_t count, qn::Duration limit) const;
  // Waits until at least `count` frames arrived or `limit` passed (through
  // qn::clock()); true when they did.
  bool waitForFrames(std::size_t count, qn::Duration limit) const;

  // The events of a payload stream: split after each 0x01 (which is
  // dropped), a leading 0x03 marker dropped. A tail without 0x01 counts as
  // an event of its own.
  static std::vector<std::string> SplitEvents(std::string_view stream);
  // The events of a store file (empty when it cannot be read).
  static std::vector<std::string> ReadStore(const std::string& path);
  // An event as one line of the events file (without the line's newline):
  // one newline that ends the text is dropped; backslash, other control
  // bytes and DEL are escaped as \\, \n, \r, \t and \xHH; other bytes
  // (UTF-8 included) stay as they are.
  static std::string EventLine(std::string_view event);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn::eventd
