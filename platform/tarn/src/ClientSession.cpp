/*
 * Runs one client connection to moxad. The constructor connects and exchanges hellos, then a
 * reader thread takes each later frame. Calling threads send requests under tags recorded in
 * pending_; the reader matches answers by tag and either wakes the waiting caller or queues work
 * that dispatchAndStay() runs. mu_ guards the tables, the queue and the state flags, writeMu_
 * keeps frames whole, and callbackMu_ runs queued callbacks and responses one at a time; it is
 * taken before mu_, not while mu_ is held. A close and a broken connection both end in lost().
 */
#include "tarn/ClientSession.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <qn/root_path.h>

namespace tarn {

using namespace wire;

namespace {

// The session whose callback runs on this thread (null: none).
thread_local const ClientSession* tlsDispatching = nullptr;

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes and must hold the terminating zero too: a path of 107
  // characters fits, one of 108 is refused before the copy can overrun the array.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, and the constructor reports the reason of the failed connect,
    // so it is kept across the call.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads one whole frame with a blocking socket (the hello exchange).
bool readOneFrame(int fd, std::uint16_t* type, std::vector<std::uint8_t>* body, std::string* why) {
  // next() is asked before each recv, so a frame split over several reads is put together here. It
  // returns false both for an incomplete frame and for a bad one; a non-empty `why` tells them
  // apart, so the caller must pass it empty.
  FrameReader fr;
  std::uint8_t buf[4096];
  for (;;) {
    if (fr.next(type, body, why)) return true;
    if (!why->empty()) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "moxad closed the connection";
      return false;
    }
    fr.feed(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ClientSession::ClientSession(const std::string& path, Role role, const std::string& name) {
  const std::string where = path.empty() ? qn::rootPath(kTarnSocketPath) : path;
  fd_ = connectUnix(where);
  if (fd_ < 0) {
    throw QUIVNoSessionV1("cannot connect to moxad at " + where + ": " + std::strerror(errno));
  }
  open(role, name);
}

ClientSession::ClientSession(int fd, Role role, const std::string& name) : fd_(fd) {
  if (fd_ < 0) throw QUIVNoSessionV1("no connection to moxad");
  open(role, name);
}

// Completes both constructors. No destructor runs for a constructor that throws, hence the close
// before each throw below. The reader thread starts last: it needs wakeRead_, and it would compete
// with the hello exchange for the bytes on fd_.
void ClientSession::open(Role role, const std::string& name) {
  // TN_TRACE=<level>: a value that is not a whole number traces nothing.
  if (const char* t = std::getenv("TN_TRACE")) {
    char* end = nullptr;
    errno = 0;
    const long level = std::strtol(t, &end, 10);
    // The whole text must be a number in range: "2" sets level 2, while an empty text (end == t),
    // "2x" (*end is 'x'), 0, a negative number or one above INT_MAX leaves the level as it was.
    if (errno == 0 && end != t && *end == '\0' && level > 0 && level <= INT_MAX)
      traceLevel_ = static_cast<int>(level);
  }
  Writer w;
  encode(w, Hello{role, name});
  if (!writeAll(fd_, frame(kHello, w.out))) {
    ::close(fd_);
    throw QUIVNoSessionV1("moxad closed the connection");
  }
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  std::string why;
  if (!readOneFrame(fd_, &type, &body, &why) || type != kHelloAck || !decodeBody(body, &ack_, &why) ||
      ack_.errnum != 0) {
    ::close(fd_);
    throw QUIVNoSessionV1("moxad refused the session" + (why.empty() ? "" : ": " + why));
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    ::close(fd_);
    throw QUIVOperErrorV1("pipe2", static_cast<std::uint32_t>(errno));
  }
  wakeRead_ = pipefd[0];
  wakeWrite_ = pipefd[1];
  reader_ = std::thread([this] { readerLoop(); });
}

// close() does not join when it is called on the reader thread, so the join is repeated here. The
// descriptors are closed after it, or the reader could poll numbers already given to other files.
// The object must not be destroyed on the reader thread, which cannot join itself.
ClientSession::~ClientSession() {
  close();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void ClientSession::trace(const char* fmt, ...) const {
  if (traceLevel_ <= 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "tarn client: ");
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

void ClientSession::close() {
  {
    qn::MutexLock l(mu_);
    if (closed_) return;
    // Set before the shutdown below, so that the reader it wakes finds closed_ in lost() and ends
    // the session as a close, not as a loss.
    closed_ = true;
  }
  const char c = 0;
  (void)!::write(wakeWrite_, &c, 1);
  // moxad sees the end at once (the descriptor itself goes with the object).
  ::shutdown(fd_, SHUT_RDWR);
  // The reader ends the requests in flight; wait for it so that no answer
  // arrives after close returns.
  if (reader_.joinable() && std::this_thread::get_id() != reader_.get_id()) reader_.join();
  qn::MutexLock l(mu_);
  cv_.notify_all();
}

bool ClientSession::isOpen() const {
  qn::MutexLock l(mu_);
  return !closed_ && !lost_;
}

bool ClientSession::isLost() const {
  qn::MutexLock l(mu_);
  return lost_;
}

// The hook gets the frames that are neither answers nor events; onLost runs when the reader ends,
// after a close as well as after a loss. Both run on the reader thread without mu_, and no frame
// is read until the hook returns.
void ClientSession::setFrameHook(FrameHook hook, std::function<void()> onLost) {
  hook_ = std::move(hook);
  onLost_ = std::move(onLost);
}

bool ClientSession::sendFrame(FrameType type, const std::vector<std::uint8_t>& body) {
  const auto bytes = frame(type, body);
  std::lock_guard<std::mutex> g(writeMu_);
  return writeAll(fd_, bytes);
}

bool ClientSession::sendCommand(std::uint32_t tag, const QUIVRequestRootV1& request) {
  Writer w;
  w.u32(tag);
  w.out.insert(w.out.end(), request.body().begin(), request.body().end());
  return sendFrame(kRequest, w.out);
}

// ---------------------------------------------------------------- groups

unsigned ClientSession::newGroup(QUIVCommandGroupV1* group) {
  qn::MutexLock l(mu_);
  if (lost_ || closed_) throw QUIVNoSessionV1("the session to moxad is lost");
  const unsigned index = nextGroup_++;
  groups_[index].group = group;
  return index;
}

// Sends nothing yet: the pair waits in entries until send(). Just the pointers are kept, so both
// objects must live until the answer has come. A group already sent takes no more, as its answers
// are counted by then.
void ClientSession::submit(unsigned index, QUIVRequestRootV1* request, QUIVResponseBaseV1* response) {
  if (request == nullptr || response == nullptr) {
    throw QUIVOperErrorV1("submitRequest: a null request or response", TN_E_INVALID_ARGUMENT);
  }
  qn::MutexLock l(mu_);
  if (lost_ || closed_) throw QUIVNoSessionV1("the session to moxad is lost");
  auto it = groups_.find(index);
  if (it == groups_.end() || it->second.sent) {
    throw QUIVOperErrorV1("submitRequest: no open command group " + std::to_string(index),
                          TN_E_INVALID_ARGUMENT);
  }
  response->setRequest(request);
  it->second.entries.emplace_back(request, response);
  if (it->second.group != nullptr) it->second.group->add(request, response);
}

// Gives each entry a tag and sends it. All entries are in pending_ before the first byte goes out,
// so even the quickest answer finds its tag. The writes come after mu_ is released, because the
// reader needs it to take answers while a write blocks.
void ClientSession::send(unsigned index, QUIVCompletionCallbackV1* callback) {
  std::vector<std::pair<std::uint32_t, QUIVRequestRootV1*>> toSend;
  QUIVCommandGroupV1* group = nullptr;
  {
    qn::MutexLock l(mu_);
    if (lost_ || closed_) throw QUIVNoSessionV1("the session to moxad is lost");
    auto it = groups_.find(index);
    if (it == groups_.end() || it->second.sent) {
      throw QUIVOperErrorV1("sendCommandGroup: no open command group " + std::to_string(index),
                            TN_E_INVALID_ARGUMENT);
    }
    Group& g = it->second;
    g.sent = true;
    g.callback = callback;
    group = g.group;
    if (callback != nullptr) callback->setCommandGroup(group);
    // With three entries this is 3; answered() lowers it once per answer and queues the callback
    // when it reaches 0.
    g.outstanding = g.entries.size();
    for (auto& [req, resp] : g.entries) {
      const std::uint32_t tag = nextTag_++;
      Pending& p = pending_[tag];
      p.kind = req->kind();
      p.request = req;
      p.response = resp;
      p.group = index;
      toSend.emplace_back(tag, req);
    }
  }
  // No answer will come to count an empty group down, so its callback is queued directly.
  if (toSend.empty()) {
    if (callback != nullptr) post([callback, group] { callback->handleCallback(group); });
    return;
  }
  for (auto& [tag, req] : toSend) {
    if (!sendCommand(tag, *req)) break;  // the reader sees the end and answers the rest
  }
}

void ClientSession::finished(unsigned index) {
  qn::MutexLock l(mu_);
  groups_.erase(index);
}

// ---------------------------------------------------------------- one shot

void ClientSession::submitAndWait(QUIVRequestRootV1* request, QUIVResponseBaseV1* response) {
  if (request == nullptr || response == nullptr) {
    throw QUIVOperErrorV1("submitRequest: a null request or response", TN_E_INVALID_ARGUMENT);
  }
  response->setRequest(request);
  std::uint32_t tag = 0;
  bool viaDispatch = false;
  {
    qn::MutexLock l(mu_);
    if (lost_ || closed_) throw QUIVNoSessionV1("the session to moxad is lost");
    tag = nextTag_++;
    Pending& p = pending_[tag];
    p.kind = request->kind();
    p.request = request;
    p.response = response;
    p.sync = true;
    // The dispatch thread runs it when there is one and it is not this
    // thread (a callback that submits runs its answer itself).
    viaDispatch = dispatchers_ > 0 && tlsDispatching != this;
    p.viaDispatch = viaDispatch;
  }
  sendCommand(tag, *request);
  bool runHere = true;
  {
    qn::MutexLock l(mu_);
    if (viaDispatch) {
      // Done by the dispatch thread, or left to this one when nothing will
      // run it any more (closed, or no dispatch thread left).
      for (;;) {
        Pending& p = pending_[tag];
        if (p.processed) break;
        // An answer that a dispatch thread has claimed is waited for, even after a close. Claiming
        // it here makes runQueuedResponse() leave it alone, so it is processed once.
        if (p.answered && !p.claimed && (closed_ || dispatchers_ == 0)) {
          p.claimed = true;
          break;
        }
        l.wait(cv_);
      }
      runHere = !pending_[tag].processed;
    } else {
      while (!pending_[tag].answered) l.wait(cv_);
      response->setAnswer(std::move(pending_[tag].answer));
    }
    pending_.erase(tag);
  }
  if (runHere) {
    // callbackMu_ is recursive because this thread may be inside a callback and hold it already.
    // For the same reason the previous tlsDispatching, perhaps that of another session, is put
    // back afterwards.
    std::lock_guard<std::recursive_mutex> g(callbackMu_);
    const ClientSession* was = tlsDispatching;
    tlsDispatching = this;
    response->processResponse();
    tlsDispatching = was;
  }
  if (response->getErrorNumber() == TN_E_NO_SESSION) throw QUIVNoSessionV1("the session to moxad is lost");
}

// Runs on a dispatch thread as work queued by answered(). `claimed` keeps the waiting caller from
// running the same answer, `processed` tells it that the run is over. mu_ is free in between, so
// processResponse() may use the session.
void ClientSession::runQueuedResponse(std::uint32_t tag) {
  QUIVResponseBaseV1* response = nullptr;
  {
    qn::MutexLock l(mu_);
    auto it = pending_.find(tag);
    if (it == pending_.end() || it->second.claimed) return;
    it->second.claimed = true;
    response = it->second.response;
  }
  response->processResponse();
  qn::MutexLock l(mu_);
  auto it = pending_.find(tag);
  if (it != pending_.end()) it->second.processed = true;
  cv_.notify_all();
}

// Makes a tag without request or response objects; waitRaw() collects its answer and removes the
// entry. On an ended session the tag comes back already answered with a failure, so waitRaw() does
// not wait for a reader that has gone.
std::uint32_t ClientSession::newRawTag(std::uint16_t kind) {
  qn::MutexLock l(mu_);
  const std::uint32_t tag = nextTag_++;
  Pending& p = pending_[tag];
  p.sync = true;
  p.kind = kind;
  if (lost_ || closed_) {
    p.answered = true;
    p.answer = Answer::failure(kind, TN_E_NO_SESSION, "the session to moxad is lost");
  }
  return tag;
}

std::unique_ptr<Answer> ClientSession::waitRaw(std::uint32_t tag) {
  qn::MutexLock l(mu_);
  while (!pending_[tag].answered) l.wait(cv_);
  auto answer = std::move(pending_[tag].answer);
  pending_.erase(tag);
  return answer;
}

std::unique_ptr<Answer> ClientSession::call(const Command& command) {
  Writer w;
  const std::uint32_t tag = newRawTag(command.kind);
  w.u32(tag);
  // Nothing has been sent yet, so no answer will come for this tag and its entry is withdrawn
  // here.
  if (!encode(w, command)) {
    qn::MutexLock l(mu_);
    pending_.erase(tag);
    return Answer::failure(command.kind, TN_E_INVALID_ARGUMENT, "a value that cannot be sent");
  }
  // A failed send is answered by the reader when it sees the end.
  (void)sendFrame(kRequest, w.out);
  return waitRaw(tag);
}

// ---------------------------------------------------------------- dispatch

void ClientSession::post(std::function<void()> work) {
  qn::MutexLock l(mu_);
  queue_.push_back(std::move(work));
  // Dispatch threads and callers waiting for answers share cv_; notify_one could wake a caller and
  // leave the work lying.
  cv_.notify_all();
}

// Serves the queue on the calling thread and leaves by an exception only: QUIVNoSessionV1 at the
// end of the session, or whatever a callback throws. While dispatchers_ is above zero,
// submitAndWait() on other threads hands its answers to this loop.
void ClientSession::dispatchAndStay() {
  {
    qn::MutexLock l(mu_);
    ++dispatchers_;
  }
  struct Leave {
    ClientSession* s;
    ~Leave() {
      qn::MutexLock l(s->mu_);
      --s->dispatchers_;
      s->cv_.notify_all();  // a one-shot caller may now run its own answer
    }
  } leave{this};
  for (;;) {
    std::function<void()> work;
    {
      qn::MutexLock l(mu_);
      while (queue_.empty() && !lost_ && !closed_) l.wait(cv_);
      // A closed session delivers nothing more; a lost one first what came.
      if (closed_ && !lost_) throw QUIVNoSessionV1("the session to moxad was closed");
      if (queue_.empty()) throw QUIVNoSessionV1("the session to moxad is lost");
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    std::lock_guard<std::recursive_mutex> g(callbackMu_);
    const ClientSession* was = tlsDispatching;
    tlsDispatching = this;
    try {
      work();
    } catch (...) {
      tlsDispatching = was;
      throw;
    }
    tlsDispatching = was;
  }
}

// ---------------------------------------------------------------- reader

void ClientSession::readerLoop() {
  FrameReader fr;
  std::vector<std::uint8_t> buf(65536);
  std::string why;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      why = std::string("poll: ") + std::strerror(errno);
      break;
    }
    // The wake pipe is looked at before the socket, so a close wins over data not yet read.
    if (p[1].revents != 0) {
      why = "the session was closed";
      break;
    }
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      why = "moxad closed the connection";
      break;
    }
    // One recv may bring several frames or a part of one: the loop below hands on each whole
    // frame, and fr keeps the rest for the next read.
    fr.feed(buf.data(), static_cast<std::size_t>(n));
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;
    bool refused = false;
    while (!refused && fr.next(&type, &body, &why)) refused = !handleFrame(type, body, &why);
    if (refused || !why.empty()) {
      if (!refused) why = "malformed frame from moxad: " + why;
      // Nothing more is read from this connection: moxad sees it end.
      ::shutdown(fd_, SHUT_RDWR);
      break;
    }
  }
  lost(why);
}

bool ClientSession::handleFrame(std::uint16_t type, std::vector<std::uint8_t>& body, std::string* refusal) {
  std::string why;
  if (type == kAnswer) {
    std::uint32_t tag = 0;
    std::vector<AnswerRecord> recs;
    if (!decodeTagged(body, &tag, &recs, &why)) {
      trace("an answer that does not decode: %s", why.c_str());
      return true;
    }
    handleAnswer(tag, std::move(recs));
  } else if (type == kEvent) {
    WireEvent ev;
    if (!decodeBody(body, &ev, &why)) {
      trace("an event that does not decode: %s", why.c_str());
      return true;
    }
    handleEvent(std::move(ev));
  } else if (hook_) {
    if (!hook_(type, body, refusal)) {
      if (refusal->empty()) *refusal = "a frame of type " + std::to_string(type) + " refused";
      return false;
    }
  } else {
    trace("an unexpected frame of type %u", type);
  }
  return true;
}

// Called with mu_ held. It must not erase from pending_, because handleAnswer() and lost() go on
// using p and their iterators. A one-shot answer is queued for a dispatch thread or stored for its
// waiting caller; a group's answer is set and counted.
void ClientSession::answered(std::uint32_t tag, Pending& p, std::unique_ptr<Answer> answer) {
  p.answered = true;
  if (p.sync && p.viaDispatch) {
    // Straight to the dispatch thread: the waiting caller is woken when it
    // has run (or takes it over when nothing will).
    p.response->setAnswer(std::move(answer));
    queue_.push_back([this, tag] { runQueuedResponse(tag); });
    cv_.notify_all();
    return;
  }
  if (p.sync) {
    p.answer = std::move(answer);
    cv_.notify_all();
    return;
  }
  if (p.response != nullptr) p.response->setAnswer(std::move(answer));
  auto git = groups_.find(p.group);
  if (git == groups_.end()) return;
  Group& g = git->second;
  if (g.outstanding > 0 && --g.outstanding == 0 && g.callback != nullptr) {
    QUIVCompletionCallbackV1* cb = g.callback;
    QUIVCommandGroupV1* group = g.group;
    queue_.push_back([cb, group] { cb->handleCallback(group); });
    cv_.notify_all();
  }
}

void ClientSession::handleAnswer(std::uint32_t tag, std::vector<AnswerRecord> recs) {
  qn::MutexLock l(mu_);
  auto it = pending_.find(tag);
  if (it == pending_.end() || it->second.answered) {
    trace("an answer for no request (tag %u)", tag);
    return;
  }
  Pending& p = it->second;
  // Registrations enter the table before any of their events can be read.
  if ((p.kind == kRegHandle || p.kind == kRegSelect || p.kind == kRegClass) && !recs.empty() &&
      recs.front().errnum == 0 && p.request != nullptr) {
    // The first record carries the id under which events will arrive. The callbacks come from the
    // request object, which a tag from newRawTag() does not have.
    Registration& r = regs_[recs.front().id];
    r.callback = p.request->eventCallback();
    r.classCallback = p.request->classEventCallback();
  }
  if (p.kind == kUnreg && p.request != nullptr && !recs.empty()) {
    // No event after the answer: the entry goes with the answer.
    wire::Reader rd(p.request->body().data(), p.request->body().size());
    Command c;
    if (decode(rd, &c)) {
      auto rit = regs_.find(c.regId);
      // Clearing `live` reaches the copies held by events already queued, which deliverEvent()
      // then drops; erasing the entry stops new ones.
      if (rit != regs_.end()) {
        *rit->second.live = false;
        regs_.erase(rit);
      }
    }
  }
  auto answer = Answer::fromRecords(p.kind, std::move(recs));
  answered(tag, p, std::move(answer));
  // A one-shot entry stays for its waiting caller, who erases it; a group's entry is finished
  // here.
  if (!p.sync) pending_.erase(it);
}

void ClientSession::handleEvent(WireEvent ev) {
  qn::MutexLock l(mu_);
  auto it = regs_.find(ev.regId);
  if (it == regs_.end()) return;  // unregistered: dropped
  // Copied, because the entry may be erased before the event is delivered; the copy shares `live`
  // with it. The answer is in a shared_ptr because a std::function must be copyable.
  const Registration r = it->second;
  std::shared_ptr<Answer> a = Answer::fromEvent(std::move(ev));
  queue_.push_back([this, r, a] { deliverEvent(r, r.live, a); });
  cv_.notify_all();
}

void ClientSession::deliverEvent(const Registration& r, const std::shared_ptr<bool>& live,
                                 const std::shared_ptr<Answer>& a) {
  if (live) {
    // The unregistration's answer is set under mu_ before its caller sees
    // it, and that caller runs its answer under callbackMu_, held here.
    qn::MutexLock l(mu_);
    if (!*live) return;
  }
  // The kind of event picks the callback, and an event whose callback is null is dropped. The
  // response lives on this stack frame, so a callback must not keep its address. The answer is
  // moved out of `a`, so each queued delivery may run once.
  if (a->event() != nullptr && r.callback != nullptr) {
    QUIVEventResponseV1 resp;
    resp.setAnswer(std::make_unique<Answer>(std::move(*a)));
    r.callback->handleCallback(&resp);
  } else if (a->classEvent() != nullptr && r.classCallback != nullptr) {
    QUIVClassEventResponseV1 resp;
    resp.setAnswer(std::make_unique<Answer>(std::move(*a)));
    r.classCallback->handleCallback(&resp);
  }
}

// The reader's last step. It answers the requests still open with TN_E_NO_SESSION, so that no
// caller waits for an answer that cannot come. onLost_ runs after mu_ is released and may
// therefore use the session.
void ClientSession::lost(const std::string& why) {
  trace("session ends: %s", why.c_str());
  {
    qn::MutexLock l(mu_);
    const bool byClose = closed_;
    lost_ = !byClose;
    const char* text = "the session to moxad is lost";
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = it->second;
      if (p.answered) {
        ++it;
        continue;
      }
      answered(it->first, p, Answer::failure(p.kind, TN_E_NO_SESSION, text));
      if (p.sync) {
        ++it;
      } else {
        it = pending_.erase(it);
      }
    }
    // Each registration hears a loss once; a close ends them quietly.
    for (auto& [id, r] : regs_) {
      if (byClose) break;
      WireEvent ev;
      ev.regId = id;
      ev.errnum = TN_E_NO_SESSION;
      ev.message = text;
      ev.classEvent = r.classCallback != nullptr ? 1 : 0;
      timeval tv{};
      ::gettimeofday(&tv, nullptr);
      ev.timeSec = static_cast<std::uint64_t>(tv.tv_sec);
      ev.timeUsec = static_cast<std::uint32_t>(tv.tv_usec);
      std::shared_ptr<Answer> a = Answer::fromEvent(std::move(ev));
      const Registration reg = r;
      queue_.push_back([this, reg, a] { deliverEvent(reg, nullptr, a); });
    }
    // After a close nothing more is delivered.
    if (byClose) queue_.clear();
    regs_.clear();
    // Also wakes one-shot callers whose queued answers a close has just cleared: they find closed_
    // set and run the answers themselves.
    cv_.notify_all();
  }
  if (onLost_) onLost_();
}

}  // namespace tarn
