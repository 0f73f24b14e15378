// The calls the daemon makes on its Tarn session, behind one seam.
//
// The Tarn client layer builds command groups, submits requests with their
// responses, sends groups with a completion record and releases groups only
// through a TarnPort. The daemon's port (QuivSessionPort) forwards to the
// session gpQUIVSession; tests put a double in its place to answer late,
// lose answers, answer with errors or answer before the requester waits.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>

#include "qn/mutex.h"
#include "tarn/QUIV.h"

class TarnPort {
 public:
  virtual ~TarnPort() = default;
  // A new command group (options TN_CMD_GRP_OPTS_NONE); its index.
  virtual unsigned newGroup() = 0;
  virtual void submitRequest(unsigned group, QUIVRequestRootV1* request, QUIVResponseBaseV1* response) = 0;
  virtual bool isGroupEmpty(unsigned group) = 0;
  // `callback` runs once on the dispatch thread after every answer, with
  // the group as its argument; the group's processResponse runs each
  // response's processResponse.
  virtual void sendCommandGroup(unsigned group, QUIVCompletionCallbackV1* callback) = 0;
  // Releases the group; the port frees what it made for it.
  virtual void finishedCommandGroup(unsigned group) = 0;
};

// The daemon's port (null until the session is open).
TarnPort* tarnPort();
void setTarnPort(TarnPort* port);

// The port over a QUIVSessionV1. It owns the command-group objects it makes
// and deletes each when its group is finished (after the group's completion
// has run, or at once for a group never sent).
class QuivSessionPort final : public TarnPort {
 public:
  explicit QuivSessionPort(QUIVSessionV1* session) : session_(session) {}
  ~QuivSessionPort() override;
  unsigned newGroup() override;
  void submitRequest(unsigned group, QUIVRequestRootV1* request, QUIVResponseBaseV1* response) override;
  bool isGroupEmpty(unsigned group) override;
  void sendCommandGroup(unsigned group, QUIVCompletionCallbackV1* callback) override;
  void finishedCommandGroup(unsigned group) override;

 private:
  QUIVCommandGroupV1* find(unsigned group);
  QUIVSessionV1* const session_;
  qn::Mutex mu_;
  std::map<unsigned, QUIVCommandGroupV1*> groups_ QN_GUARDED_BY(mu_);
};

// Told once, on the session's dispatch thread, when the daemon's session
// is lost: after the answers that came before the loss have been delivered
// (the requests still open among them carry TN_E_NO_SESSION) and before the
// dispatch thread ends the daemon. Null: nobody is told. Set before the
// session is opened.
using TarnSessionLostHandler = void (*)();
void setTarnSessionLostHandler(TarnSessionLostHandler handler);

// The daemon's one session (null until opened).
extern QUIVSessionV1* gpQUIVSession;
// Opens gpQUIVSession (level FYI, this node, scope of the peer domain),
// installs its port and starts the session's dispatch thread. Installed as
// the core object's session opener by installTarnSessionOpener.
void openTarnSession(class ZENOR* core);
void installTarnSessionOpener();
