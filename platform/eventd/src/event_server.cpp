// The event-server stand-in: one loop thread over poll(2) owns every socket;
// callers hand it commands through a queue and an eventfd.
#include "qn/eventd/event_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "qn/accept_guard.h"
#include "qn/bytes.h"
#include "qn/node_log.h"
#include "qn/mutex.h"
#include "qn/thread_annotations.h"

namespace qn::eventd {

namespace {

// Size of one read, not a limit on frames: a longer frame gathers in the connection's buffer over
// several reads.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kBacklog = 128;

std::uint32_t Be32(const char* p) { return qn::bytes::loadBe32(p); }

}  // namespace

// Walks the buffer with an offset and erases once at the end. With a whole frame of 36 + 5 bytes
// and 10 bytes of the next, the offset ends at 41 and those 10 bytes stay. Payloads found before a
// bad frame have been delivered even though the result is false.
bool TakeFrames(std::string* buf, std::uint32_t maxPayload, std::vector<std::string>* payloads,
                std::string* why) {
  std::size_t at = 0;
  bool ok = true;
  while (buf->size() - at >= kFrameHeaderSize) {
    // Both tags are eight bytes long, so one length serves for either.
    const std::string_view tag(buf->data() + at, kTagData.size());
    const bool data = tag == kTagData;
    if (!data && tag != kTagControl) {
      *why = "a frame with an unknown tag";
      ok = false;
      break;
    }
    // The payload length is checked as soon as the header is there, so an oversized frame is
    // refused without waiting for its payload.
    const std::uint32_t len = Be32(buf->data() + at + 28);
    if (len > maxPayload) {
      *why = "a frame announcing " + std::to_string(len) + " bytes, more than " + std::to_string(maxPayload);
      ok = false;
      break;
    }
    // Written as a subtraction because the loop condition guarantees that the header fits; the
    // unsigned value cannot wrap.
    if (buf->size() - at - kFrameHeaderSize < len) break;
    if (data) payloads->push_back(buf->substr(at + kFrameHeaderSize, len));
    at += kFrameHeaderSize + len;
  }
  buf->erase(0, at);
  return ok;
}

namespace {

// The sockets of TLS sessions: send with MSG_NOSIGNAL, so a sender that
// went away never raises SIGPIPE in the program that runs the server.
int BioWrite(BIO* bio, const char* data, int length) {
  // A retry flag left from an earlier call would make SSL_get_error take a real failure for a mere
  // wait.
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                       static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // This flag is what turns the -1 into SSL_ERROR_WANT_WRITE for the callers.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                       static_cast<std::size_t>(size), 0);
    // Zero, the peer's end of stream, is passed on without a retry flag, so the session sees an
    // end and not a wait.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and needs success for it. Nothing is buffered here,
// so there is nothing to do; other commands are answered with 0.
long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and kept for the life of the process. There is no destroy callback,
  // so freeing a session leaves its socket open and the owner must close it. A null result is kept
  // as well.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "eventd socket");
    if (m && (!BIO_meth_set_write(m, BioWrite) || !BIO_meth_set_read(m, BioRead) ||
              !BIO_meth_set_ctrl(m, BioCtrl) || !BIO_meth_set_create(m, BioCreate))) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// Writes through a TLS session on a non-blocking socket.
void WriteAllTls(SSL* ssl, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // After a wait the same pointer and length are passed again, as OpenSSL requires when a write
    // is repeated.
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
    // A TLS write may have to read first, so the wait follows the direction the session asked for.
    pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, -1);
  }
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // Gives up silently on a dead connection; closing it is left to the code that reads.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A listening socket on host:port; -1 with *error set on failure.
int Listen(const std::string& host, std::uint16_t port, std::uint16_t* bound, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host becomes a null name, which together with AI_PASSIVE means the wildcard address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (error) *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    // The addresses are tried in turn and the first that can be bound and listened on wins. The
    // socket is non-blocking because the accept loops run until nothing is left.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Address reuse lets the same port be bound again while old connections linger in TIME_WAIT,
    // as happens when the server returns to accepting.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0) break;
    // Saved before the close, which may change errno.
    last = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    if (error) *error = "cannot listen on " + host + " port " + service + ": " + last;
    return -1;
  }
  // Asks the socket for its port, since with port 0 the system has just chosen one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

// The match is exact and case-sensitive; for an unknown word the mode is left unchanged.
bool ParseMode(std::string_view word, Mode* mode) {
  static const struct {
    std::string_view word;
    Mode mode;
  } kWords[] = {{"accept", Mode::kAccept},
                {"refuse", Mode::kRefuse},
                {"stall", Mode::kStall},
                {"shutdown", Mode::kShutdown},
                {"vanish", Mode::kVanish}};
  for (const auto& w : kWords) {
    if (w.word == word) {
      *mode = w.mode;
      return true;
    }
  }
  return false;
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kAccept:
      return "accept";
    case Mode::kRefuse:
      return "refuse";
    case Mode::kStall:
      return "stall";
    case Mode::kShutdown:
      return "shutdown";
    case Mode::kVanish:
      return "vanish";
  }
  return "unknown";
}

// Sockets, connections, files, mode_ and confirm_ need no lock: while the loop thread runs only it
// uses them, and start and stop touch them before it is created or after it is joined. What
// callers and loop share is guarded by mu_.
class EventServer::Impl {
 public:
  // confirm_ is initialised from opt_, so opt_ has to stay declared before it.
  explicit Impl(Options o) : opt_(std::move(o)), mode_(Mode::kAccept), confirm_(opt_.confirm) {}
  ~Impl() { stop(); }

  bool start(std::string* error) {
    // A second start on a running server changes nothing and reports success.
    if (thread_.joinable()) return true;
    if (!opt_.tlsCertFile.empty() && !tls_ && !makeTls(error)) return false;
    if (!opt_.storePath.empty() && !store_) {
      // Opened for appending, so the contents of an existing file are kept.
      store_ = std::fopen(opt_.storePath.c_str(), "ab");
      if (!store_) {
        if (error) *error = "cannot open store file " + opt_.storePath + ": " + std::strerror(errno);
        return false;
      }
    }
    if (!opt_.eventsPath.empty() && !eventsFile_) {
      eventsFile_ = std::fopen(opt_.eventsPath.c_str(), "ab");
      if (!eventsFile_) {
        if (error) *error = "cannot open events file " + opt_.eventsPath + ": " + std::strerror(errno);
        return false;
      }
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      if (error) *error = std::string("eventfd: ") + std::strerror(errno);
      return false;
    }
    std::uint16_t p = 0;
    listen_ = Listen(opt_.host, opt_.port, &p, error);
    if (listen_ < 0) return false;
    // Kept after the listener closes, so that openListeners can bind the same port again even when
    // the configured port was 0.
    port_.store(p);
    if (opt_.ctsProbe) {
      std::uint16_t c = 0;
      cts_ = Listen(opt_.host, 0, &c, error);
      if (cts_ < 0) return false;
      ctsPort_.store(c);
    }
    {
      MutexLock lk(mu_);
      // Set before the thread exists, so a command posted right after start is queued and not
      // dropped.
      running_ = true;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() {
    // Without a thread there may still be files or sockets from a start that failed halfway.
    if (!thread_.joinable()) {
      closeAll();
      return;
    }
    post(Command{Command::kStop, Mode::kAccept, false, {}, 0});
    // The sockets may be closed only after the join, when the loop can no longer use them.
    thread_.join();
    closeAll();
  }

  std::uint16_t port() const { return port_.load(); }
  std::uint16_t ctsPort() const { return ctsPort_.load(); }

  void setMode(Mode m) { post(Command{Command::kMode, m, false, {}, 0}); }
  void setConfirm(bool on) { post(Command{Command::kConfirm, Mode::kAccept, on, {}, 0}); }
  void sendToAll(std::string_view bytes) {
    post(Command{Command::kSend, Mode::kAccept, false, std::string(bytes), 0});
  }

  Stats stats() const {
    MutexLock lk(mu_);
    return stats_;
  }
  std::vector<std::string> frames() const {
    MutexLock lk(mu_);
    return frames_;
  }
  std::vector<std::string> events() const {
    MutexLock lk(mu_);
    return events_;
  }
  bool waitForEvents(std::size_t count, Duration limit) const {
    MutexLock lk(mu_);
    // The condition is tested with mu_ held, and keep notifies after each payload. The deadline is
    // fixed once, so wake-ups do not lengthen the wait.
    return lk.waitUntil(cv_, clock().now() + limit,
                        [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return events_.size() >= count; });
  }
  bool waitForFrames(std::size_t count, Duration limit) const {
    MutexLock lk(mu_);
    return lk.waitUntil(cv_, clock().now() + limit,
                        [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return frames_.size() >= count; });
  }

 private:
  // The kind decides which field counts: mode for kMode, on for kConfirm, bytes for kSend. The
  // sequence number is filled in by post.
  struct Command {
    enum Kind { kMode, kConfirm, kSend, kStop } kind;
    Mode mode;
    bool on;
    std::string bytes;
    std::uint64_t seq;
  };
  struct Conn {
    int fd;
    // Received bytes, already decrypted under TLS, that do not yet make a whole frame; after
    // parsing, it begins at a frame header.
    std::string buf;
    // Set once "CONNECTED" was sent, so that switching confirmation on again does not repeat it.
    bool confirmed;
    SSL* ssl = nullptr;       // with TLS
    bool handshaken = false;  // the TLS session is up
    std::string peer;         // "address:port", for log lines
    // Since when a frame (or the handshake) is begun and not whole.
    std::optional<MonoTime> since;
  };

  void logLine(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, fmt);
    char text[1024];
    // A line longer than 1023 characters is cut.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (opt_.log) {
      opt_.log(text);
    } else {
      std::fprintf(stderr, "%s qn-eventd: %s\n", qn::nodeLogTimeStamp().c_str(), text);
    }
  }

  // A sender's connection closed by the server, with the reason logged.
  void dropConn(std::size_t i, bool reset, const std::string& why) {
    // Logged first, because closeConn erases the entry that holds the peer's name.
    logLine("closed the connection from %s: %s", conns_[i].peer.c_str(), why.c_str());
    {
      MutexLock lk(mu_);
      // Lowered before the socket closes, so whoever notices the close already reads the new
      // count. closeConn does not adjust it.
      stats_.open = conns_.size() - 1;
    }
    closeConn(i, reset);
  }

  static std::string peerOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // The numeric flags used below keep the loop thread from waiting for a name lookup.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "an unknown address";
    char host[NI_MAXHOST] = "?";
    char serv[NI_MAXSERV] = "?";
    ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + serv;
  }

  // Closes every connection whose frame is overdue; the time to the next
  // such deadline (none: nothing is begun, or the server does not read).
  std::optional<Duration> expire() {
    if (mode_ == Mode::kStall) return std::nullopt;
    // The clock is read only while something is begun: a server between
    // frames leaves it alone (a test may switch clocks while senders idle).
    if (std::none_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.since.has_value(); })) {
      return std::nullopt;
    }
    const MonoTime now = clock().now();
    std::optional<Duration> next;
    // The index moves on only when the connection stays; dropping one shifts its successor into
    // the same place.
    for (std::size_t i = 0; i < conns_.size();) {
      Conn& c = conns_[i];
      if (!c.since) {
        ++i;
        continue;
      }
      // For a frame begun at 2 s with a 10 s deadline, 3 s are left at 9 s; at 12 s nothing is
      // left and the connection is closed.
      const Duration left = *c.since + opt_.frameDeadline - now;
      if (left > Duration::zero()) {
        if (!next || left < *next) next = left;
        ++i;
        continue;
      }
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.frameDeadline).count();
      // Composed before the drop, since c refers to the entry that is then erased.
      const std::string what = c.ssl && !c.handshaken
                                   ? "no TLS handshake within " + std::to_string(ms) + " ms"
                                   : "no whole frame within " + std::to_string(ms) + " ms (" +
                                         std::to_string(c.buf.size()) + " bytes of it received)";
      {
        MutexLock lk(mu_);
        ++stats_.overdue;
      }
      dropConn(i, true, what);
    }
    return next;
  }

  bool makeTls(std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Frees the context and leaves tls_ null, so a later start tries again from the beginning.
    auto fail = [&](const std::string& what) {
      if (error) *error = what + ": " + ERR_error_string(ERR_get_error(), nullptr);
      SSL_CTX_free(ctx);
      return false;
    };
    if (!ctx) return fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Other values leave the library's highest version in force.
    if (opt_.tlsMaxVersion == "1.2") SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // This list governs suites up to TLS 1.2. TLS 1.3 suites are configured separately, so
    // narrowing the offer fully also takes a highest version of 1.2.
    if (!opt_.tlsCiphers.empty() && SSL_CTX_set_cipher_list(ctx, opt_.tlsCiphers.c_str()) != 1)
      return fail("bad TLS cipher list " + opt_.tlsCiphers);
    if (SSL_CTX_use_certificate_chain_file(ctx, opt_.tlsCertFile.c_str()) != 1)
      return fail("cannot read the certificate " + opt_.tlsCertFile);
    if (SSL_CTX_use_PrivateKey_file(ctx, opt_.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("cannot read the key " + opt_.tlsKeyFile);
    if (SSL_CTX_check_private_key(ctx) != 1) return fail("the key does not match the certificate");
    tls_ = ctx;
    return true;
  }

  // Sends a reply on a connection, inside its session when there is one.
  void reply(Conn& c, std::string_view bytes) {
    if (c.ssl) {
      // Before the handshake is complete the reply is dropped; plain bytes would break the TLS
      // stream.
      if (c.handshaken) WriteAllTls(c.ssl, c.fd, bytes);
      return;
    }
    WriteAll(c.fd, bytes);
  }

  // Hands a command to the loop and waits until it ran. Before start or
  // after stop there is no loop: the command is dropped.
  void post(Command c) {
    // Must not be reached from the loop thread, for instance out of the log callback: it would
    // wait for a command that only that same thread can run.
    std::uint64_t seq;
    {
      MutexLock lk(mu_);
      if (!running_) return;
      // Numbered and queued under one lock, so the queue is in sequence order; the test of done_
      // against seq relies on that.
      c.seq = seq = ++posted_;
      commands_.push_back(std::move(c));
    }
    std::uint64_t one = 1;
    // Wakes the poll. Several writes may merge into one wake-up, which does no harm because
    // runCommands takes the whole queue.
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    MutexLock lk(mu_);
    // The test of running_ releases callers whose command was queued too late to be run before the
    // stop.
    lk.wait(cv_, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return done_ >= seq || !running_; });
  }

  // Runs only while there is no loop thread. Each handle is reset after closing, so a second call
  // finds nothing to do.
  void closeAll() {
    closeListeners();
    for (auto& c : conns_) {
      if (c.ssl) SSL_free(c.ssl);
      ::close(c.fd);
    }
    conns_.clear();
    if (tls_) SSL_CTX_free(tls_);
    tls_ = nullptr;
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    if (store_) std::fclose(store_);
    store_ = nullptr;
    if (eventsFile_) std::fclose(eventsFile_);
    eventsFile_ = nullptr;
  }

  void closeListeners() {
    if (listen_ >= 0) ::close(listen_);
    if (cts_ >= 0) ::close(cts_);
    listen_ = cts_ = -1;
  }

  // Uses the ports recorded at start, not the configured ones, and leaves a listener that is still
  // open alone.
  void openListeners() {
    std::uint16_t p = 0;
    if (listen_ < 0) listen_ = Listen(opt_.host, port_.load(), &p, nullptr);
    if (opt_.ctsProbe && cts_ < 0) cts_ = Listen(opt_.host, ctsPort_.load(), &p, nullptr);
  }

  void closeConn(std::size_t i, bool reset) {
    if (reset) {
      // Lingering for zero seconds makes close send a reset and discard unsent data, where a
      // normal close ends the stream with FIN.
      linger lg{1, 0};
      ::setsockopt(conns_[i].fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    if (conns_[i].ssl) SSL_free(conns_[i].ssl);
    ::close(conns_[i].fd);
    // Later entries move down by one, so callers must not go on using the old index or references
    // into the vector.
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void confirmOpen() {
    for (auto& c : conns_) {
      // Sessions still in their handshake are passed over; handshake() confirms them when it
      // completes.
      if (c.confirmed || (c.ssl && !c.handshaken)) continue;
      reply(c, kReplyConnected);
      c.confirmed = true;
    }
  }

  void applyMode(Mode m) {
    mode_ = m;
    switch (m) {
      case Mode::kAccept:
        openListeners();
        if (confirm_) confirmOpen();
        break;
      case Mode::kStall:
        // Nothing to do here: the loop itself stops watching senders and checking deadlines while
        // mode_ is kStall.
        break;
      case Mode::kRefuse:
        // In the loop below, drain(0) is false when it has closed the connection itself and true
        // when it is still open, so each round removes exactly one entry.
        closeListeners();
        // What arrived before the refusal was received: keep it, then
        // close each connection in order.
        while (!conns_.empty())
          if (drain(0)) closeConn(0, false);
        break;
      case Mode::kShutdown:
        // The connections stay in conns_ and the loop keeps reading them.
        for (auto& c : conns_) reply(c, kReplyShutdown);
        closeListeners();
        break;
      case Mode::kVanish:
        closeListeners();
        while (!conns_.empty()) closeConn(0, true);
        break;
    }
  }

  // Runs queued commands; false once asked to stop.
  bool runCommands() {
    std::deque<Command> todo;
    {
      MutexLock lk(mu_);
      // Takes the queue under the lock but runs it without, because the commands lock mu_
      // themselves, for example when a drained payload is kept.
      todo.swap(commands_);
    }
    bool go_on = true;
    for (auto& c : todo) {
      switch (c.kind) {
        case Command::kMode:
          applyMode(c.mode);
          break;
        case Command::kConfirm:
          confirm_ = c.on;
          // Switched on in another mode, confirmation takes effect when applyMode returns to
          // accepting.
          if (confirm_ && mode_ == Mode::kAccept) confirmOpen();
          break;
        case Command::kSend:
          for (auto& conn : conns_) reply(conn, c.bytes);
          break;
        case Command::kStop:
          // Commands taken in the same batch after the stop are still run.
          go_on = false;
          break;
      }
      // The results are published together with done_, so a caller returning from setMode reads
      // the new mode and connection count.
      MutexLock lk(mu_);
      stats_.mode = mode_;
      stats_.open = conns_.size();
      done_ = c.seq;
      if (!go_on) running_ = false;
      cv_.notify_all();
    }
    return go_on;
  }

  void acceptSenders() {
    for (;;) {
      // Accepts until nothing is waiting, which the non-blocking listener makes possible.
      const AcceptGuard::Result r = acceptGuard_.accept(listen_, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (r.episodeStarted) {
        logLine("cannot accept connections (%s): each new one is closed at once until descriptors are free",
                std::strerror(r.error));
      }
      if (r.episodeEnded) {
        logLine("accepting connections again; %lu were closed meanwhile", r.shed);
        MutexLock lk(mu_);
        // Connections shed during the shortage enter the statistics only here, when it is over.
        stats_.refused += r.shed;
      }
      if (r.again) return;
      if (r.fd < 0) continue;
      const int fd = r.fd;
      Conn c{fd, {}, false, nullptr, false, peerOf(fd), std::nullopt};
      // Checked before a TLS session is made. With a limit of 256, a sender that arrives while 256
      // are open is counted as refused but not as a connection.
      if (conns_.size() >= opt_.maxConnections) {
        logLine("refused the connection from %s: %zu connections are open, at most %zu", c.peer.c_str(),
                conns_.size(), opt_.maxConnections);
        {
          MutexLock lk(mu_);
          ++stats_.refused;
        }
        ::close(fd);
        continue;
      }
      if (tls_) {
        c.ssl = SSL_new(tls_);
        if (!c.ssl) {
          ::close(fd);
          continue;
        }
        BIO* bio = SocketBioMethod() ? BIO_new(SocketBioMethod()) : nullptr;
        if (!bio) {
          SSL_free(c.ssl);
          ::close(fd);
          continue;
        }
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        // The session takes over the BIO, used for both directions, and SSL_free releases it; the
        // descriptor still has to be closed separately.
        SSL_set_bio(c.ssl, bio, bio);
        SSL_set_accept_state(c.ssl);
        c.since = clock().now();  // the handshake has its deadline too
      }
      {
        // Counted before the sender can see anything of this connection.
        MutexLock lk(mu_);
        ++stats_.connections;
        // One more than the vector holds, as this connection is added below.
        stats_.open = conns_.size() + 1;
      }
      // A TLS connection gets its confirmation from handshake(), once the session can carry it.
      if (confirm_ && mode_ == Mode::kAccept && !c.ssl) {
        WriteAll(fd, kReplyConnected);
        c.confirmed = true;
      }
      conns_.push_back(std::move(c));
    }
  }

  void acceptProbes() {
    for (;;) {
      int fd = ::accept4(cts_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        // Counted before the prober sees the close.
        MutexLock lk(mu_);
        ++stats_.ctsProbes;
      }
      ::close(fd);
    }
  }

  // Files are written before the shared record changes, so a caller woken by waitForFrames or
  // waitForEvents finds the payload already handed to them.
  void keep(std::string payload) {
    if (store_) {
      std::fwrite(payload.data(), 1, payload.size(), store_);
      std::fflush(store_);
    }
    // Must precede the move of the payload into frames_.
    std::vector<std::string> events = SplitEvents(payload);
    if (eventsFile_) {
      for (const auto& e : events) {
        std::string line = EventLine(e) + "\n";
        std::fwrite(line.data(), 1, line.size(), eventsFile_);
      }
      std::fflush(eventsFile_);
    }
    MutexLock lk(mu_);
    // Frames and events change under one lock, so their counts agree. One payload may carry
    // several events: two texts, each ended by 0x01, add one frame and two events.
    frames_.push_back(std::move(payload));
    stats_.frames = frames_.size();
    for (auto& e : events) events_.push_back(std::move(e));
    stats_.events = events_.size();
    cv_.notify_all();
  }

  // Takes every whole frame off the connection's buffer; false when the
  // stream is corrupt.
  bool parse(Conn& c, std::string* why) {
    std::vector<std::string> payloads;
    const bool ok = TakeFrames(&c.buf, opt_.maxPayload, &payloads, why);
    // Also done when a bad frame follows: what came whole before it was received and is kept.
    for (auto& p : payloads) keep(std::move(p));
    return ok;
  }

  // Reads what the connection holds; closes it at its end or on a bad
  // frame. True when the connection is still open.
  // Moves a connection's TLS handshake on. True while the connection
  // stays (done or waiting for its partner); false once it was closed.
  bool handshake(std::size_t i) {
    Conn& c = conns_[i];
    int rc = SSL_do_handshake(c.ssl);
    if (rc == 1) {
      c.handshaken = true;
      // Ends the handshake's deadline; the next one begins when part of a frame is left in the
      // buffer.
      c.since.reset();
      {
        MutexLock lk(mu_);
        ++stats_.tlsHandshakes;
      }
      if (confirm_ && mode_ == Mode::kAccept) {
        reply(c, kReplyConnected);
        c.confirmed = true;
      }
      return true;
    }
    int e = SSL_get_error(c.ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    const unsigned long code = ERR_peek_error();
    const std::string detail =
        code != 0 ? ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code) : "?"
                  : "the peer ended it";
    // The error queue belongs to the thread, not to the session. Entries left in it could spoil
    // SSL_get_error for the next connection, so it is emptied once the reason has been copied.
    ERR_clear_error();
    {
      MutexLock lk(mu_);
      ++stats_.tlsFailures;
    }
    dropConn(i, false, "the TLS handshake failed (" + detail + ")");
    return false;
  }

  // One read: bytes (> 0), 0 at the end of the stream, -1 for "nothing
  // now" and -2 for a failure.
  ssize_t readSome(Conn& c, char* chunk, std::size_t size) {
    if (!c.ssl) {
      ssize_t n = ::recv(c.fd, chunk, size, 0);
      if (n >= 0) return n;
      // An interrupted read counts as "nothing now", because poll will report the waiting bytes
      // again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      return -2;
    }
    int n = SSL_read(c.ssl, chunk, static_cast<int>(size));
    if (n > 0) return n;
    int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
    ERR_clear_error();
    // Only the peer's TLS closing alert is an orderly end. A stream that stops without it is a
    // failure.
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
  }

  // Reads until nothing is left and returns false only after closing the connection. Under TLS
  // this is necessary: the session may hold decrypted bytes that poll on the socket cannot see.
  bool drain(std::size_t i) {
    if (conns_[i].ssl && !conns_[i].handshaken) {
      if (!handshake(i)) return false;
      // When the handshake has just completed, reading goes on at once, since the first frame may
      // have arrived along with its last bytes.
      if (!conns_[i].handshaken) return true;
    }
    char chunk[kReadChunk];
    for (;;) {
      Conn& c = conns_[i];
      ssize_t n = readSome(c, chunk, sizeof chunk);
      if (n > 0) {
        c.buf.append(chunk, static_cast<std::size_t>(n));
        std::string why;
        if (!parse(c, &why)) {
          {
            MutexLock lk(mu_);
            ++stats_.corrupt;
          }
          dropConn(i, true, why);
          return false;
        }
        if (c.buf.empty()) {
          c.since.reset();
        } else if (!c.since) {
          c.since = clock().now();
        }
        continue;
      }
      // The connection stays, and poll tells when there is more.
      if (n == -1) return true;
      // Between frames an end is a sender's goodbye; inside one it is a drop.
      if (n == -2) {
        dropConn(i, false,
                 "it cannot be read (" + std::string(c.ssl ? "TLS error" : std::strerror(errno)) + ")");
      } else if (!c.buf.empty()) {
        dropConn(i, false,
                 "it ended inside a frame (" + std::to_string(c.buf.size()) + " bytes of it received)");
      } else {
        {
          // An orderly end is not logged, but the count is lowered before the close here as well.
          MutexLock lk(mu_);
          stats_.open = conns_.size() - 1;
        }
        closeConn(i, false);
      }
      return false;
    }
  }

  // Each turn builds the poll set, closes overdue connections, waits, then serves what is ready.
  // Slot 0 is the wake-up descriptor, listeners follow if present, and senders start at
  // first_conn.
  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      std::size_t first_conn = 1;
      int listen_at = -1, cts_at = -1;
      // While the guard pauses accepting, the listener is not watched; a connection waiting on it
      // would otherwise end every poll at once.
      if (listen_ >= 0 && !acceptGuard_.pausedUntil()) {
        listen_at = static_cast<int>(fds.size());
        fds.push_back({listen_, POLLIN, 0});
      }
      if (cts_ >= 0) {
        cts_at = static_cast<int>(fds.size());
        fds.push_back({cts_, POLLIN, 0});
      }
      first_conn = fds.size();
      // A stalled server reads nothing, so it does not watch its senders.
      std::size_t watched = mode_ == Mode::kStall ? 0 : conns_.size();
      for (std::size_t i = 0; i < watched; ++i) fds.push_back({conns_[i].fd, POLLIN, 0});
      // Deadlines are on qn::clock(): waits are cut into short slices so a
      // virtual clock's deadline is seen soon after a test moves it.
      std::optional<Duration> wait = expire();
      if (const auto paused = acceptGuard_.pausedUntil()) {
        // The end of the pause also limits the wait, so that the listener is watched again in
        // time.
        const Duration left = *paused - clock().now();
        if (!wait || left < *wait) wait = left;
      }
      // With nothing due, poll sleeps until a descriptor has something.
      int timeout = -1;
      if (wait) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count();
        // With 3 s left poll waits 100 ms. Less than a millisecond, or a time already past,
        // becomes 1 ms, since 0 would make the loop spin.
        timeout = static_cast<int>(std::clamp<long long>(ms, 1, 100));
      }
      // The connections may have changed in expire(): watch those left.
      watched = std::min(watched, conns_.size());
      // Listed anew so that slot first_conn + i again belongs to conns_[i] after expire() erased
      // entries.
      fds.resize(first_conn);
      for (std::size_t i = 0; i < watched; ++i) fds.push_back({conns_[i].fd, POLLIN, 0});
      int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0 && errno != EINTR) break;
      // A timeout or a signal simply starts the next turn, where the deadlines are checked.
      if (rc <= 0) continue;
      // Senders first, in the order they connected, then new connections,
      // then commands: what happened before a command is handled before it.
      std::vector<int> ready;
      // Descriptors are collected, not indexes, because drain may erase entries and shift the
      // rest. New connections are accepted only afterwards, so a number freed here cannot yet
      // belong to another sender.
      for (std::size_t i = 0; i < watched; ++i)
        if (fds[first_conn + i].revents) ready.push_back(conns_[i].fd);
      for (int fd : ready) {
        for (std::size_t i = 0; i < conns_.size(); ++i) {
          if (conns_[i].fd == fd) {
            drain(i);
            break;
          }
        }
      }
      if (listen_at >= 0 && fds[static_cast<std::size_t>(listen_at)].revents) acceptSenders();
      if (cts_at >= 0 && fds[static_cast<std::size_t>(cts_at)].revents) acceptProbes();
      if (fds[0].revents) {
        std::uint64_t v;
        // Reading sets the eventfd's counter back to zero; otherwise poll would report it again at
        // once.
        ssize_t ignored = ::read(wake_, &v, sizeof v);
        (void)ignored;
        // The sockets stay open on return; stop() closes them after the join.
        if (!runCommands()) return;
      }
    }
  }

  const Options opt_;
  SSL_CTX* tls_ = nullptr;  // set at start, freed with the sockets
  // Owned by the loop thread (and by start/stop while it does not run).
  int listen_ = -1;
  int cts_ = -1;
  int wake_ = -1;
  std::FILE* store_ = nullptr;
  std::FILE* eventsFile_ = nullptr;
  std::vector<Conn> conns_;
  AcceptGuard acceptGuard_;
  Mode mode_;
  bool confirm_;
  std::thread thread_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::uint16_t> ctsPort_{0};

  mutable Mutex mu_;
  // Shared by callers waiting for a command and by those waiting for frames or events, hence
  // notify_all everywhere.
  mutable std::condition_variable cv_;
  bool running_ QN_GUARDED_BY(mu_) = false;
  std::deque<Command> commands_ QN_GUARDED_BY(mu_);
  std::uint64_t posted_ QN_GUARDED_BY(mu_) = 0;
  // Sequence number of the last command that ran; as they run in order, earlier ones are done too.
  std::uint64_t done_ QN_GUARDED_BY(mu_) = 0;
  std::vector<std::string> frames_ QN_GUARDED_BY(mu_);
  std::vector<std::string> events_ QN_GUARDED_BY(mu_);
  Stats stats_ QN_GUARDED_BY(mu_);
};

EventServer::EventServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, because unique_ptr needs the whole type to delete it.
EventServer::~EventServer() = default;
bool EventServer::start(std::string* error) { return impl_->start(error); }
void EventServer::stop() { impl_->stop(); }
std::uint16_t EventServer::port() const { return impl_->port(); }
std::uint16_t EventServer::ctsPort() const { return impl_->ctsPort(); }
void EventServer::setMode(Mode mode) { impl_->setMode(mode); }
void EventServer::setConfirm(bool on) { impl_->setConfirm(on); }
void EventServer::sendToAll(std::string_view bytes) { impl_->sendToAll(bytes); }
Stats EventServer::stats() const { return impl_->stats(); }
std::vector<std::string> EventServer::frames() const { return impl_->frames(); }
std::vector<std::string> EventServer::events() const { return impl_->events(); }
bool EventServer::waitForEvents(std::size_t count, Duration limit) const {
  return impl_->waitForEvents(count, limit);
}
bool EventServer::waitForFrames(std::size_t count, Duration limit) const {
  return impl_->waitForFrames(count, limit);
}

// For 0x03 "ab" 0x01 0x03 "c" the result is "ab" and "c". A delimiter at the very end adds no
// empty event, but two in a row give an empty one.
std::vector<std::string> EventServer::SplitEvents(std::string_view stream) {
  std::vector<std::string> events;
  while (!stream.empty()) {
    std::size_t end = stream.find(kEventDelimiter);
    std::string_view one = stream.substr(0, end);
    if (!one.empty() && one.front() == kUtf8Marker) one.remove_prefix(1);
    events.emplace_back(one);
    if (end == std::string_view::npos) break;
    stream.remove_prefix(end + 1);
  }
  return events;
}

std::vector<std::string> EventServer::ReadStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file has no frame boundaries, so an event whose text was spread over two payloads comes
  // out whole here.
  return SplitEvents(all);
}

std::string EventServer::EventLine(std::string_view event) {
  // Only one newline goes: a text ending in two keeps the first, written as \n.
  if (!event.empty() && event.back() == '\n') event.remove_suffix(1);
  std::string line;
  line.reserve(event.size());
  // Unsigned, so that UTF-8 bytes do not turn negative and pass for control characters.
  for (unsigned char c : event) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          line += "\\x";
          // The high half comes first: 0x1b gives '1' and then 'b'.
          line += kHex[c >> 4];
          line += kHex[c & 0xf];
        } else {
          line += static_cast<char>(c);
        }
    }
  }
  return line;
}

}  // namespace qn::eventd
