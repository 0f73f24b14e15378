// The whole model of an instance as text, for readers and golden files:
// one block per resource in name order, each line one fact of it.
//
//   resource NAME [config CONFIG] [group TYPE] [builtin]
//     policy POLICY VALUE              a group's policy
//     member NAME                      in making order
//     memberpolicy NAME FIRST SECOND   a server group's, by member name
//     agent AGENT ROLE                 agent links, in name order
//     trigger NAME                     in name order
//     rel NAME -> TARGET [config CONFIG]   outgoing, in making order
//     var NAME = NUMBER ["TEXT"]       in name order; no text: none set
//     request TYPE SOURCE value=N priority=0xP third=0xT "COMMENT"
//
// Texts are written as they are, with '"' and '\' escaped and control
// characters as \xNN, so that every fact stays on its line.
//
// Thread safety: as every engine call, by the holder of the engine lock.
#pragma once

#include <string>

#include "wexae_types.h"

// Appends the text to *text. 0; 12 for a null argument.
int IXOwriteModelText(Ixo_WEXAE* instance, std::string* text);

// A dequeued order as one line, for comparing the orders of two runs:
//
//   ROLE ID NAME[ VALUE=NUMBER ["TEXT"]]...   its values in name order
//
// texts escaped as above, the line ended by '\n'. Appends it to *text. 0;
// 12 for a null argument. Callable without the lock, like the other calls
// on a dequeued order.
int IXOwriteOrderText(AgentOrder* order, std::string* text);
