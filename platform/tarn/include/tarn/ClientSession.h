// The inner working of a client session: the connection to moxad, its
// reader thread, the requests in flight, the registrations and the
// dispatch queue (see QUIVSessionV1.h for the rules it keeps).
//
// Lock order: callbackMu_ (held while a callback runs) before mu_; mu_ is
// never held while a callback runs or while writing to the socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qn/mutex.h>
#include <qn/thread_annotations.h>

#include "tarn/Answer.h"
#include "tarn/TarnWire.h"
#include "tarn/QUIV.h"
#include <qn/paths.h>

namespace tarn {

// The default path of moxad's Tarn socket (resolved under QN_ROOT).
inline constexpr const auto& kTarnSocketPath = qn::paths::kTarnSocket;

class ClientSession {
 public:
  // Connects to the socket at `path` ("" : the default under the root) as
  // `role`. Throws QUIVNoSessionV1 when it cannot.
  ClientSession(const std::string& path, wire::Role role, const std::string& name);
  // The same over `fd`, a connected stream socket whose other end moxad
  // serves (taken over: closed by the session, also when this throws).
  ClientSession(int fd, wire::Role role, const std::string& name);
  ~ClientSession();

  // ---- groups ----
  unsigned newGroup(QUIVCommandGroupV1* group);
  void submit(unsigned index, QUIVRequestRootV1* request, QUIVResponseBaseV1* response);
  void send(unsigned index, QUIVCompletionCallbackV1* callback);
  void finished(unsigned index);
  // ---- one shot ----
  void submitAndWait(QUIVRequestRootV1* request, QUIVResponseBaseV1* response);
  // A raw command answered synchronously (the C interface; no callbacks).
  std::unique_ptr<Answer> call(const wire::Command& command);

  void dispatchAndStay();
  void close();
  bool isOpen() const;
  bool isLost() const;
  std::uint32_t nodeNumber() const { return ack_.nodeNumber; }
  const std::string& nodeName() const { return ack_.nodeName; }
  const std::string& clusterName() const { return ack_.clusterName; }

  // Hooks for a resource manager's link: frames of types the client does
  // not handle (requests from moxad), and the end of the connection. Set
  // before any such frame can come (before the link's first class). A hook
  // that returns false ends the connection (the session is lost), `*why`
  // saying why.
  using FrameHook =
      std::function<bool(std::uint16_t type, std::vector<std::uint8_t>& body, std::string* why)>;
  void setFrameHook(FrameHook hook, std::function<void()> onLost);
  // Sends a frame; false when the connection is gone.
  bool sendFrame(wire::FrameType type, const std::vector<std::uint8_t>& body);
  // A tag for a frame that expects a kAnswer, and its wait.
  // `kind` gives the answer's record layout (0: raw records only).
  std::uint32_t newRawTag(std::uint16_t kind);
  std::unique_ptr<Answer> waitRaw(std::uint32_t tag);

 private:
  struct Pending {
    std::uint16_t kind = 0;
    QUIVRequestRootV1* request = nullptr;
    QUIVResponseBaseV1* response = nullptr;
    unsigned group = 0;  // 0: not in a group
    bool sync = false;   // a one-shot or raw wait
    bool answered = false;
    std::unique_ptr<Answer> answer;  // sync/raw: kept here until taken
    // A one-shot whose processResponse the dispatch thread runs: the reader
    // queues it there directly; whoever claims it first runs it.
    bool viaDispatch = false;
    bool claimed = false;
    bool processed = false;
  };
  struct Group {
    QUIVCommandGroupV1* group = nullptr;
    QUIVCompletionCallbackV1* callback = nullptr;
    std::vector<std::pair<QUIVRequestRootV1*, QUIVResponseBaseV1*>> entries;
    std::size_t outstanding = 0;
    bool sent = false;
  };
  struct Registration {
    QUIVEventCallbackV1* callback = nullptr;
    QUIVClassEventCallbackV1* classCallback = nullptr;
    // Cleared (under mu_) by the unregistration's answer: an event already
    // queued for the dispatch thread is dropped rather than run after it.
    std::shared_ptr<bool> live = std::make_shared<bool>(true);
  };

  // The hello exchange on fd_ and the reader thread; throws as the
  // constructors say, fd_ closed.
  void open(wire::Role role, const std::string& name);
  void readerLoop();
  // False (with `*why`) when the frame ends the connection.
  bool handleFrame(std::uint16_t type, std::vector<std::uint8_t>& body, std::string* why);
  void handleAnswer(std::uint32_t tag, std::vector<wire::AnswerRecord> recs);
  void handleEvent(wire::WireEvent ev);
  // Runs a queued event unless its registration has ended meanwhile
  // (null `live`: the session's loss, delivered whatever).
  void deliverEvent(const Registration& r, const std::shared_ptr<bool>& live,
                    const std::shared_ptr<Answer>& a) QN_EXCLUDES(mu_);
  void lost(const std::string& why);
  // Queues work for the dispatch thread.
  void post(std::function<void()> work) QN_EXCLUDES(mu_);
  void answered(std::uint32_t tag, Pending& p, std::unique_ptr<Answer> answer) QN_REQUIRES(mu_);
  void runQueuedResponse(std::uint32_t tag) QN_EXCLUDES(mu_);
  bool sendCommand(std::uint32_t tag, const QUIVRequestRootV1& request);
  void trace(const char* fmt, ...) const;

  int fd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  wire::HelloAck ack_;
  int traceLevel_ = 0;

  std::mutex writeMu_;               // one frame at a time on the socket
  std::recursive_mutex callbackMu_;  // one callback at a time

  mutable qn::Mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Pending> pending_ QN_GUARDED_BY(mu_);
  std::map<unsigned, Group> groups_ QN_GUARDED_BY(mu_);
  std::map<std::uint32_t, Registration> regs_ QN_GUARDED_BY(mu_);
  std::deque<std::function<void()>> queue_ QN_GUARDED_BY(mu_);
  std::uint32_t nextTag_ QN_GUARDED_BY(mu_) = 1;
  unsigned nextGroup_ QN_GUARDED_BY(mu_) = 1;
  int dispatchers_ QN_GUARDED_BY(mu_) = 0;
  bool lost_ QN_GUARDED_BY(mu_) = false;
  bool closed_ QN_GUARDED_BY(mu_) = false;
  FrameHook hook_;
  std::function<void()> onLost_;
  std::thread reader_;
};

}  // namespace tarn
