// The class actions of "Quor.ZENORControl": configCoordination (node
// exclusion), zaldiag (diagnosis by name or handle), zalQXT (an engine
// command buffer), CompleteMigration, zalsimul (simulation), handleDirtyBit,
// controlAutomationEngine and the event subscriptions; and the answer of
// the identifiers that carry no behaviour (0x1000e). The engine bridge is
// reached through the core (ControlCore).
//
// zalQXT takes its buffer as a binary ("QXTInput", QN_BINARY_PTR) and runs
// it only when the buffer is whole: its head, declared length and check
// sum are good; any other buffer is refused as invalid input before the
// engine sees it. A subscription is kept by the master that accepted it,
// for the objects named, and is not replicated: it lasts until the master
// changes.
//
// Every action it takes answers exactly once: an output or an error, then
// complete (or a redirect on a node that is not the master). Actions that
// change state (node exclusion, migration, a dirty-bit flip, starting or
// stopping the engine, engine command buffers, subscriptions) pass the
// core's command gate first, as attribute changes do, and their rows carry
// the framework's "changes state" mark, so only callers with authority
// reach them; queries stay open.
//
// Thread safety: from any command thread, concurrently. The core and the
// cleanup list must outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/qn_value.h"

class ControlCleanupList;
class ControlCore;
class ControlResponse;

enum ControlActionId : std::uint32_t {
  kActConfigCoordination = 0,
  kActZaldiag = 1,
  kActZalReplaceConfig = 2,
  kActZalQXT = 3,
  kActCompleteMigration = 4,
  kActReplaceConfigClient = 5,
  kActZalsimul = 8,
  kActHandleDirtyBit = 9,
  kActControlAutomationEngine = 10,
  kActSubmitSubscription = 11,
  kActListSubscription = 12,
  kActZaldiagHandle = 13,
  kControlActionCount = 14,
};

// The class action rows (row = action id; rows 6 and 7 are unused
// placeholders so that the ids keep their values).
std::span<const moxa_rmf::RMActionDefs> controlClassActions();

// A resource handle written as six hexadecimal numbers separated by blanks
// (the header's two 16-bit halves, then the four 32-bit ids); false for any
// other text.
bool parseHandleText(const char* text, qn_resource_handle* handle);
// Whether zaldiag diagnoses `name` by its engine name rather than as a
// handle text: it holds a "/" or is "Cluster" or "ALL" in any case.
bool diagnosedByName(const char* name);
// zaldiag's answer for a handle that no object has.
inline constexpr char kHandleNotRecognized[] = "Resource handle not recognized\n";
// Whether an engine command buffer is whole: its head, length and check
// sum (the XOR of its words is 0) are good.
bool goodCommandBuffer(const qn_binary_t* buffer);

class ControlActions {
 public:
  ControlActions(ControlCore& core, ControlCleanupList& cleanup);

  // Answers action `id` with input `in` (may be null) through `r`, once.
  void invokeClassAction(ControlResponse& r, std::uint32_t id, const qn_structured_data* in);

 private:
  void configCoordination(ControlResponse& r, const qn_structured_data* in);
  void completeMigration(ControlResponse& r, const qn_structured_data* in);
  void handleDirtyBit(ControlResponse& r, const qn_structured_data* in);
  void controlAutomationEngine(ControlResponse& r, const qn_structured_data* in);
  void zaldiag(ControlResponse& r, std::uint32_t id, const qn_structured_data* in);
  void zalQXT(ControlResponse& r, const qn_structured_data* in);
  void zalsimul(ControlResponse& r, const qn_structured_data* in);
  void submitSubscription(ControlResponse& r, const qn_structured_data* in);
  void listSubscription(ControlResponse& r, const qn_structured_data* in);

  ControlCore& core_;
  ControlCleanupList& cleanup_;
};
