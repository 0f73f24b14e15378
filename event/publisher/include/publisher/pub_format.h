// Message texts filled with argument texts, without handing a catalogue
// text to printf as a format.
//
// A message text holds "%s" conversions (filled with the arguments in
// order) and "%%"; a catalogue text is used only when its conversions are
// those of the compiled default text, one for one. Output always fits the
// caller's buffer and is cut at a whole UTF-8 character.
//
// Thread safety: pure functions; output only into the caller's buffer.
#pragma once

#include <cstddef>

// Whether `text` holds exactly the conversions of `reference` in the same
// order: only "%s", "%d" and "%i" without flags, widths or positions, and
// "%%", count.
bool pubConversionsMatch(const char* text, const char* reference);

// Writes `format` into `out` (`size` bytes, always terminated when size >
// 0) with each "%s" replaced by the next of the `count` argument texts (a
// missing or null argument as the empty text) and "%%" by "%"; anything
// else is copied as it stands. Returns the length written.
std::size_t pubFormatTexts(char* out, std::size_t size, const char* format, const char* const* args,
                           int count);

// The longest prefix of `text` (`length` bytes) that ends on a whole UTF-8
// character; returns its length.
std::size_t pubUtf8Prefix(const char* text, std::size_t length);

// Copies `text` into `out` (`size` bytes) cut at a whole UTF-8 character.
std::size_t pubCopyText(char* out, std::size_t size, const char* text);
