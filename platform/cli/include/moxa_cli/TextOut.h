// Text that comes from the system (resource names, attribute values,
// subsystem replies) on its way to the administrator's terminal or to a
// script reading --json.
//
// Names are stored as given, so they may hold any byte: a line break would
// forge a table row, an escape sequence would drive the terminal, and bytes
// that are not UTF-8 would make --json output no JSON parser accepts.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace moxa_cli {

// The system's one escape (qn/text_escape.h), the same as in its logs.
// `text` made safe for one line of a terminal, every change visible:
// a backslash becomes "\\"; line break, carriage return and tab "\n", "\r",
// "\t"; any other control byte and DEL "\xHH"; a byte that is not part of
// valid UTF-8 "\xHH"; control characters of Unicode that move the cursor or
// reorder text (C1 controls, line and paragraph separators, direction
// marks, embeddings, overrides and isolates) "\uHHHH". Other UTF-8 is kept.
std::string terminalText(std::string_view text);
// A text of several lines (a subsystem's reply) made safe the same way line
// by line: its line breaks are kept, everything else as terminalText.
std::string terminalLines(std::string_view text);

// `text` as valid UTF-8 for --json: each byte that is not part of a valid
// sequence becomes the four characters "\xHH" and a backslash "\\", so a
// script tells an invalid byte from the same four characters typed
// literally; other valid UTF-8 is kept as it is.
std::string validUtf8(std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool isValidUtf8(std::string_view text);

// An operational state ("OpState") with its name beside the number:
// "1 (online)", "129 (online, manual)", "42" for a number without a name.
std::string opStateText(std::uint32_t state);
// An operational quorum state ("OpQuorumState"): "0 (has quorum)",
// "1 (pending quorum)", "2 (no quorum)".
std::string quorumStateText(std::uint32_t state);

}  // namespace moxa_cli
