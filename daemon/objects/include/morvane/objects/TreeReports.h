// Tree locks and tree reports through the engine queue: what a command asks
// of the engine before and after it changes the resource trees. They work on
// the object model's roots, so they live with it rather than with the queue.
#pragma once

#include "morvane/objects/ResBase.h"
#include "morvane/shell/WEXAQ.h"

// Asks the engine to lock the trees a command is about to change. True:
// the command may go on (the trees defined to the engine, or all of them
// while the queue is not enabled, are locked, each with one reference);
// false: the engine refused or failed, and every lock taken for the call
// is released again with its reference. Runs without treeLock.
bool lockTrees(WEXAQ& queue, TreeList& trees, bool force);
// Reports every tree of the list (new trees first, then changed and
// deleted ones) and empties it, dropping the list's references. With
// `_changed` every tree is marked changed first. Waits for the logic deck
// before taking treeLock when a new tree is to be defined.
void informTrees(WEXAQ& queue, TreeList& trees, bool changed);
// The same with the queue's state given (`queueOn`: the queue is enabled):
// for the objects, which know the queue only through their core.
void informTrees(bool queueOn, TreeList& trees, bool changed);
