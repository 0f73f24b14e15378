// The two checks an engine action passes before it is carried out: the
// daemon-wide one (quorum, session, the target's node) and the target's own
// (node, group and tree, resource). A check that refuses hands the action
// to the engine with its reason (REJECT_ACTION through the queue, which
// takes the action over and frees it on every path) and answers false; a
// few refusals are silent (a target without a node, a concurrent move
// prepare without supporters) and free the action here. Either way a
// refused action is never touched again by the caller.
//
// Besides deciding, the checks repair a stale engine view: quorum and
// session are given to the engine again when they differ from what it was
// last given (once per change, not once per action), a down node is
// reported again, exhausted retry counters are reset.
//
// Thread safety: the engine queue thread only (the caller of
// processActions). The reported flags are that thread's.
#pragma once

#include <cstdint>
#include <functional>

#include "cu_handle.h"
#include "morvane/wexa/ActionRc.h"
#include "wexae_action.h"

class Node;
class RG;
class ResBase;
class Resource;
class Root;
class WEXAQ;

// What the daemon knows of its standing in the domain.
struct DaemonStanding {
  bool inQuorum = false;
  bool inPendingQuorum = false;
  bool inSession = false;
  // The master's group fell below its quorum count and the domain has not
  // decided since: this may be the smaller side of a split.
  bool awaitingDomainVerdict = false;
};

class ActionChecks {
 public:
  using StandingSource = std::function<DaemonStanding()>;
  // `standing` null: the core object's flags.
  ActionChecks(WEXAQ& queue, StandingSource standing = nullptr);

  // Both checks in order. True: carry the action out; false: the action is
  // gone (rejected or freed).
  bool validate(Action* act, qn_resource_handle* handle, ResBase** supporter);
  bool isActionValid(Action* act);
  bool isTargetValid(Action* act, qn_resource_handle* handle, ResBase** supporter);

  // Whether `res` has an action (`reset` false) or a reset (true) being
  // carried out; kept by the carrying out of actions. Default: none.
  using InProgress = std::function<bool(Resource* res, bool reset)>;
  void setInProgress(InProgress query) { inProgress_ = std::move(query); }
  // The online, offline and reset attempts before the retries are used up;
  // the carrying out of actions sets the daemon's RetryCount before each
  // check (WexaActions::run).
  void setRetryCount(std::uint32_t count) { retryCount_ = count; }

 private:
  bool reject(Action* act, Action_RC reason);
  bool nodeValid(Action* act, Node* node);
  bool groupValid(Action* act, RG* group);
  bool treeValid(Action* act, Root* root);
  bool resourceValid(Action* act, Resource* res, qn_resource_handle* handle, ResBase** supporter);
  bool onlineValid(Action* act, Resource* res, int state);
  bool offlineValid(Action* act, Resource* res, int state);
  bool resetValid(Action* act, Resource* res);
  bool aggregateValid(Action* act, Resource* res, int state, qn_resource_handle* handle, ResBase** supporter);
  // The constituent that drives a move prepare of `res`: the first able
  // one of its cleanup list (objectCore() finds them), or without a list
  // the first able constituent in node-list order; null when none is.
  Resource* cleanupDriver(Resource* res);

  WEXAQ& queue_;
  StandingSource standing_;
  InProgress inProgress_ = [](Resource*, bool) { return false; };
  std::uint32_t retryCount_ = 3;
  bool reportedQuorum_ = true;
  bool reportedPendingQuorum_ = false;
  bool reportedSession_ = true;
};
