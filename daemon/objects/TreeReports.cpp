// Tree locks and tree reports of the engine queue.
#include <vector>

#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"

bool lockTrees(WEXAQ& queue, TreeList& trees, bool force) {
  if (trees.empty()) return true;
  TreeList requests;
  std::vector<Root*> lockedHere;  // roots this call took from unlocked to locked
  for (Root* root : trees) {
    bool newly = false;
    if (!root->shouldLock(&newly)) continue;
    if (newly && root->upRef(false, false)) lockedHere.push_back(root);
    requests.push_back(root);
  }
  if (!queue.enabled() || requests.empty()) return true;
  int rc = queue.invokeWEXA(WexaArgs<LOCK_TREES>{&requests, force}, 1);
  if (rc == 0) {
    for (Root* root : trees) {
      bool newly = false;
      root->mustLock(&newly);
      if (newly) root->upRef(false, false);
    }
    return true;
  }
  // Refused or failed: a command must not go on with some trees locked.
  if (rc == 1) {
    for (Root* root : trees)
      if (root->unLock()) root->decRef(false);
  } else {
    for (Root* root : lockedHere)
      if (root->unLock()) root->decRef(false);
  }
  return false;
}

void informTrees(WEXAQ& queue, TreeList& trees, bool _changed) {
  informTrees(queue.enabled(), trees, _changed);
}

void informTrees(bool queueOn, TreeList& trees, bool _changed) {
  if (queueOn) {
    // The wait for the logic deck happens before treeLock is taken, so that
    // no other command waits behind it.
    for (Root* root : trees) {
      if (_changed) root->setChanged();
      if (!root->isDefined() && root->isValid() && !root->isDeleted()) {
        waitForLogicDeck();
        break;
      }
    }
  }
  treeLock->lock();
  for (auto it = trees.begin(); it != trees.end();) {
    Root* root = *it;
    if (_changed) root->setChanged();
    if (root->toReport() != REPORT_DEFINE_TREE) {
      ++it;
      continue;
    }
    if (queueOn) {
      root->report(false, false);
    } else if (root->unLock()) {
      root->decRef(false);
    }
    it = trees.erase(it);
    root->decRef(false);
  }
  while (!trees.empty()) {
    Root* root = trees.front();
    trees.pop_front();
    if (_changed) root->setChanged();
    bool r;
    if (queueOn) {
      r = root->report(false, false);
    } else {
      r = root->unLock() ? root->decRef(false) : false;
    }
    if (!r) root->decRef(false);
  }
  treeLock->unlock();
}
