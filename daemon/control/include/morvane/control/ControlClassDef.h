// The class definition record of "Quor.ZENORControl" for the framework:
// its twelve persistent class attributes (the rows of its class table), its
// five dynamic class attributes and its class actions, no resources.
//
// Thread safety: a constant; the record and its rows live for the program.
#pragma once

#include "moxa_rmf/RMClassRecords.h"

inline constexpr std::uint32_t kControlClassProperties = 0x5;

const moxa_rmf::RMClassDef& ZENORControlClassDef();

// The class's help: one text per action id (empty for the ids that are no
// action), what it takes and answers and how long what it does lasts.
// The Tarn link carries no action definitions yet, so clients read these
// texts in docs/control-class.md, which lists every action with its input,
// output and whether it changes state; a text changed here is changed there.
const char* controlActionHelp(std::uint32_t actionId);
