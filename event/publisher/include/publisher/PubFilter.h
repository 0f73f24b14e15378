// The event filter: decides for every event row of the rules engine
// whether it is published, and completes it on the way (category, the
// administrator's names, request texts, common states, reasons, severity,
// message).
//
// checkEventAttributes answers 0 (publish) or 1 (ignore, with one trace line
// that says why); the row is changed in place either way. The filter keeps
// nothing between rows.
//
// Thread safety: one thread at a time per filter; the reason-list buffer is
// per thread.
#pragma once

#include <string>

#include "ixo_evt_row.h"
#include "ixo_state.h"

class PubFilter {
 public:
  PubFilter() = default;

  int checkEventAttributes(ixo_evt_table_row_t* row);
  void createAttributeEventReason(ixo_evt_table_row_t* row);
  void createCommonAttributes(ixo_evt_table_row_t* row);
  // class:name[:node] from name/type/class[/node] ("?" in the name read as
  // "/"): 0 with both outputs appended to, 1 when not an engine name
  // (outputs untouched).
  static int translateResourceName(const char* engineName, std::string& newName, std::string& typeWord);

  void createAttributeCommonControl(const ixo_evt_table_row_t* row, int index, ixo_state_status_t* status);
  void createAttributeCommonObservedOperational(const ixo_evt_table_row_t* row, int index,
                                                ixo_state_status_t* observed, ixo_state_status_t* operational,
                                                ixo_state_status_t* compound);
  void createAttributeCommonDesired(const ixo_evt_table_row_t* row, int index, ixo_state_status_t* status);

  static int checkStatusChanged(int reasonNum, int param1, int param2);
  static int checkStartedFinished(int reasonNum, int param1, int param2, int param3, int param4);
  static int checkProblem(int reasonNum, int param1, int param2, int param3, int param4);
  static int checkWarning(int reasonNum, int param1, int param2, int param3);
  static int checkOk(int reasonNum, int param1, int param2, int param3, int param4, int param5);
  static int checkConfigChanged(int reasonNum, int param1, int param2);
  static int checkDefaults(int reasonNum, int maxReason, int param1);
};
