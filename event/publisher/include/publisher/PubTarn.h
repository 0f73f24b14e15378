// The built-in publisher "Tarn": from every accepted resource status row
// that carries automation details (column 70 = 1) it builds one automation
// details order and hands it to the rules-engine bridge, which writes the
// details into the AutomationDetails attribute of the managed resource,
// group or equivalency the row's object reference names.
//
// Detail words (11): for Fixed, Floating, Concurrent and Group: compound,
// desired, observed, binding (bit 0x100 cleared), automation, common
// control, 4, common observed, desired, operational and compound; for an
// Equivalency: 16, 0, observed, 0, 0, 0, 4, 0, 0, 0, 0; otherwise zeros but
// word 6 (4). The active constituent (column 78, "-NONE-" when empty) goes
// with Fixed, Floating and Group rows.
//
// Ownership: the order and its detail array belong to the bridge once
// handed on (processAutomationActions frees them). The object address of
// column 23 is carried, never dereferenced here.
//
// Thread safety: used by the publisher thread only. setActionsHandler is
// called at start-up before publishing begins.
#pragma once

#include <list>

#include "ixo_evt_row.h"

class WEXAQ;
class Action;
using PubActionList = std::list<Action*>;

class PubTarn {
 public:
  static constexpr int kDetailWords = 11;

  explicit PubTarn(WEXAQ* wexaQ);
  ~PubTarn();
  PubTarn(const PubTarn&) = delete;
  PubTarn& operator=(const PubTarn&) = delete;

  // Always 0; rows without details are passed over.
  int publish(void* qxtRow);

  // Builds the order of a row, or null when the row carries none (the
  // caller owns it: delete[] its states, then the order).
  static Action* makeOrder(const ixo_evt_table_row_t* row);

  // How orders reach the bridge's processAutomationActions on the queue
  // (installed by the bridge). Without one the orders are freed unread.
  using ActionsHandler = void (*)(WEXAQ* wexaQ, PubActionList& actions);
  static void setActionsHandler(ActionsHandler handler);

 private:
  WEXAQ* iv_wexaQ;
};
