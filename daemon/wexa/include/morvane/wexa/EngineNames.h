// Engine names and kinds of daemon objects.
//
// Every daemon object the rules engine knows (group, managed resource,
// equivalency, node) has one engine resource, found by name:
//   name/Kind/Class            (name with every "/" written as "?")
//   name/Fixed/Class/node      (a fixed resource; its node's name)
//   ZENOR_Storage/Group        (the daemon's default group, whatever its name)
// An IP version other than 0 and 4 is appended to the name as "_6".
//
// Thread safety: every function may be called from any thread; an object is
// read under its own lock only while its name is copied.
#pragma once

#include "IString.h"
#include "morvane/classes/ResEnums.h"
#include "wexae_types.h"

class ResBase;

// The engine kind of an object: RESGROUP, CONCURRENT_AGGREGATOR (a
// parallel-resource group: registry object type 6), EQUIVALENCY,
// RELATIONSHIP, FLOATING_RESOURCE, CONCURRENT_RESOURCE, FIXED_RESOURCE,
// NODE, a managed resource's simulated type, or UNDEFINED. A group made by
// a simulation is always RESGROUP.
ResKind whatIs(ResBase* obj);

// The kind word of an engine kind ("Unknown" for other kinds); `cleanup`
// asks for the cleanup form ("CleanupFix", "CleanupAnchor").
const char* engineKindWord(ResKind kind, bool cleanup);

// The "resource/nature" number and text an engine kind's resource carries
// (number 0 and a null text for a kind that is not mirrored as a resource).
struct EngineNature {
  Ixo_Int number;
  const char* text;
};
EngineNature engineNature(ResKind kind, bool cleanup);

// The engine name of `res` into `name` and, when given, its class name into
// `className`. `old`: from its previous name; `sim`: the short form of the
// simulation (the name alone, "/" kept). Answers 1 when the object is null,
// no longer live (unless `sim`), has no name, or is a fixed resource without
// a node; else 0. The daemon's default group comes from the object model's
// core (objectCore()).
int engineName(ResBase* res, IString& name, IString* className, bool old, bool sim, bool cleanup);

// The engine name of a managed relationship: its base name ("DependsOn",
// with "/Chosen" for an aggregate's unconditional one) and its condition's
// suffix ("/IfOnline"; none for NOLOCAL after COLLOCATE). A type outside the
// table gives only the suffix.
void makeRelName(bool isAggregate, Relationship rel, Conditional cond, IString& name);

// Whether two objects have the same engine name.
bool engineEquivalent(ResBase* a, ResBase* b);

// Where engineName finds the default group: by default the object model's
// core (objectCore()->getDefaultRG()); null restores that.
using DefaultGroupSource = const ResBase* (*)();
void setEngineDefaultGroupSource(DefaultGroupSource source);

// Installs engineName as ZENOR_WEXA::getName2 (setEngineNamer).
void installEngineNamer();
