// The rules engine's calls, as the recovery daemon makes them.
//
// One engine instance (Ixo_WEXAE) holds configurations ("ZENOR Config",
// "ZENOR Resources", "ZENOR Nodes", "ZENOR Dynamic Resources" and any other
// name a caller opens) of resources; a resource carries named variables (a
// number and a text each) with their history, requests keyed by (type,
// source), links to agent roles and triggers, and relationships by name to
// other resources. Groups ("Zenor", "Server", "Move") are resources with
// members and policies. The daemon's software agent has an agent queue of
// orders. Two selections steer the changes: the resource selection (what
// most changes act on) and the agent selection (the agent or group that
// links and members go to).
//
// Thread safety: the instance has no lock of its own. Every call on an
// instance, on its resources, requests, votes and agent queues is made by
// the thread that holds the engine lock (Ixo_Lock of ixolock.h, obtained in
// mode 1 or 2, re-entrant for its holder); callbacks run synchronously on
// that thread and may call back into the engine. Callable without the lock:
// new_Ixo_WEXAE, delete_Ixo_WEXAE (once no other thread uses the instance),
// the AgentOrder calls on an order the caller has dequeued, delete_AgentOrder,
// the daemon-callback registration (wexae_callbacks.h) and ActTypeString.
//
// Answers: see wexae_types.h. A failing call changes nothing unless its
// comment says otherwise. Names are compared exactly (case matters).
//
// Changes outside a transaction: variables, requests, selections, deletion
// and relationship removal work at any time; creating resources and groups,
// adding relationships, links and members need an open transaction and
// belong to its configuration.
//
// Replace transactions (mode 2) of configuration X: a resource of X that is
// created again (made again) before the transaction completes keeps its
// variables, history, requests and run-time state and drops, on its first
// make, the relationships it sources, the memberships, agent links,
// triggers and policies it had under X; the push makes them again.
// Resources of X neither made again nor kept (IXOinsKeepResource, or all at
// once: IXOinsKeepRest) are deleted when the transaction completes; a resource
// made again whose part of X comes out as it was is no change of the model's shape.
// Relationships tagged with another configuration, and relationships of
// resources of other configurations (the agent's subscriptions, nodes,
// the cluster), are untouched.
//
// Buffers handed out (work-item output texts, saved loop-protection texts)
// come from malloc and are released by the caller with free().
#pragma once

#include <list>

#include "IFile.h"
#include "IString.h"
#include "ixolock.h"
#include "wexae_types.h"

// ---- Instance ---------------------------------------------------------
// Never null (a failed allocation throws std::bad_alloc). The new instance
// holds the engine's global resource "IxoGlobals".
Ixo_WEXAE* new_Ixo_WEXAE();
// Deletes the instance and every resource; an agent queue that was handed
// out stays valid until delete_AgentQueue. Null is ignored.
void delete_Ixo_WEXAE(Ixo_WEXAE* instance);
// Empties the model (resources, configurations, requests, selections,
// transactions, the cluster name) and makes the built-in resources again
// ("IxoGlobals" and each software agent's resource). Kept: the logic deck,
// the software agents and their agent queues (emptied; the same objects),
// the levels. 28 (IXO_RC_NO_SNAPSHOT) while a simulation whose snapshot failed
// runs (nothing is changed).
int Ixo_WEXAE_reinit(Ixo_WEXAE* instance);

// 0; 4 when the name is already set; 12 for a null or empty name.
int IXOinsSetClusterName(Ixo_WEXAE* instance, const char* name);
// Code level and trace level (the trace level also filters the engine's own
// trace through the daemon's callbacks). Always 0.
int IXOsetCodeLevel(Ixo_WEXAE* instance, unsigned level);
int IXOsetTraceLevel(Ixo_WEXAE* instance, unsigned level);

// ---- Software agent and agent queue ---------------------------------
// Defines a software agent and its resource of the same name (selectable by
// name, a source of relationships). 0; 4 when already defined; 12 for a
// null or empty name or a name a resource already has.
int IXOdefineSoftwareAgent(Ixo_WEXAE* instance, const char* name);
// The agent queue of the named software agent (null: the first defined);
// null when there is none. Every call answers the same object for an
// agent, also after Ixo_WEXAE_reinit. The caller releases it once with
// delete_AgentQueue; it stays usable until then, also after the instance is
// deleted (it then stays empty).
AgentQueue* IXOgetAgentQueue(Ixo_WEXAE* instance, const char* agentName = nullptr);
void delete_AgentQueue(AgentQueue* queue);
// 1 while the queue holds orders, else 0 (also for null).
int AgentQueueHasMoreOrders(AgentQueue* queue);
// The oldest order, now the caller's (delete_AgentOrder); null when empty.
AgentOrder* AgentQueueDequeue(AgentQueue* queue);
void delete_AgentOrder(AgentOrder* order);
// The order's role text ("ClusterManager", "CMObserver", "BasicAgent"),
// its id (a single bit) and the name of the engine resource it concerns.
// The texts live as long as the order.
const char* getOrderRole(AgentOrder* order);
unsigned getOrderId(AgentOrder* order);
const char* getOrderName(AgentOrder* order);
// Looks up a named value of the order: 0 and *number (and *text, when
// given: the text or null) when found; 8 when not found (*number 0, *text
// null). The text lives as long as the order.
int find_inAgentOrder(AgentOrder* order, const char* name, Ixo_Int* number, const char** text);

// ---- Configuration transactions ---------------------------------------
// Opens a transaction on the named configuration (made on first use) in
// mode 1 (update) or 2 (replace). Transactions nest: the innermost open one
// is the current one. 0; 12 for a null or empty name or another mode.
int IXOinsUpdateConfiguration(Ixo_WEXAE* instance, const char* name, int mode);
// Completes the current transaction; a replace then deletes the resources of
// its configuration that were not made again. 0; 16 when none is open.
int IXOinsCompleteConfiguration(Ixo_WEXAE* instance);
// Inside an open replace of the named resource's configuration: the
// resource stays as it is (kept at the completion, nothing of it dropped),
// as if the push had made it again unchanged, for a caller that knows a
// tree did not change and would otherwise push it again whole. 0; 12 for
// a null or empty name; 8 for an unknown name; 16 when no replace of its
// configuration is open.
int IXOinsKeepResource(Ixo_WEXAE* instance, const char* name);
// Inside an open replace (the current transaction): every resource of its
// configuration that the push does not make again stays as it is, as if
// each were kept by IXOinsKeepResource, for a caller that pushes a few
// changed trees and keeps all the others (one call instead of one a name;
// the completion then costs what was made). 0; 16 when the current
// transaction is no replace.
int IXOinsKeepRest(Ixo_WEXAE* instance);
// How many resources the named configuration holds now (*count), for a
// caller that checks the engine still holds only what it pushed itself
// before it keeps the rest. 0; 8 for a configuration never used (*count
// 0); 12 for a null or empty name or a null count.
int IXOgetConfigurationSize(Ixo_WEXAE* instance, const char* name, Ixo_Int* count);

// ---- Objects ------------------------------------------------------------
// Creates a plain resource, or makes an existing one again, in the current
// transaction's configuration; the selection then holds that resource
// alone. A resource of another configuration is only selected. 0; 12 for a
// null or empty name, a name with "*" or a built-in name; 16 without an
// open transaction.
int IXOinsCreateResource(Ixo_WEXAE* instance, const char* name);
// The same for a group of type "Zenor", "Server" or "Move" (12 otherwise).
// A plain resource made again as a group becomes one, and the reverse drops
// the group's members and policies.
int IXOinsCreateGroup(Ixo_WEXAE* instance, const char* type, const char* name);
// Deletes every selected resource with its relationships (both ways),
// memberships and requests; the selection is then empty. 0; 4 when nothing
// is selected.
int IXOinsDeleteResource(Ixo_WEXAE* instance);
// Null for an unknown or null name.
IxoResource* IXOfindResource(Ixo_WEXAE* instance, const char* name);
const char* IxoResourceGetName(IxoResource* resource);

// Group policies: `policy` 1 with a preference count, for a server group.
// 0; 8 when the resource is not a group.
int IXOsetGroupPolicy(IxoResource* group, Ixo_Int policy, Ixo_Int value);
// The member policy of `memberName` in `group` (two numbers). 0; 8 for a
// group that is not one or an unknown member.
int IXOsetGroupMemberPolicy(Ixo_WEXAE* instance, IxoResource* group, const char* memberName, Ixo_Int first,
                            Ixo_Int second);

// ---- Resource selection -------------------------------------------------
// 0; 4 when it was already empty.
int IXOinsClearResourceSelection(Ixo_WEXAE* instance);
// Adds the named resources. A name holding "*" is a pattern in which "*"
// stands for any text (the one pattern "*" selects every resource, in name
// order). Unknown names: the others are still added and the answer is 8.
// A pattern that matches nothing answers 4. 12 for a null array or a null
// name in it.
int IXOinsAddByName(Ixo_WEXAE* instance, const Ixo_String_Array_Structure* names);
// Removes the named resources from the selection (patterns as above).
// 0; 8 when a name is unknown; 12 for a null array.
int IXOinsRemoveByName(Ixo_WEXAE* instance, const Ixo_String_Array_Structure* names);
// Adds what the selected resources reach by relationships named in
// `relNames` (a null-terminated list; a name also matches relationship names
// that continue with "/", so "Selects" matches "Selects/2"), in `direction`
// (0 forward to targets, 1 backward to sources), `levels` steps deep (0: as
// deep as they go). 0; 12 for a null list or a direction other than 0, 1.
int IXOinsAddByRelationship(Ixo_WEXAE* instance, unsigned levels, int direction, const char* const* relNames);
// Keeps the selected resources whose variable `name` has one of the `count`
// numbers at `values` (an absent variable reads 0). 0; 12 for a null name or
// values with a positive count.
int IXOinsFilterByVariableValues(Ixo_WEXAE* instance, const char* name, Ixo_Int count, const Ixo_Int* values);
// Calls `callback` for each selected resource, in selection order, until it
// answers 0. The walk runs over a copy taken at the start; a resource deleted
// meanwhile is skipped. 0; 12 for a null callback.
int IXOforEachSelectedResource(Ixo_WEXAE* instance, Ixo_ResourceCallback callback, void* context);
// Sets the number of a variable (text cleared) on every selected resource.
// 0; 4 when nothing is selected; 12 for a null name.
int IXOinsSetSingleNumericVariable(Ixo_WEXAE* instance, const char* name, Ixo_Int value);

// ---- Agent selection, links, members -----------------------------------
// 0; 4 when it was already empty.
int IXOinsClearAgentSelection(Ixo_WEXAE* instance);
// Adds a software agent or a group to the agent selection. 0; 8 for a name
// that is neither.
int IXOinsSelectAgent(Ixo_WEXAE* instance, const char* name);
// Links every selected resource to the given roles of every selected
// software agent. 0; 12 for a null or empty array; 16 when no resource or
// no software agent is selected.
int IXOinsLinkToAgent(Ixo_WEXAE* instance, const Ixo_String_Array_Structure* roles);
// Links every selected resource to the named triggers. 0; 12; 16 as above.
int IXOinsLinkToTrigger(Ixo_WEXAE* instance, const Ixo_String_Array_Structure* triggers);
// Adds the named resource as a member of every selected group (in the
// current transaction's configuration). 0 (also when already a member);
// 8 unknown member; 12 when the member would contain its group; 16 without
// an open transaction or a selected group.
int IXOinsAddGroupMember(Ixo_WEXAE* instance, const char* memberName);

// ---- Relationships ---------------------------------------------------
// Adds relationship `relName` from every selected resource to `targetName`,
// tagged with the current transaction's configuration. Adding one that
// exists keeps it where it is (its tag becomes the current one). 0; 8 for
// an unknown target; 12 for a null or empty name; 16 without an open
// transaction or with an empty selection.
int IXOinsAddRelationship(Ixo_WEXAE* instance, const char* relName, const char* targetName);
// Removes from every selected resource the relationships to `targetName`
// named `relName` (prefix 0) or whose names begin with `relName` (prefix 1).
// 0 when one went; 4 when none matched (also for an unknown target or an
// empty selection); 12 for a null argument.
int IXOinsRemoveRelationship(Ixo_WEXAE* instance, const char* relName, const char* targetName, int prefix);
// Calls `callback` once per relationship of `resource` in `direction` with
// the relationship's name and the partner's name, in the order the
// relationships were made, until it answers 0. The walk runs over a copy, so
// callbacks may change relationships. 0; 12 for a null argument.
int IXOResourceForEachRelationshipPartner(IxoResource* resource, int direction, Ixo_PartnerCallback callback,
                                          void* context);

// ---- Variables --------------------------------------------------------
// Sets number and text (null: no text). 0; 12 for a null resource or name.
int IXOResourceSetVar(IxoResource* resource, const char* name, Ixo_Int value, const char* text);
// Sets the number; the text is cleared.
int IXOResourceSetVarInt(IxoResource* resource, const char* name, Ixo_Int value);
// An absent variable reads 0 and no text (null).
Ixo_Int IXOResourceGetVarInt(IxoResource* resource, const char* name);
// The text lives until the variable changes or the resource goes.
const char* IXOResourceGetVarStr(IxoResource* resource, const char* name);
// Variables in name order. 0; 12 for a null argument.
int IXOResourceForEachVariable(IxoResource* resource, Ixo_VariableCallback callback, void* context);
// Adds the variable's current value to the resource's history (the last 64
// records are kept). 0; 8 when the variable is absent; 12 for null.
int IXOResourceRecordVariableHistory(IxoResource* resource, const char* name);

// ---- Requests and votes -------------------------------------------------
// Places a request on every selected resource; one of the same (type,
// source) is replaced. `third`, `fourth` and `fifth` are kept with it; the
// variables (may be null) are copied. 0; 12 for a null or empty type, a
// null source or a bad variable array; 16 when nothing is selected.
int IXOinsAddRequest(Ixo_WEXAE* instance, const char* type, const char* source, const char* comment,
                     Ixo_Int value, Ixo_Int priority, Ixo_Int third, Ixo_Int fourth, Ixo_Int fifth,
                     const Ixo_Variable_Array_Structure* variables);
// Removes the (type, source) request from every selected resource. 0; 4 when
// a selected resource had none; 12 for null; 16 when nothing is selected.
int IXOinsRemoveRequest(Ixo_WEXAE* instance, const char* type, const char* source);
// The resource's requests in the order they were placed.
int IXOforEachRequest(IxoResource* resource, Ixo_RequestCallback callback, void* context);
const char* IXORequestGetType(IxoRequest* request);
const char* IXORequestGetSource(IxoRequest* request);
const char* IXORequestGetComment(IxoRequest* request);
unsigned IXORequestGetOrderId(IxoRequest* request);  // the request's value
unsigned IXORequestGetPriority(IxoRequest* request);
// 1 for a lock request that the engine has granted ("lock/status" 1 with
// the top bit masked), else 0.
int IXORequestIsLocked(IxoRequest* request);
// The votes that bear on the resource; handles are valid during the
// callback only.
int IXOforEachVote(IxoResource* resource, Ixo_VoteCallback callback, void* context);
const char* IXOVoteGetType(IxoVote* vote);
const char* IXOVoteGetSource(IxoVote* vote);
unsigned IXOVoteGetOrderId(IxoVote* vote);
unsigned IXOVoteGetPriority(IxoVote* vote);
const char* IXOVoteGetOwnerResource(IxoVote* vote);  // the name of the resource voting
// 1 when the vote wins among the votes of its type on `resource`: the
// highest priority, the earliest placed on a tie.
int IXOVoteIsWinning(IxoVote* vote, IxoResource* resource);

// ---- Work items and evaluation -------------------------------------
// Opens a work item (the unit that history records share). 0; 4 when one
// is open already (it goes on).
int IXOinsStartWorkitem(Ixo_WEXAE* instance);
// Evaluates and closes the work item (also when none is open, as after a
// redone confirmation). With `output` given, *output is a short summary from
// malloc (free() it) and *outputLength its length when that is given. 0.
int IXOinsEndWorkitem(Ixo_WEXAE* instance, char** output, unsigned* outputLength);
// Runs a work item in the container format of the encoder library
// (ixo_qxt.h): a logic deck (kind 1) is loaded, a command buffer (kind 2)
// runs its command texts (docs/formats/engine-command-buffer.md); then the engine
// evaluates. A buffer that fails the checks (fewer than 28 bytes, no
// byte-order mark, a bad declared length, shorter than declared, words that
// do not XOR to 0, a bad layout) or of another kind answers 20 and is not
// run. *output (from malloc) holds the answer text, also for a refusal. 0;
// 4 when a command was not understood.
int IXOinsExecuteWorkitem(Ixo_WEXAE* instance, const void* buffer, long length, char** output,
                          unsigned* outputLength);
// Evaluates the model: the decision step (docs/formats/engine-scenario.md
// shows what it decides) leaves its orders and observations in the first
// software agent's queue, places its own requests (calling the daemon's
// ZENOR_notifyNewRequest), hands its events to publish_events, records the
// binder results and consumes the suspend-reset mark. 0.
int IXOinsEvaluate(Ixo_WEXAE* instance);

// ---- Loop protection -----------------------------------------------------
// Marks that the next evaluation must not reset loop protection. 0.
int IXOsetSuspendResetLoopProtection(Ixo_WEXAE* instance, int suspend);
// Clears the loop-protection data. 0.
int IXOresetLoopProtection(Ixo_WEXAE* instance);
// Appends one text per loop-protection entry ("<count> <resource name>",
// from malloc, the caller's) to *saved. 0; 12 for null.
int IXOsaveBindLoopProtectionData(Ixo_WEXAE* instance, std::list<char*>* saved);
// Replaces the data by the saved texts (read, not freed; texts that do not
// parse are skipped). 0; 12 for null.
int IXOrestoreBindLoopProtectionData(Ixo_WEXAE* instance, const std::list<char*>* saved);

// ---- Diagnosis ------------------------------------------------------
int IXOResourceForEachHistoryMsg(IxoResource* resource, Ixo_HistoryCallback callback, void* context);
// Engine-wide records: transactions, creations and deletions, work items.
int IXOforEachGlobalHistoryMsg(Ixo_WEXAE* instance, Ixo_HistoryCallback callback, void* context);
// The results of the last evaluation (never null for an instance); owned by
// the instance, valid until the next evaluation.
const IxoBinderResults* IXOgetLastBinderResults(Ixo_WEXAE* instance);
const char* IXOgetLastBinderLog(Ixo_WEXAE* instance);
// Appends a printable dump of binder results under `title` to `text`.
void dump_bp(const IxoBinderResults* results, IString& text, const char* title);

// ---- Simulation ------------------------------------------------------
// A simulation run: RecordSnapshot keeps the whole model in memory
// (verified by a full round trip before it is accepted) and writes it to
// `file` as well; the run may then delete and re-initialise the model;
// InitLoad, Load and Restore bring the snapshot back, from the file when
// it reads back identical to the memory copy, else from the memory copy;
// PersistencyCompletion ends the run and drops the snapshot.
// When the snapshot cannot be made, RecordSnapshot answers 28 and the model
// is frozen until PersistencyCompletion: every change answers 28 and
// changes nothing, so the live model stays as it was.
int IXOsimulationPersistencyCompletion(Ixo_WEXAE* instance);
// 0; 4 when the file could not be written (the memory copy stands); 28.
int IXOsimulationRecordSnapshot(Ixo_WEXAE* instance, IFile* file);
// Reads the snapshot back and hands out its cluster name, format stamp,
// creation time and configuration names (texts owned by the instance,
// valid until the next simulation call) and its resource count. 0; 4 when
// the file was missing, unreadable or different (the memory copy is used);
// 28 without a snapshot.
int IXOsimulationInitLoad(Ixo_WEXAE* instance, IFile* file, const char** clusterName, const char** format,
                          const char** created, const char** configurations, Ixo_Int* resourceCount);
// Builds the model of the snapshot aside (the live model is untouched).
int IXOsimulationLoad(Ixo_WEXAE* instance, IFile* file);
// Makes the built model the live one (loading first when Load was not
// called). 0; 28 without a snapshot.
int IXOsimulationRestore(Ixo_WEXAE* instance, IFile* file);
// The model's generation: the number of completed transactions.
unsigned long IXOgetConfigPointerValue(Ixo_WEXAE* instance);
