// Attribute changes of mirrored objects into the rules engine: the mask of
// what changed (MODIFY_ATTRIBUTES) runs one handler per bit, in the order
// of the bits, each only while the code is still RC_OK. Bit 0x1 (a rename)
// pushes the configuration right after its handler, so that a rename and a
// group attribute change together (0x5) rename first and then rewrite the
// group's attribute variables on the renamed engine resource.
//
// Bits: 0x1 name, 0x2 manual mode (nothing), 0x4 group attributes, 0x8
// managed-resource attributes, 0x10 general attributes, 0x20 an
// equivalency's policy, 0x40 operator requests (WexaRequests.h), 0x80 a
// group's excluded nodes, 0x100 exclude list (nothing), 0x200 allowed nodes
// (nothing here), 0x400 subscriptions (WexaSubscriptions.cpp), 0x800 the
// cleanup list's move eligibility. A mask without any of them answers
// RC_NOGO.
//
// Thread safety: the engine queue thread, inside an open sequence.
#pragma once

#include "morvane/objects/Request.h"
#include "morvane/wexa/WexaRc.h"

class ResBase;
class WexaBridge;

inline constexpr long kAttrName = 0x1, kAttrManual = 0x2, kAttrGroup = 0x4, kAttrManaged = 0x8,
                      kAttrGeneral = 0x10, kAttrPolicy = 0x20, kAttrRequests = 0x40,
                      kAttrGroupExcluded = 0x80, kAttrExcludeList = 0x100, kAttrAllowedNodes = 0x200,
                      kAttrSubscriptions = 0x400, kAttrCleanup = 0x800;
inline constexpr long kAttrKnownBits = 0xFFF;

class WexaAttrChanges {
 public:
  // `requests` is the list for bit 0x40 (consumed as modifyAttrRequests
  // does; null: the object's waiting requests).
  static WEXA_RC modifyAttr(WexaBridge& bridge, ResBase* res, long what, RequestList* requests);

  static void modifyAttrName(WexaBridge& bridge, ResBase* res);
  static void modifyAttrRG(WexaBridge& bridge, ResBase* res);
  static void modifyAttrAttr(WexaBridge& bridge, ResBase* res);
  static void modifyAttrPolicy(WexaBridge& bridge, ResBase* res);
  // "resource/exclude/list" of a group: the count and the blank-joined
  // engine names of its excluded nodes (0 and no text without any).
  static void modifyAttrRGExcludeList(WexaBridge& bridge, ResBase* res);
  // The members of an aggregate on its cleanup list are move-eligible
  // ("status/move" bit 0x4000 clear), the others not; an empty list makes
  // every member eligible.
  static void modifyAttrCleanup(WexaBridge& bridge, ResBase* res);
  // The agent's "SubscribeEvent/<consumer>/<family>" relationships to the
  // object's engine resource (and, for equivalencies, floating and
  // concurrent resources with `updateConfig`, to the members it selects),
  // "flag/is/subscribed" and, for a subscription that asks for the initial
  // event, "resource/initial/event". With `updateConfig` (an attribute
  // change) the relationships are made anew in an update of their own;
  // without it (inside a push) they are only added. A constituent takes
  // its aggregate's subscriptions.
  static void modifyAttrSubscriptionList(WexaBridge& bridge, ResBase* res, bool updateConfig);
};
