// The event-server stand-in: one loop thread over poll(2) owns every socket;
// callers hand it commands through a queue and an eventfd.
#include "qn/eventd/event_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "qn/mutex.h"
#include "qn/thread_annotations.h"

namespace qn::eventd {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kBacklog = 128;

std::uint32_t Be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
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
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (error) *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0) break;
    last = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    if (error) *error = "cannot listen on " + host + " port " + service + ": " + last;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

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

class EventServer::Impl {
 public:
  explicit Impl(Options o) : opt_(std::move(o)), mode_(Mode::kAccept), confirm_(opt_.confirm) {}
  ~Impl() { stop(); }

  bool start(std::string* error) {
    if (thread_.joinable()) return true;
    if (!opt_.storePath.empty()) {
      store_ = std::fopen(opt_.storePath.c_str(), "ab");
      if (!store_) {
        if (error) *error = "cannot open store file " + opt_.storePath + ": " + std::strerror(errno);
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
    port_.store(p);
    if (opt_.ctsProbe) {
      std::uint16_t c = 0;
      cts_ = Listen(opt_.host, 0, &c, error);
      if (cts_ < 0) return false;
      ctsPort_.store(c);
    }
    {
      MutexLock lk(mu_);
      running_ = true;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() {
    if (!thread_.joinable()) {
      closeAll();
      return;
    }
    post(Command{Command::kStop, Mode::kAccept, false, {}, 0});
    thread_.join();
    closeAll();
  }

  std::uint16_t port() const { return port_.load(); }
  std::uint16_t ctsPort() const { return ctsPort_.load(); }

  void setMode(Mode m) { post(Command{Command::kMode, m, false, {}, 0}); }
  void setConfirm(bool on) { post(Command{Command::kConfirm, Mode::kAccept, on, {}, 0}); }
  void sendToAll(std::string_view bytes) { post(Command{Command::kSend, Mode::kAccept, false, std::string(bytes), 0}); }

  Stats stats() const {
    MutexLock lk(mu_);
    return stats_;
  }
  std::vector<std::string> frames() const {
    MutexLock lk(mu_);
    return frames_;
  }
  bool waitForFrames(std::size_t count, Duration limit) const {
    MutexLock lk(mu_);
    return lk.waitUntil(cv_, clock().now() + limit, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return frames_.size() >= count; });
  }

 private:
  struct Command {
    enum Kind { kMode, kConfirm, kSend, kStop } kind;
    Mode mode;
    bool on;
    std::string bytes;
    std::uint64_t seq;
  };
  struct Conn {
    int fd;
    std::string buf;
    bool confirmed;
  };

  // Hands a command to the loop and waits until it ran. Before start or
  // after stop there is no loop: the command is dropped.
  void post(Command c) {
    std::uint64_t seq;
    {
      MutexLock lk(mu_);
      if (!running_) return;
      c.seq = seq = ++posted_;
      commands_.push_back(std::move(c));
    }
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    MutexLock lk(mu_);
    lk.wait(cv_, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return done_ >= seq || !running_; });
  }

  void closeAll() {
    closeListeners();
    for (auto& c : conns_) ::close(c.fd);
    conns_.clear();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    if (store_) std::fclose(store_);
    store_ = nullptr;
  }

  void closeListeners() {
    if (listen_ >= 0) ::close(listen_);
    if (cts_ >= 0) ::close(cts_);
    listen_ = cts_ = -1;
  }

  void openListeners() {
    std::uint16_t p = 0;
    if (listen_ < 0) listen_ = Listen(opt_.host, port_.load(), &p, nullptr);
    if (opt_.ctsProbe && cts_ < 0) cts_ = Listen(opt_.host, ctsPort_.load(), &p, nullptr);
  }

  void closeConn(std::size_t i, bool reset) {
    if (reset) {
      linger lg{1, 0};
      ::setsockopt(conns_[i].fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(conns_[i].fd);
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void confirmOpen() {
    for (auto& c : conns_) {
      if (c.confirmed) continue;
      WriteAll(c.fd, kReplyConnected);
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
        break;
      case Mode::kRefuse:
        closeListeners();
        // What arrived before the refusal was received: keep it, then
        // close each connection in order.
        while (!conns_.empty())
          if (drain(0)) closeConn(0, false);
        break;
      case Mode::kShutdown:
        for (auto& c : conns_) WriteAll(c.fd, kReplyShutdown);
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
          if (confirm_ && mode_ == Mode::kAccept) confirmOpen();
          break;
        case Command::kSend:
          for (auto& conn : conns_) WriteAll(conn.fd, c.bytes);
          break;
        case Command::kStop:
          go_on = false;
          break;
      }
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
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      Conn c{fd, {}, false};
      {
        // Counted before the sender can see anything of this connection.
        MutexLock lk(mu_);
        ++stats_.connections;
        stats_.open = conns_.size() + 1;
      }
      if (confirm_ && mode_ == Mode::kAccept) {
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

  void keep(std::string payload) {
    if (store_) {
      std::fwrite(payload.data(), 1, payload.size(), store_);
      std::fflush(store_);
    }
    MutexLock lk(mu_);
    frames_.push_back(std::move(payload));
    stats_.frames = frames_.size();
    cv_.notify_all();
  }

  // Takes every whole frame off the connection's buffer; false when the
  // stream is corrupt.
  bool parse(Conn& c) {
    while (c.buf.size() >= kFrameHeaderSize) {
      std::string_view tag(c.buf.data(), kTagData.size());
      bool data = tag == kTagData;
      if (!data && tag != kTagControl) return false;
      std::uint32_t len = Be32(c.buf.data() + 28);
      if (len > opt_.maxPayload) return false;
      if (c.buf.size() < kFrameHeaderSize + len) break;
      if (data) keep(c.buf.substr(kFrameHeaderSize, len));
      c.buf.erase(0, kFrameHeaderSize + len);
    }
    return true;
  }

  // Reads what the connection holds; closes it at its end or on a bad
  // frame. True when the connection is still open.
  bool drain(std::size_t i) {
    char chunk[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(conns_[i].fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        conns_[i].buf.append(chunk, static_cast<std::size_t>(n));
        if (!parse(conns_[i])) {
          {
            MutexLock lk(mu_);
            ++stats_.corrupt;
            stats_.open = conns_.size() - 1;
          }
          closeConn(i, true);
          return false;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      {
        MutexLock lk(mu_);
        stats_.open = conns_.size() - 1;
      }
      closeConn(i, false);
      return false;
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      std::size_t first_conn = 1;
      int listen_at = -1, cts_at = -1;
      if (listen_ >= 0) {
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
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) continue;
      // Senders first, in the order they connected, then new connections,
      // then commands: what happened before a command is handled before it.
      std::vector<int> ready;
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
        ssize_t ignored = ::read(wake_, &v, sizeof v);
        (void)ignored;
        if (!runCommands()) return;
      }
    }
  }

  const Options opt_;
  // Owned by the loop thread (and by start/stop while it does not run).
  int listen_ = -1;
  int cts_ = -1;
  int wake_ = -1;
  std::FILE* store_ = nullptr;
  std::vector<Conn> conns_;
  Mode mode_;
  bool confirm_;
  std::thread thread_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::uint16_t> ctsPort_{0};

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool running_ QN_GUARDED_BY(mu_) = false;
  std::deque<Command> commands_ QN_GUARDED_BY(mu_);
  std::uint64_t posted_ QN_GUARDED_BY(mu_) = 0;
  std::uint64_t done_ QN_GUARDED_BY(mu_) = 0;
  std::vector<std::string> frames_ QN_GUARDED_BY(mu_);
  Stats stats_ QN_GUARDED_BY(mu_);
};

EventServer::EventServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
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
bool EventServer::waitForFrames(std::size_t count, Duration limit) const {
  return impl_->waitForFrames(count, limit);
}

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
  return SplitEvents(all);
}

}  // namespace qn::eventd
