// The engine work of the daemon's objects: what each kind does with an item
// that the engine queue thread takes off the queue (installed into the
// object model as its engine work handler).
//
// Reports carry the object's values of the moment the item runs, so that
// changes made while an item waits coalesce into it: at most one state,
// move-state and usability report is pending per object (the object model
// queues a new one only once the handler has taken the last), a resource
// whose state the engine already has is not reported, and the daemon's copy
// of the reported value changes only when the engine took the report, so a
// refused one is repeated by the next.
//
//   resource  REPORT_STATE, REPORT_MOVESTATE (only changes), health and
//             resource-based quorum (whenever they run), REPORT_ACTION (a
//             time-out's result), FLIP_DIRTY_BIT and RESET_AUTOMATION_STATE
//             (parm.ms); only while the engine knows the resource
//   any       MODIFY_ATTRIBUTES: the object's mask, passed on and cleared
//             only while the engine holds the object (a group's companion
//             resource passes it on as its group's); MODIFY_REQUEST
//   node      START_WEXA (the start-up pass: defined in the pass's
//             sequence, mode parm3.i, and excluded when it already is),
//             DEFINE_NODE (once the engine is set up, a node it does not
//             know), EXCLUDE_NODE/INCLUDE_NODE (the node's exclusion
//             becomes parm.b; the engine hears a change, or always with
//             parm3.b), REPORT_STATE, REPORT_NODE_USABILITY_STATE
//   root      the tree's flags decide: a locked tree is left; an invalid
//             defined tree leaves the engine; a pending deactivation is
//             withdrawn; a valid, undefined tree whose base group is there
//             and not in error is defined in mode parm3.i once the engine
//             is set up (a tree the engine refuses stays undefined); a
//             changed one is pushed again. A condemned tree the engine no
//             longer holds is deleted after the drain. `internal` closes
//             the start-up pass's sequence
//
// Thread safety: runs on the engine queue thread (or the thread that runs
// the start-up pass); object fields are read through their accessors, each
// under the object's lock, and no object lock is held while the engine is
// called.
#pragma once

class ResBase;
class WorkBlock;

bool wexaWork(ResBase* obj, WorkBlock* work, bool internal);
// Installs wexaWork as the object model's engine work handler.
void installWexaWork();
// Set once the deck is loaded and the cluster set up (the start-up pass);
// before that node and tree definitions wait for the pass.
void setEngineInitialized(bool v);
bool engineInitialized();
