// Operator requests into the rules engine: each request of an object
// becomes an engine request on the object's engine resource (online and
// offline "desiredStatus", "desiredMove", "excluded", and locks through
// lockResource), or removes the engine request a withdrawn request
// (flag bit 0x20000000) had placed. Every engine request carries the
// request's source, a priority word and named variables with its details.
//
// Requests for an object not yet in the engine wait on the object and are
// entered by its mirror (modifyAttrRequests without a list).
//
// Answers: problems go through the bridge's setRc (the code is not reset
// here: the caller, modifyAttr, did); a failed request does not stop the
// others, except a move of something that is not a group, which stops the
// whole list at once (what is left stays on the list).
//
// Thread safety: runs on the thread that holds the engine lock inside a
// sequence (the engine queue thread); the object's lists are taken under
// its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvane/objects/Request.h"
#include "morvane/wexa/WexaRc.h"
#include "wexae.h"

class ResBase;
class WexaBridge;

// The engine priority word of a submitted priority (0, 1, 2: 0x1720000,
// 0x2720000, 0x3720000; any other 0x720000) and source (compared without
// case: "ExtSched" +0x2000, "Automation" +0x4000, "Operator" +0x8000; any
// other source is "UNKNOWN" and adds nothing), with the source's spelling.
struct EnginePriority {
  std::uint32_t word;
  std::string source;
};
EnginePriority enginePriorityWord(std::uint32_t priority, const std::string& source);

// The engine request type of a request's action ("desiredStatus",
// "desiredMove", "excluded", "lock"), and the type a withdrawal removes.
const char* requestTypeOf(std::uint32_t action);
const char* removedTypeOf(std::uint32_t action);

// Enters the requests of `list` (consumed: emptied on every path but the
// refused move) or, without one, the object's waiting requests. With a list
// and an object the engine does not hold yet, the requests wait on the
// object instead. With a list and no simulation running the engine
// evaluates at the end.
void modifyAttrRequests(WexaBridge& bridge, ResBase* res, RequestList* list);

// An engine resource that outlived this node's last mastership still holds
// the operator requests of that time: those of the operator sources whose
// type and source no request of `stored` has are removed, so that the
// engine holds exactly what is stored once `stored` is entered. The
// daemon's own requests (source "zenor") are left alone.
void withdrawUnstoredRequests(WexaBridge& bridge, ResBase* res, const RequestList& stored);

// IXOforEachSelectedResource callback: appends the resource's name (after
// a blank when the text is not empty) and the resource itself; answers 1.
struct NodeCollection {
  std::string text;
  std::vector<IxoResource*> resources;
};
int appendStrNodes(IxoResource* resource, void* context);
