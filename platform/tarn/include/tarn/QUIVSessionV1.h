// The Tarn client session and its command groups.
//
// A session is one connection to this node's moxad (the Unix socket
// "/var/qn/run/moxad/tarn" under QN_ROOT). Requests are sent in command
// groups or one at a time; answers and events come back on the session's
// reader thread and are handed to the dispatch thread:
//  1. every response's processResponse, every completion callback and every
//     event callback runs on the session dispatch thread (the thread inside
//     dispatchAndStay), one at a time;
//  2. a sent group's completion callback runs once, after every request of
//     the group is answered; requests and responses stay the caller's and
//     must live until then;
//  3. a registration with TN_REG_OPTS_IMMED_EVAL delivers a first event with
//     the current values and TN_EVENT_IMMED_EVAL;
//  4. after the answer of an unregistration no event reaches its callback.
// When no thread is in dispatchAndStay, a one-shot submitRequest runs its
// response's processResponse on the calling thread (still one at a time
// with every other callback); an RM session (moxa_rmf::RMSession) runs its
// own dispatch thread.
//
// Loss: when the connection to moxad ends, every request still open is
// answered with TN_E_NO_SESSION, every registration gets one last event with
// that error, dispatchAndStay throws QUIVNoSessionV1 once the queue is
// drained, and later submissions throw QUIVNoSessionV1. Requests and events
// of resources served elsewhere: see TarnServer.h (a manager or a peer link
// that goes away answers with TN_E_RM_UNAVAILABLE or TN_E_NODE_UNREACHABLE).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tarn/tn.h"

class QUIVRequestRootV1;
class QUIVResponseBaseV1;
class QUIVCompletionCallbackV1;
class QUIVCommandGroupV1;

namespace tarn {
class ClientSession;  // the session's inner working (src/)
}

// Trace levels of a session (traced to stderr when TN_TRACE is set).
class QUIVTrace {
 public:
  enum QUIVTraceLevel : std::uint32_t {
    QUIV_TRACE_LEVEL_NONE = 0,
    QUIV_TRACE_LEVEL_ERROR = 1,
    QUIV_TRACE_LEVEL_FYI = 2,
    QUIV_TRACE_LEVEL_DETAIL = 3,
  };
};

// The session's failure: a system call or a protocol step failed. what()
// names it; getErrno() is the error number (TN_E_* or errno).
class QUIVOperErrorV1 : public std::runtime_error {
 public:
  QUIVOperErrorV1(const std::string& what, std::uint32_t error) : std::runtime_error(what), error_(error) {}
  std::uint32_t getErrno() const { return error_; }

 private:
  std::uint32_t error_;
};

// The session is not open, or was lost.
class QUIVNoSessionV1 : public QUIVOperErrorV1 {
 public:
  explicit QUIVNoSessionV1(const std::string& what) : QUIVOperErrorV1(what, TN_E_NO_SESSION) {}
};

class QUIVSessionV1 {
 public:
  // Opens the session. `host`: null or "" for this node's moxad; `reserved`
  // must be 0. Throws QUIVNoSessionV1 when moxad cannot be reached.
  QUIVSessionV1(QUIVTrace::QUIVTraceLevel level, const char* host, int reserved, tn_session_opts_t options);
  virtual ~QUIVSessionV1();
  QUIVSessionV1(const QUIVSessionV1&) = delete;
  QUIVSessionV1& operator=(const QUIVSessionV1&) = delete;

  // Runs queued answers and events on the calling thread, waiting for more,
  // until the session is lost (what had come is delivered first) or closed:
  // then it throws QUIVNoSessionV1 (at once on every later call too).
  void dispatchAndStay();

  // Adds `request` with `response` to the group `groupIndex`. Throws
  // QUIVOperErrorV1 for an unknown or sent group, QUIVNoSessionV1 when lost.
  void submitRequest(unsigned groupIndex, QUIVRequestRootV1* request, QUIVResponseBaseV1* response);
  // Sends one request and returns after its response's processResponse ran.
  // Throws QUIVNoSessionV1 when the session is (or gets) lost.
  void submitRequest(QUIVRequestRootV1* request, QUIVResponseBaseV1* response);
  // Sends the group; `callback` runs once after every answer (on the
  // dispatch thread). An empty group completes at once.
  void sendCommandGroup(unsigned groupIndex, QUIVCompletionCallbackV1* callback);
  // Releases the group's index (the group object stays the caller's).
  void finishedCommandGroup(unsigned groupIndex, bool release);

  // The session as a handle of the C interface (valid while the session is).
  tn_session_t getHandle();
  // The name of a class id as a new text (release with free()), or null
  // when no resource manager serves it.
  char* getClassNameById(std::uint32_t classId);

  // Closes the session: dispatchAndStay throws QUIVNoSessionV1, a one-shot submitRequest
  // still waiting gets TN_E_NO_SESSION, and nothing more is delivered (no
  // completion, no event: callbacks may go once close returns).
  void close();
  bool isOpen() const;

  // The node this session's moxad serves.
  std::uint32_t getNodeNumber() const;
  std::string getNodeName() const;

  tarn::ClientSession& impl() { return *impl_; }

 protected:
  // An already-connected session (an RM session or a test).
  explicit QUIVSessionV1(std::unique_ptr<tarn::ClientSession> impl);

 private:
  friend class QUIVCommandGroupV1;
  std::unique_ptr<tarn::ClientSession> impl_;
};
