// Text that came from outside the process (a client's program name, a
// resource name, a command's output, a peer's name) on its way to a log, a
// trace, the system log or a terminal. It may hold any byte: a line break
// would forge a log line or a table row, an escape sequence would drive the
// terminal of whoever reads it, bytes that are not UTF-8 make JSON no
// parser takes. Every writer escapes with these, so a text reads the same
// wherever it is written.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

// `text` made safe for one line, every change visible: a backslash becomes
// "\\"; line break, carriage return and tab "\n", "\r", "\t"; any other
// control byte and DEL "\xHH"; a byte that is not part of valid UTF-8
// "\xHH"; control characters of Unicode that move the cursor or reorder
// text (C1 controls, line and paragraph separators, direction marks,
// embeddings, overrides and isolates) "\uHHHH". Other UTF-8 is kept.
std::string escapeText(std::string_view text);

// `text` as valid UTF-8 that still tells every byte: a byte that is not part
// of a valid sequence becomes the four characters "\xHH" and a backslash
// becomes "\\", so an invalid byte and the same four characters typed
// literally read differently; other valid UTF-8 (controls included) is kept.
std::string validUtf8(std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool isValidUtf8(std::string_view text);

// At most `limit` bytes of `text` (cut before a UTF-8 sequence, never inside
// one), and when cut, "...(N bytes more)" after it. For one field of a log
// line, so a megabyte name costs the log a few hundred bytes.
std::string boundedField(std::string_view text, std::size_t limit = 256);

}  // namespace qn
