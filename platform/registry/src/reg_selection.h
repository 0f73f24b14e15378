// Selection strings: parsed into an SQL condition over the table's own
// generated column names, with every literal bound as a parameter. Nothing
// of the selection's text is pasted into SQL.
//
// Grammar (whitespace between tokens is free):
//   selection  := blank | or
//   or         := and ( "||" and )*
//   and        := unary ( "&&" unary )*
//   unary      := "!" unary | "(" or ")" | comparison
//   comparison := NAME op literal | NAME ["not"] "like" STRING
//   op         := "==" | "=" | "!=" | "<>" | "<" | "<=" | ">" | ">="
//   literal    := STRING | NUMBER
//   STRING     := "..." | '...'   (backslash takes the next character as it is)
//   NUMBER     := [+-] digits [. digits] [e [+-] digits] | [+-] 0x hexdigits
// Names are attribute names of the table. Numbers compare with number
// columns, texts with text columns (like: '%' any run, '_' one character,
// case-sensitive) and handle columns (a handle's six- or five-word text,
// == and != only). A column without a value compares as its default or
// empty value, as a read would show it.
#pragma once

#include <string>
#include <vector>

#include "reg_store.h"

namespace moxa_rmf::regdetail {

// Limits that keep a hostile selection cheap to refuse.
inline constexpr size_t kMaxSelectionLength = 16384;
inline constexpr int kMaxSelectionDepth = 64;
inline constexpr int kMaxSelectionTerms = 256;

struct CompiledSelection {
  std::string where;  // empty: every row
  std::vector<SqlParam> params;
};

// Throws RMRegistryError(RM_REG_BAD_SELECTION) naming the character where
// the selection went wrong.
CompiledSelection compileSelection(const TableInfo& table, const char* selection);

}  // namespace moxa_rmf::regdetail
