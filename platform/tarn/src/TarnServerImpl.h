// The Tarn server's state, shared by the files of the server, one per job:
//   TarnServer.cpp        the server loop: the socket, the connections, their
//                         frames, and the routing of commands by class and node;
//   FrameworkClasses.cpp  the framework's control point for the classes
//                         moxad serves itself ("Quor.PeerDomain",
//                         "Quor.PeerNode"), on a connection of its own;
//   PeerFanOut.cpp        commands and registrations sent to the other nodes,
//                         their answers merged and their events proxied;
//   PeerPinger.cpp        the probes that keep the interim membership current.
// Everything here belongs to the server thread, except the inbox (inboxMu)
// and the pinger (its own lock).
#pragma once

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cu_handle.h>
#include <qn/accept_guard.h>
#include <qn/clock.h>

#include "FrameworkClasses.h"
#include "PeerPinger.h"
#include "tarn/EventEngine.h"
#include "tarn/TarnServer.h"
#include "tarn/TarnWire.h"
#include "tarn/tn.h"

namespace tarn {

// The server's files speak the wire's names unqualified.
using namespace wire;

namespace server {

// Most a connection may have waiting to be written before it is closed.
inline constexpr std::size_t kMaxQueued = 64u << 20;

// How often a node that came back may refuse a registration's part sent
// again (once per probe of the node, two seconds apart) before it is no
// longer sent: time for a moxad that started again to see its managers.
inline constexpr unsigned kRestoreTries = 90;

inline AnswerRecord errorRecord(std::uint32_t errnum, const std::string& message) {
  AnswerRecord r;
  r.errnum = errnum;
  r.message = message;
  return r;
}

inline tarn::Value toValue(const OwnedValue& v) { return tarn::Value(v.type(), v.value()); }
inline OwnedValue fromValue(const tarn::Value& v) { return OwnedValue(v.type(), v.raw()); }

inline tarn::Attributes toAttributes(const std::vector<Attr>& in) {
  tarn::Attributes out;
  for (const auto& a : in) {
    if (!a.value.empty()) out.push_back(tarn::NamedValue{a.name, toValue(a.value)});
  }
  return out;
}

inline std::uint32_t mapEngineError(std::uint32_t e) {
  switch (e) {
    case 0:
      return 0;
    case kErrNoSuchResource:
      return TN_E_NO_SUCH_RESOURCE;
    case kErrNoSuchRegistration:
      return TN_E_NO_SUCH_REGISTRATION;
    case kErrNoSuchClass:
      return TN_E_NO_SUCH_CLASS;
    case kErrUnknownAttribute:
      return TN_E_NO_SUCH_ATTRIBUTE;
    case kErrBadArgument:
      return TN_E_INVALID_ARGUMENT;
    default:
      return TN_E_BAD_EXPRESSION;
  }
}

// The commands that change what every node's registry holds: refused
// without the domain's quorum.
inline bool changesDefinitions(std::uint16_t kind) {
  return kind == kDefine || kind == kUndefine || kind == kSetRsrc || kind == kSetClass;
}

// What needs the domain's quorum: the changes above, and starting, stopping
// or resetting a resource (a side without quorum that did so could run what
// the quorate side runs as well).
inline bool needsQuorum(std::uint16_t kind) {
  return changesDefinitions(kind) || kind == kOnline || kind == kOffline || kind == kReset;
}

// Whether an action changes state, as its class declares it: one the
// class does not mark as only reading does (an unknown class here: the
// node that serves it decides, with its own view).
inline bool actionNeedsQuorum(const Command& cmd, const ClassDecl* decl) {
  if (cmd.kind != kAction && cmd.kind != kClassAction) return false;
  if (decl == nullptr) return false;
  const auto& reading = cmd.kind == kAction ? decl->readingActions : decl->readingClassActions;
  return std::find(reading.begin(), reading.end(), cmd.action) == reading.end();
}

struct HandleLess {
  bool operator()(const qn_resource_handle& a, const qn_resource_handle& b) const {
    return cu_rsrcs_compare_1(&a, &b) < 0;
  }
};

}  // namespace server

using namespace server;

struct TarnServer::Impl {
  struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::uint32_t uid = 0xffffffffu;
    std::uint32_t gid = 0xffffffffu;
    std::int32_t pid = 0;
    bool hello = false;
    std::uint32_t role = 0;
    std::string name;
    FrameReader reader;
    std::set<RegistrationId> regs;
    std::uint32_t peerNode = 0;     // a peer moxad's requests (no socket of its own)
    std::vector<std::uint8_t> out;  // written as the socket takes it
    std::size_t outPos = 0;
    bool overflow = false;
    // When the first byte of the frame still incomplete came (none: between frames).
    std::optional<qn::MonoTime> frameSince;
    // The framework's own connection (FrameworkClasses): counted against
    // no user's limit.
    bool framework = false;
  };
  struct ServedClass {
    std::uint64_t conn = 0;
    ClassDecl decl;
    // Served on the framework's connection: every node holds every
    // resource of the class, so its commands are answered here.
    bool domainWide = false;
  };
  struct Forward {
    std::uint64_t client = 0;
    std::uint32_t clientTag = 0;
    std::uint64_t rm = 0;
    std::uint16_t kind = 0;
    std::uint64_t fan = 0;  // non-zero: the local part of a fan-out
    // A client's online, offline or reset not yet sent elsewhere: followed
    // once when the manager names the node that runs it (TN_E_RUNS_ON_NODE).
    std::shared_ptr<const Command> redirectable;
  };
  struct Reg {
    std::uint64_t conn = 0;
    std::string className;
    std::uint32_t proxy = 0;  // the local part of a proxied registration
    // A client's registration on a floating resource, taken here: the
    // command, to go on where the resource moves (carryOver).
    std::shared_ptr<const Command> floating;
  };
  // A command sent to several nodes (or to one other node): its parts'
  // answers are merged into the client's one answer.
  struct ElsewhereAsk;
  struct FanOut {
    std::uint64_t client = 0;
    std::uint32_t clientTag = 0;
    std::uint16_t kind = 0;
    std::size_t outstanding = 0;
    std::vector<AnswerRecord> recs;
    std::vector<std::uint32_t> recNodes;  // the node that gave each of recs
    std::vector<AnswerRecord> errors;
    std::size_t okParts = 0;
    std::uint32_t proxy = 0;                      // registrations: the client's id
    std::shared_ptr<const Command> redirectable;  // as Forward's
    // A registration carried over to other nodes (carryOver): its client
    // waits for no answer, and hears the resource undefined when no node
    // took it.
    bool carried = false;
    qn_resource_handle carriedHandle{};
    std::string carriedClass;
    // A carried registration whose node gave the resource up or went
    // (moveProxy): when no node takes it, it is asked again until
    // `moveUntil`; then its client hears the resource undefined only when
    // a node said so (`moveHeardUndef`), else it waits for the node it
    // left (`movedFrom`) to come back.
    bool moving = false;
    bool moveHeardUndef = false;
    std::uint32_t movedFrom = 0;
    qn::MonoTime moveUntil{};
    // A proxied registration's part sent again to a node that came back
    // (restoreParts): no client waits for its answer.
    bool restore = false;
    // A registration of a floating resource that is asked elsewhere when
    // the nodes asked refuse it (askElsewhere).
    std::shared_ptr<ElsewhereAsk> elsewhere;
  };
  // A floating resource's registration: the node that made it is asked
  // first, but its manager there may no longer publish it (its group's
  // leader is elsewhere since that node started again, or the node is
  // going), so a refusal as no such resource (or no answer) asks the other
  // nodes that answer, and here when it is published here. While no node
  // publishes it (its manager's group leader moves: the old one's node
  // went, the new one has not published yet) it is asked again every
  // kFloatingRegPause until `until`.
  struct ElsewhereAsk {
    std::shared_ptr<const Command> cmd;
    std::vector<std::uint32_t> asked;  // this round's nodes (this node's number for here)
    qn::MonoTime until{};
  };
  struct RegRetry {
    std::uint64_t client = 0;
    std::uint32_t clientTag = 0;
    std::shared_ptr<ElsewhereAsk> ask;
    qn::MonoTime due{};
  };
  // A proxied registration on a floating resource that no node holds at
  // the moment, asked again at `due` (moveProxy).
  struct MoveRetry {
    std::uint32_t proxy = 0;
    std::uint32_t from = 0;
    bool heardUndef = false;
    qn::MonoTime until{};
    qn::MonoTime due{};
  };
  static constexpr auto kFloatingRegWait = std::chrono::seconds(10);
  static constexpr auto kFloatingRegPause = std::chrono::milliseconds(250);
  struct Part {
    std::uint64_t fan = 0;
    std::uint32_t node = 0;
    qn::MonoTime deadline{};  // then the node counts as not answering
  };
  // A registration whose parts live on other nodes (and maybe here): the
  // client sees one id; events wait until the client has the answer.
  struct Proxy {
    std::uint64_t conn = 0;
    bool answered = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;  // (node, id); node 0: here
    std::vector<WireEvent> buffered;
    // What the other nodes were sent, and to which: a node that comes back
    // after its part was lost (or never made) is sent it again.
    std::shared_ptr<const Command> cmd;
    std::set<std::uint32_t> covers;
    // Per node, how often it refused the part sent again since its link came.
    std::map<std::uint32_t, unsigned> refusedRestores;
    // A floating resource's registration on its way to where the resource
    // is published now (moveProxy): its events wait in `buffered`.
    bool moving = false;
  };
  class PeerHandler : public PeerLinkHandler {
   public:
    explicit PeerHandler(Impl* s) : s_(s) {}
    void peerFrame(std::uint32_t node, std::vector<std::uint8_t> frame) override {
      s_->post(Inbound{node, 0, std::move(frame)});
    }
    void peerUp(std::uint32_t node) override { s_->post(Inbound{node, 1, {}}); }
    void peerDown(std::uint32_t node) override { s_->post(Inbound{node, 2, {}}); }

   private:
    Impl* s_;
  };
  class ViewListener : public MembershipListener {
   public:
    explicit ViewListener(Impl* s) : s_(s) {}
    void membershipChanged(const MembershipView& v) override {
      std::lock_guard<std::mutex> g(s_->inboxMu);
      s_->pendingView = v;
      s_->hasPendingView = true;
      s_->wake();
    }

   private:
    Impl* s_;
  };
  struct Inbound {
    std::uint32_t node = 0;
    int what = 0;  // 0 frame, 1 up, 2 down
    std::vector<std::uint8_t> frame;
  };

  explicit Impl(TarnServerConfig c) : config(std::move(c)) {}

  TarnServerConfig config;
  std::string path;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Owned by the server thread.
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t nextConn = 1;
  std::map<std::uint32_t, std::size_t> connsByUid;  // sockets only
  qn::AcceptGuard acceptGuard;
  // Who may take the descriptors kept in reserve (root and the
  // administrators group): set at start.
  std::shared_ptr<const moxa_rmf2v::RMAccessPolicy> reservePolicy;
  std::map<std::string, ServedClass> classes;
  // What a manager that came back reports of resources already known, for
  // a class it does not serve yet: held until it serves the class again.
  // Until then a command on those resources finds no manager, so a client
  // told of their new state (an offline one, say) would act in vain.
  struct HeldReport {
    std::uint64_t conn = 0;
    std::uint16_t type = 0;  // kRmDefined or kRmChanged
    ResourceState state;
  };
  std::vector<HeldReport> heldReports;
  // How many of `heldReports` each connection holds, in all and per class:
  // a returning manager reports every resource, and a scan of the list per
  // report would cost the square of their number.
  std::map<std::uint64_t, std::size_t> heldByConn;
  std::map<std::pair<std::uint64_t, std::string>, std::size_t> heldByClass;
  std::map<std::uint32_t, std::string> classById;
  std::map<std::uint32_t, Forward> forwards;
  std::uint32_t nextTag = 1;
  std::map<RegistrationId, Reg> regs;
  std::vector<Event> queued;  // events made by the current step
  std::unique_ptr<EventEngine> engine;
  // The classes moxad serves itself; made before the server thread runs.
  std::unique_ptr<FrameworkClasses> framework;
  MembershipView view;        // what the server goes by
  MembershipView sourceView;  // the membership source's own, before the peer links are asked

  // Other nodes.
  std::unique_ptr<PeerHandler> peerHandler;
  std::unique_ptr<PeerLink> peer;
  std::map<std::uint32_t, std::uint64_t> peerConns;  // node -> its virtual connection
  std::set<std::uint32_t> peersUp;
  std::map<std::uint64_t, FanOut> fanOuts;
  std::uint64_t nextFan = 1;
  std::map<std::uint32_t, Part> peerParts;  // tag sent to a peer
  std::map<std::uint32_t, Proxy> proxies;
  std::uint32_t nextProxy = 0x80000001u;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> proxyByPart;
  // Per node, the ids of parts lost with its link: the node may still hold
  // them (it did not see the link go), so they are unregistered there
  // before any part is sent again.
  std::map<std::uint32_t, std::vector<std::uint32_t>> lostParts;
  // Tags of registration parts given up (their node's link went, or they
  // were not answered in time) -> their node: a registration the node made
  // for one of them after all is unregistered when its answer comes.
  std::map<std::uint32_t, std::uint32_t> abandonedRegParts;
  std::unique_ptr<ViewListener> viewListener;
  PeerPinger pinger;

  // Filled by other threads, taken by the server thread.
  std::mutex inboxMu;
  std::deque<Inbound> inbox;
  MembershipView pendingView;
  bool hasPendingView = false;

  void wake() {
    const char b = 1;
    (void)!::write(wakeWrite, &b, 1);
  }
  void post(Inbound in) {
    std::lock_guard<std::mutex> g(inboxMu);
    inbox.push_back(std::move(in));
    wake();
  }
  void takeInbox();
  void peerFrame(std::uint32_t node, std::vector<std::uint8_t>& frame);
  void peerLinkChanged(std::uint32_t node, bool up);
  Conn* peerConn(std::uint32_t node);
  void interimView();
  // The source's view less the nodes whose moxad is not (or no longer)
  // authenticated on the peer links; applied when it differs from `view`.
  void linkedView();
  // Whether a part for `node` can be answered: false for a node outside the
  // membership view, which would only make the command wait its bound.
  bool inView(std::uint32_t node) const;
  // Ends every part past its deadline, and every part for a node that left
  // the view, as not answered.
  void expireParts();
  // Until the next part's deadline (-1: none), for poll().
  int partTimeoutMs() const;
  void partUnanswered(std::uint32_t tag, const std::string& why);
  // Remembers the registration part `tag` to `node` as given up (see
  // abandonedRegParts); other parts are not kept.
  void abandonPart(std::uint32_t tag, const Part& part);
  std::string nodeLabel(std::uint32_t node) const;  // "node n3"
  // The node a command about the resource `h` goes to (0 or this node's
  // number: here). A fixed resource's is the node its handle names; a
  // floating resource's too while that node answers (answersNow), else
  // this node when `servedHere` (its class is served here), else another
  // node that answers; the named node when none does.
  std::uint32_t nodeOfHandle(const qn_resource_handle& h, bool servedHere) const;
  // Whether `node` can be asked now: this node, or one whose moxad is up
  // on the peer links and in the membership view.
  bool answersNow(std::uint32_t node) const;
  // The other nodes that can be asked now, in node order.
  std::vector<std::uint32_t> answeringOthers() const;
  // The number of the node the handle names (0: none of the domain).
  std::uint32_t namedNode(const qn_resource_handle& h) const;
  // A floating resource whose handle names a node that cannot be asked now.
  bool makerGone(const qn_resource_handle& h) const;
  // A class of the framework's connection: every node holds its resources
  // for the whole domain, so its commands are answered here.
  bool servedByServer(const std::string& cls) const {
    auto it = classes.find(cls);
    return it != classes.end() && it->second.domainWide;
  }
  std::vector<std::uint32_t> otherNodes() const;
  bool startFanOut(Conn& c, std::uint32_t tag, const Command& cmd, const std::vector<std::uint32_t>& nodes,
                   bool includeLocal, std::shared_ptr<const Command> redirectable = nullptr,
                   std::shared_ptr<ElsewhereAsk> elsewhere = nullptr);
  // A floating resource's registration `cmd`, first asked of `nodes` (and
  // here with `includeLocal`), then elsewhere (ElsewhereAsk).
  void askFloating(Conn& c, std::uint32_t tag, const Command& cmd, const std::vector<std::uint32_t>& nodes,
                   bool includeLocal);
  // A registration of FanOut::elsewhere that every asked node refused as
  // no such resource or did not answer: asked of the answering nodes not
  // asked yet and of this node when it publishes the resource, or again
  // later while ElsewhereAsk::until is ahead; true when it was.
  bool askElsewhere(const FanOut& f);
  // The registrations due to be asked again; the wait until the next one.
  void runRegRetries();
  int regRetryTimeoutMs() const;
  std::vector<RegRetry> regRetries;
  // One part of fan-out `fan`: `cmd` sent to `node`, answered by `deadline`
  // (a node out of the view or that cannot be sent to answers unreachable).
  void peerPart(std::uint64_t fan, std::uint32_t node, const Command& cmd, qn::MonoTime deadline);
  // A command about handles of several classes, or (when `spread`) of
  // resources that several nodes serve, as one part per class and node,
  // each sent to its class's manager where it is served; the answers join
  // into one. False (nothing done) when one part would do.
  bool splitByClassAndNode(Conn& c, std::uint32_t tag, const Command& cmd, bool spread);
  // A client's command that may be followed to the node a manager names:
  // the command's own copy, or null when it is not one (or came from a peer).
  static std::shared_ptr<const Command> redirectableCopy(const Command& cmd, bool fromPeer);
  // When `recs` is a refusal naming the node that runs the command
  // (TN_E_RUNS_ON_NODE), sends `cmd` there, not to be followed again, and
  // the client gets that node's answer: true. False: answer `recs`.
  bool followRedirect(std::uint64_t client, std::uint32_t clientTag,
                      const std::shared_ptr<const Command>& cmd, const std::vector<AnswerRecord>& recs,
                      bool refusedHere);
  void localPart(std::uint64_t fan, const Command& cmd, Conn& c);
  void partDone(std::uint64_t fan, std::uint32_t node, std::vector<AnswerRecord> recs);
  void finishFanOut(std::uint64_t fan);
  // This node's manager withdraws the floating resource `h` of class
  // `cls`: when other nodes answer, its manager moved it to another node's
  // (the leader of its group moved there), so the clients' registrations
  // on it taken here go on there under the ids their clients know.
  void carryOver(const qn_resource_handle& h, const std::string& cls);
  // Whether a manager's report of type `type` on resource `h` of class
  // `cls`, which it does not serve now, is held (`heldReports`).
  bool holdsFor(std::uint64_t conn, const std::string& cls, std::uint16_t type,
                const qn_resource_handle& h) const;
  // The reports `conn` held for `cls` reach the engine: it serves it now.
  void releaseHeld(std::uint64_t conn, const std::string& cls);
  // Holds `s`; false when `conn` holds its limit already (`*why` set).
  bool hold(std::uint64_t conn, std::uint16_t type, ResourceState&& s, std::string* why);
  // Drops what `conn` held that `drop` names, keeping the counts.
  template <typename Pred>
  void dropHeld(std::uint64_t conn, Pred drop);
  void finishCarry(FanOut& f);
  // Whether proxy `pid` is a client's registration on one floating resource.
  bool floatingProxy(std::uint32_t pid) const;
  // The part of proxy `pid` at `node` (0: here) is gone: its node's manager
  // withdrew the resource (`heardUndef`), the node went, or it refused the
  // part sent again. A floating resource's registration held nowhere else
  // then goes on where the resource is published now: every other node
  // that answers is asked, and here when it is published here, with
  // immediate evaluation (the client hears the current state at once);
  // while none publishes it (its group's leader moves) it is asked again
  // every kFloatingRegPause for kFloatingRegWait. True when the part's
  // event is not the client's to hear (another part holds it, or it is
  // being moved).
  bool partGone(std::uint32_t pid, std::uint32_t node, bool heardUndef);
  void moveProxy(std::uint32_t pid, std::uint32_t from, bool heardUndef, qn::MonoTime until);
  // A move that no node took: asked again later while `until` is ahead.
  void moveNotTaken(std::uint32_t pid, std::uint32_t from, bool heardUndef, qn::MonoTime until);
  // The move of `pid` ended: the events that waited reach the client.
  void endMove(std::uint32_t pid);
  // The client of `pid` hears `h` undefined; the proxy ends.
  void undefinedForClient(std::uint32_t pid, const qn_resource_handle& h, const std::string& cls);
  void runMoveRetries();
  std::vector<MoveRetry> moveRetries;
  void proxyEvent(std::uint32_t proxy, WireEvent ev);
  // Sends every node that can be asked now (answersNow) the parts of the
  // live proxied registrations that cover it and hold none there, with
  // immediate evaluation, so their clients hear at once what that node
  // holds: a node whose link came back, or that rejoined the membership,
  // is heard from again. A part held or on its way there is not sent again.
  void restoreParts();
  void restorePartsTo(std::uint32_t node);
  // Whether a part of proxy `pid` is on its way to `node` (sent, not answered).
  bool partPending(std::uint32_t pid, std::uint32_t node) const;
  // Tells `node` to drop our registration `rid` there (no answer awaited).
  void unregisterAt(std::uint32_t node, std::uint32_t rid);
  void dropProxy(std::uint32_t proxy, bool tellPeers);

  // ---- framework classes ----
  // The framework's connection, served like a manager's; the other end
  // (its descriptor in `*fd`) goes to FrameworkClasses. False with `*why`.
  bool openFrameworkConn(int* fd, std::string* why);
  void applyView(const MembershipView& v) {
    view = v;
    if (framework) framework->viewChanged(v);
    publishAnswering();
  }
  // Which other nodes can be asked now (answersNow), as the server thread
  // last saw them after a change of a peer link or of the view: what
  // TarnServer::waitForPeer waits on from other threads.
  std::mutex answeringMu;
  std::condition_variable answeringCv;
  std::set<std::uint32_t> answering;  // guarded by answeringMu
  void publishAnswering();

  // ---- I/O ----
  void loop();
  void accept();
  bool admit(int fd);
  bool inDescriptorReserve(int fd) const;
  bool mayUseReserve(std::uint32_t uid, std::uint32_t gid) const;
  // Closes connections whose frame is overdue; the time left to the next
  // such deadline (none: no frame is begun).
  std::optional<qn::Duration> expireFrames();
  void readable(Conn& c);
  void closeConn(std::uint64_t id, const std::string& why);
  bool send(Conn& c, FrameType type, const std::vector<std::uint8_t>& body);
  void flush(Conn& c);
  void answer(Conn& c, std::uint32_t tag, const std::vector<AnswerRecord>& recs);
  void answerError(Conn& c, std::uint32_t tag, std::uint32_t errnum, const std::string& msg);
  void flushEvents();

  // ---- frames ----
  bool handle(Conn& c, std::uint16_t type, std::vector<std::uint8_t>& body, std::string* why);
  void command(Conn& c, std::uint32_t tag, Command cmd);
  void registration(Conn& c, std::uint32_t tag, const Command& cmd);
  std::string classOf(const Command& cmd) const;
};

}  // namespace tarn
