// The parts of the bridge joined in the running daemon.
//
// wireEngineQueue makes a queue the daemon's: its bridge hands every
// observation of a drain to an observer of its own (and the drain's cleanup
// constituent relationships to it), and the queue's actions are checked and
// carried out over the daemon's Tarn port, whose answers come back to the
// same handling, which also keeps the resources' running time-outs (their
// cancel*TO reach it). The daemon's time-out pass (startActionTimeOuts) fires the
// due time-outs of that handling from the timer worker at every timer pass.
// A lost Tarn session settles every action in flight at once and is then
// told to the engine and to the resources of every node (core object work
// SET_SESSION on the queue); a node's state report tells the resources of
// that node whether it joined or failed.
//
// Ownership: the handling made for a queue lives until the next queue is
// wired, or until unwireEngineQueue; the queue must outlive it or be
// unwired first.
//
// Thread safety: wireEngineQueue and unwireEngineQueue run before the queue
// runs and after it stopped; the time-out pass start and stop may be called
// from any thread; the session loss runs on the session's dispatch thread;
// the two engine work functions on the engine queue thread.
#pragma once

#include <functional>
#include <vector>

class Node;
class StateReplication;
class WexaActions;
class WexaHost;
class WexaQueue;
class ZENOR;

void wireEngineQueue(WexaQueue& queue, WexaHost& host);
// Takes the handling away from the queue and the Tarn layer and frees it
// (the time-out pass is stopped first).
void unwireEngineQueue();
// The handling of the wired queue (null while none is wired).
WexaActions* daemonActions();

// Where the replication rows of each drain of a daemon bridge go (the
// control class's cleanup list, which writes them to the registry); set
// before the queue thread makes its bridge. Empty: the drain's default.
using DrainReplicationSink = std::function<void(const std::vector<StateReplication>&)>;
void setDrainReplicationSink(DrainReplicationSink sink);

// Every timer pass of gpTimerWorkerThread fires the due time-outs; started
// once however often it is called, stopped by stopActionTimeOuts (which
// waits for a pass that runs).
void startActionTimeOuts();
void stopActionTimeOuts();
bool actionTimeOutsRunning();

// The daemon's Tarn session is lost: the core object is out of session,
// the actions in flight go back to the engine as lost, and SET_SESSION work
// of the core object is queued.
void engineSessionLost();
// The daemon's Tarn session is back: the core object is in session again
// and SET_SESSION work of the core object is queued, which tells the engine
// and makes every node's resources report their states again. (The Tarn
// layer opens its session once today and ends the daemon when it is lost;
// a layer that opens it again calls this.)
void engineSessionRegained();
// The core object's SET_SESSION work: when the session differs from what
// the engine was last told, the engine is told and every node's resources
// hear of the loss or the return.
void engineSessionWork(ZENOR* core);
// The start-up pass told the engine `inSession`.
void engineSessionReported(bool inSession);
// After a node's state report: its resources hear that it joined (up) or
// failed.
void engineNodeStateWork(Node* node);

// A node's DELETE_NODE work: an engine that knows the node hears that it
// is deleted; either way its resources hear that it is undefined (the fixed
// ones stop reporting), a suspension of it ends, and the node is marked for
// deletion. Answers what the node's deleteMe(false) answers (true: gone).
bool engineNodeDeleteWork(Node* node);
// A node's SUSPEND_NODE work, for a node the engine knows or one that is
// suspended: the engine hears it. `suspend` true (the node left): the
// engine keeps the node's resources where they are for the core object's
// resource reset time-out (on qn::clock()), after which SUSPEND_NODE work
// with false is queued for the node; false: the suspension ends. A running
// suspension holds one reference on its node.
void engineNodeSuspendWork(Node* node, bool suspend);
bool nodeSuspended(Node* node);
// Ends the suspensions that are due (the time-out pass calls it at every
// timer pass; tests after moving the clock); how many ended.
int expireNodeSuspensions();
// Drops every running suspension without telling the engine: for the end
// of a queue (unwireEngineQueue) or of a test.
void stopNodeSuspensions();
