// Basic types of the rules engine's calls: numbers, name and variable
// arrays, the answer codes, the opaque handles and the callback shapes.
//
// Answer codes (every int-answering call of wexae.h):
//   0        success
//   1 to 4   success with a remark; 4 means "nothing had to be done"
//            (an empty selection cleared, an unchanged cluster name, a
//            request or relationship that was not there to remove)
//   above 4  failure; the call changed nothing unless its comment says so
#pragma once

#include <cstdint>

// The engine's integer: variable numbers, node-mask words, counters.
typedef std::int32_t Ixo_Int;
static_assert(sizeof(Ixo_Int) == 4, "engine numbers are 32-bit");

enum Ixo_AnswerCode : int {
  IXO_RC_OK = 0,
  IXO_RC_NOTHING = 4,        // nothing had to be done
  IXO_RC_UNKNOWN_NAME = 8,   // a name the engine does not hold
  IXO_RC_BAD_ARGUMENT = 12,  // null or empty argument, unknown mode or type
  IXO_RC_BAD_STATE = 16,     // no transaction open, empty selection, wrong kind
  IXO_RC_BAD_WORKITEM = 20,  // a work item that fails the checks
  IXO_RC_NO_MEMORY = 24,
  IXO_RC_NO_SNAPSHOT = 28,  // no valid simulation snapshot; the model is kept
};

// Configuration transaction modes.
enum Ixo_ConfigMode : int {
  IXO_CONFIG_UPDATE = 1,
  IXO_CONFIG_REPLACE = 2,
};

// Relationship walk directions.
enum Ixo_Direction : int {
  IXO_FORWARD = 0,   // relationships that start at the resource
  IXO_BACKWARD = 1,  // relationships that end at it
};

// A list of names: `number` entries at `values`.
struct Ixo_String_Array_Structure {
  Ixo_Int number;
  const char* const* values;
};

// One named value of a request: a number and an optional text (null: none).
struct Ixo_Variable_Structure {
  const char* name;
  Ixo_Int int_value;
  const char* str_value;
};

struct Ixo_Variable_Array_Structure {
  Ixo_Int number;
  const Ixo_Variable_Structure* values;
};

// Opaque to callers; defined in wexae_model.h for the engine itself.
class Ixo_WEXAE;
class IxoResource;
class IxoRequest;
class IxoVote;
class AgentQueue;
class AgentOrder;
class IxoBinderResults;

// Walk callbacks answer 1 to go on and 0 to stop the walk.
typedef int (*Ixo_ResourceCallback)(IxoResource* resource, void* context);
typedef int (*Ixo_PartnerCallback)(const char* relName, const char* partnerName, void* context);
typedef int (*Ixo_VariableCallback)(const char* name, Ixo_Int value, const char* text, void* context);
typedef int (*Ixo_RequestCallback)(IxoRequest* request, void* context);
typedef int (*Ixo_VoteCallback)(IxoVote* vote, void* context);
// One history record: its number, time (seconds since 1970 and
// microseconds; records of one work item share number and time), two more
// numbers (the recorded value and the record's index), a header text (may be
// null) and the message.
typedef int (*Ixo_HistoryCallback)(unsigned number, unsigned seconds, unsigned microseconds, unsigned value,
                                   unsigned index, const char* header, const char* message, void* context);
