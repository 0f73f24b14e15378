/*
 * Turns a selection string into an SQL condition and the parameters it needs. Lexer cuts the text
 * into tokens on demand, and Parser looks at one token at a time while its methods descend from
 * or-lists to single comparisons, each returning its piece of SQL. A comparison resolves its
 * attribute in the TableInfo, checks the literal against the column type and adds two values to
 * params_, whose position becomes the number in the SQL text. Store::readRows binds them in that
 * order, so the text and the list must stay together. A refusal is thrown with the character
 * position.
 */
#include "reg_selection.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cu_handle.h"
#include "moxa_rmf/RMTree.h"
#include "reg_value.h"

namespace moxa_rmf::regdetail {

namespace {

enum class Tok { kEnd, kName, kString, kNumber, kOp, kAnd, kOr, kNot, kLParen, kRParen };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // name, string contents, number text or operator
  size_t at = 0;     // offset in the selection
};

class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  // At the end of the text this returns kEnd again on every further call, so the parser may ask
  // once too often without harm.
  Token next() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    Token t;
    t.at = pos_;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t e = pos_;
      while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_')) ++e;
      t.kind = Tok::kName;
      t.text = s_.substr(pos_, e - pos_);
      pos_ = e;
      return t;
    }
    if (c == '"' || c == '\'') return string(c, t);
    // A sign belongs to a number just when a digit follows: "a<-5" reads as a, < and -5, while the
    // minus in "- 5" is refused as an unexpected character.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
         std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
      return number(t);
    }
    // Two-character operators are tried before single ones, or "<=" would be read as "<" and a
    // stray "=". compare clips at the end of the text, so a lone last character simply does not
    // match.
    auto two = [&](const char* op) { return s_.compare(pos_, 2, op) == 0; };
    if (two("&&")) return fixed(t, Tok::kAnd, 2);
    if (two("||")) return fixed(t, Tok::kOr, 2);
    if (two("==") || two("!=") || two("<>") || two("<=") || two(">=")) return fixed(t, Tok::kOp, 2);
    switch (c) {
      case '=':
      case '<':
      case '>':
        return fixed(t, Tok::kOp, 1);
      case '!':
        return fixed(t, Tok::kNot, 1);
      case '(':
        return fixed(t, Tok::kLParen, 1);
      case ')':
        return fixed(t, Tok::kRParen, 1);
      default:
        break;
    }
    fail(pos_, std::string("unexpected character '") + c + "'");
  }

  [[noreturn]] static void fail(size_t at, const std::string& why) {
    // Offsets count from 0 inside the lexer and from 1 in the message.
    throw RMRegistryError(RM_REG_BAD_SELECTION, "at character " + std::to_string(at + 1) + ": " + why);
  }

 private:
  Token fixed(Token& t, Tok kind, size_t len) {
    t.kind = kind;
    t.text = s_.substr(pos_, len);
    pos_ += len;
    return t;
  }

  Token string(char quote, Token& t) {
    // Starts behind the opening quote and collects the contents without quotes or escaping
    // backslashes, so 'it\'s' gives it's, and \n gives a plain n. An unclosed text is reported at
    // its opening quote, where the mistake is easier to find than at the end.
    size_t i = pos_ + 1;
    std::string v;
    while (true) {
      if (i >= s_.size()) fail(t.at, "text not closed");
      const char c = s_[i];
      if (c == '\\') {
        if (i + 1 >= s_.size()) fail(t.at, "text not closed");
        v.push_back(s_[i + 1]);
        i += 2;
        continue;
      }
      if (c == quote) break;
      v.push_back(c);
      ++i;
    }
    pos_ = i + 1;
    t.kind = Tok::kString;
    t.text = std::move(v);
    return t;
  }

  Token number(Token& t) {
    size_t e = pos_;
    if (s_[e] == '-' || s_[e] == '+') ++e;
    if (s_.compare(e, 2, "0x") == 0 || s_.compare(e, 2, "0X") == 0) {
      e += 2;
      while (e < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[e]))) ++e;
    } else {
      while (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) ++e;
      if (e < s_.size() && s_[e] == '.') {
        ++e;
        while (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) ++e;
      }
      // The exponent is taken if a digit follows it, with or without a sign. "1e+5" is one number;
      // "1e" stops before the e, and the check below then refuses it.
      if (e < s_.size() && (s_[e] == 'e' || s_[e] == 'E')) {
        size_t k = e + 1;
        if (k < s_.size() && (s_[k] == '-' || s_[k] == '+')) ++k;
        if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
          e = k;
          while (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) ++e;
        }
      }
    }
    // Keeps "12abc" from being split into a number and a name.
    if (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_')) {
      fail(pos_, "malformed number");
    }
    t.kind = Tok::kNumber;
    t.text = s_.substr(pos_, e - pos_);
    pos_ = e;
    return t;
  }

  // A reference, not a copy: the text must outlive the lexer. compileSelection holds it in a local
  // declared before the parser.
  const std::string& s_;
  size_t pos_ = 0;
};

// Folds a alone, so b must be given in lower case.
bool iequals(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Sign and magnitude stay apart because the column type is not known yet: this way both the
// largest uint64 and the smallest int64 fit.
struct Number {
  bool integral = false;
  bool negative = false;
  uint64_t magnitude = 0;  // integral numbers
  double real = 0;
};

bool parseNumber(const std::string& text, Number& n) {
  const char* s = text.c_str();
  const char* digits = s;
  if (*digits == '-' || *digits == '+') {
    n.negative = *digits == '-';
    ++digits;
  }
  const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  // Hex is tested first because e is a hex digit too: "0x1e" must be the whole number 30, not a
  // real with an exponent. The base is given outright, so "010" is ten and not octal eight.
  if (hex || std::strpbrk(digits, ".eE") == nullptr) {
    if (hex && digits[2] == '\0') return false;
    errno = 0;
    char* end = nullptr;
    n.magnitude = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno == ERANGE || end == digits || *end != '\0') return false;
    n.integral = true;
    n.real = static_cast<double>(n.magnitude) * (n.negative ? -1.0 : 1.0);
    return true;
  }
  errno = 0;
  char* end = nullptr;
  n.real = std::strtod(s, &end);
  return errno != ERANGE && end != s && *end == '\0';
}

class Parser {
 public:
  // Reads the first token. From here on the methods expect cur_ to be the first token not yet
  // used, and leave it so when they return.
  Parser(const TableInfo& table, const std::string& text) : table_(table), lex_(text) { advance(); }

  CompiledSelection run() {
    CompiledSelection out;
    if (cur_.kind == Tok::kEnd) return out;
    out.where = orExpr(0);
    // Catches what the grammar could not use, such as the b in "a==1 b==2" or a closing bracket
    // too many.
    if (cur_.kind != Tok::kEnd) Lexer::fail(cur_.at, "unexpected \"" + cur_.text + "\"");
    out.params = std::move(params_);
    return out;
  }

 private:
  void advance() { cur_ = lex_.next(); }

  // A run of terms joined by one operator is one flat list in SQL: the
  // database's parser then needs a level per nesting of the selection, not
  // one per term (each term wrapped around the last overflowed its stack at
  // well under the documented number of comparisons).
  std::string orExpr(int depth) {
    std::string e = andExpr(depth);
    if (cur_.kind != Tok::kOr) return e;
    // Brackets are added for two or more terms: "a==1 || b==2 && c==3" becomes "(A OR (B AND C))",
    // where each letter stands for the SQL of one comparison.
    e = "(" + e;
    while (cur_.kind == Tok::kOr) {
      advance();
      e += " OR " + andExpr(depth);
    }
    return e + ")";
  }

  std::string andExpr(int depth) {
    std::string e = unary(depth);
    if (cur_.kind != Tok::kAnd) return e;
    e = "(" + e;
    while (cur_.kind == Tok::kAnd) {
      advance();
      e += " AND " + unary(depth);
    }
    return e + ")";
  }

  std::string unary(int depth) {
    // Brackets and "!" add a level, terms in a list do not. 64 open brackets pass and the 65th is
    // refused, which also bounds the recursion of these methods.
    if (depth > kMaxSelectionDepth) Lexer::fail(cur_.at, "selection nests too deep");
    if (cur_.kind == Tok::kNot) {
      advance();
      // "!" takes just the next unary, so "!a==1 && b==2" negates the first comparison alone.
      return "(NOT " + unary(depth + 1) + ")";
    }
    if (cur_.kind == Tok::kLParen) {
      const size_t at = cur_.at;
      advance();
      std::string e = orExpr(depth + 1);
      if (cur_.kind != Tok::kRParen) Lexer::fail(cur_.kind == Tok::kEnd ? at : cur_.at, "\"(\" not closed");
      advance();
      return e;
    }
    return comparison();
  }

  std::string param(SqlParam p) {
    // SQL parameters count from 1, so the size after the push is the new one's number. The first
    // comparison uses ?1 and ?2, the second ?3 and ?4.
    params_.push_back(std::move(p));
    return "?" + std::to_string(params_.size());
  }

  std::string comparison() {
    if (cur_.kind != Tok::kName) {
      Lexer::fail(cur_.at, cur_.kind == Tok::kEnd
                               ? "an attribute name is missing"
                               : "expected an attribute name, found \"" + cur_.text + "\"");
    }
    // The 256th comparison passes and the 257th is refused. At two parameters each, a selection
    // binds at most 512.
    if (++terms_ > kMaxSelectionTerms) {
      Lexer::fail(cur_.at, "more than " + std::to_string(kMaxSelectionTerms) + " comparisons");
    }
    const Token name = cur_;
    const int idx = table_.find(name.text.c_str());
    if (idx < 0) Lexer::fail(name.at, "unknown attribute \"" + name.text + "\"");
    const ColumnInfo& col = table_.columns[static_cast<size_t>(idx)];
    advance();

    bool like = false, notLike = false;
    std::string op;
    // "not" and "like" have a meaning only in this place; the lexer returns them as names, so an
    // attribute may itself be called like.
    if (cur_.kind == Tok::kName && iequals(cur_.text, "not")) {
      advance();
      if (!(cur_.kind == Tok::kName && iequals(cur_.text, "like"))) Lexer::fail(cur_.at, "expected \"like\"");
      like = notLike = true;
      advance();
    } else if (cur_.kind == Tok::kName && iequals(cur_.text, "like")) {
      like = true;
      advance();
    } else if (cur_.kind == Tok::kOp) {
      op = cur_.text;
      advance();
    } else {
      Lexer::fail(cur_.at, "expected an operator after \"" + name.text + "\"");
    }
    if (cur_.kind != Tok::kString && cur_.kind != Tok::kNumber) {
      Lexer::fail(cur_.at, "expected a value after the operator");
    }
    const Token lit = cur_;
    advance();

    // Comparing with NULL gives NULL in SQL, which would drop the row even under NOT. The fallback
    // is registered before the literal, so it has the lower number; the SQL text may repeat that
    // number while the value is bound once.
    const std::string value = "COALESCE(" + col.sqlName + ", " + param(noValueParam(col)) + ")";
    const qn_data_type_t t = col.spec.type;
    auto refuse = [&](const std::string& why) {
      Lexer::fail(name.at, "attribute \"" + name.text + "\" (" + typeName(t) + ") " + why);
    };

    if (like) {
      if (t != QN_CHAR_PTR) refuse("cannot be compared with like");
      if (lit.kind != Tok::kString) Lexer::fail(lit.at, "like needs a text");
      SqlParam p;
      p.kind = SqlParam::kText;
      p.bytes = lit.text;
      std::string e = "qn_like(" + value + ", " + param(std::move(p)) + ")";
      return notLike ? "(NOT " + e + ")" : e;
    }

    std::string sqlOp = op;
    if (op == "==") sqlOp = "=";
    if (op == "<>") sqlOp = "!=";
    const bool equality = sqlOp == "=" || sqlOp == "!=";

    switch (t) {
      case QN_NONE:
      case QN_INT32:
      case QN_UINT32:
      case QN_INT64:
      case QN_UINT64:
      case QN_FLOAT32:
      case QN_FLOAT64: {
        if (lit.kind != Tok::kNumber) refuse("is a number, compared with a text");
        Number n;
        if (!parseNumber(lit.text, n)) Lexer::fail(lit.at, "number out of range");
        SqlParam p;
        if (t == QN_FLOAT32 || t == QN_FLOAT64) {
          p.kind = SqlParam::kReal;
          p.d = n.real;
          // A NaN is stored as a blob, and SQLite sorts blobs above all numbers, so a bare ">"
          // would match it. The typeof test makes every comparison with a NaN false, and "!=" is
          // built as the negated equality so that it comes out true.
          std::string e = "(typeof(" + value + ") IN ('real','integer') AND " + value + " " +
                          (sqlOp == "!=" ? "=" : sqlOp) + " " + param(std::move(p)) + ")";
          return sqlOp == "!=" ? "(NOT " + e + ")" : e;
        }
        if (!n.integral) refuse("is a whole number, compared with " + lit.text);
        if (t == QN_UINT64) {
          // "-0" is let through, since its magnitude is zero.
          if (n.negative && n.magnitude != 0) refuse("is unsigned, compared with " + lit.text);
          p.kind = SqlParam::kInt;
          p.i = static_cast<int64_t>(n.magnitude);
          // Equal words have equal bits, so plain SQL equality works on the signed form. Order
          // does not: 18446744073709551615 is stored as -1 and would sort below 1, so qn_u64cmp
          // compares the words and its result is held against 0.
          if (equality) return "(" + value + " " + sqlOp + " " + param(std::move(p)) + ")";
          return "(qn_u64cmp(" + value + ", " + param(std::move(p)) + ") " + sqlOp + " 0)";
        }
        // The negative side reaches one further: 9223372036854775808 passes with a minus and
        // becomes the int64 minimum through the unsigned subtraction below, but is refused without
        // it. A literal outside a 32-bit column's range is allowed and simply compares.
        if (n.negative ? n.magnitude > static_cast<uint64_t>(INT64_MAX) + 1
                       : n.magnitude > static_cast<uint64_t>(INT64_MAX)) {
          Lexer::fail(lit.at, "number out of range");
        }
        p.kind = SqlParam::kInt;
        p.i = n.negative ? static_cast<int64_t>(0 - n.magnitude) : static_cast<int64_t>(n.magnitude);
        return "(" + value + " " + sqlOp + " " + param(std::move(p)) + ")";
      }
      case QN_CHAR_PTR: {
        if (lit.kind != Tok::kString) refuse("is a text, compared with a number");
        SqlParam p;
        p.kind = SqlParam::kText;
        p.bytes = lit.text;
        return "(" + value + " " + sqlOp + " " + param(std::move(p)) + ")";
      }
      case QN_RSRC_HANDLE_PTR: {
        if (!equality) refuse("can only be compared with == or !=");
        if (lit.kind != Tok::kString) refuse("is a handle, compared with a number");
        qn_resource_handle h;
        // The text is parsed and turned into the same key bytes that valueToParam stores, so
        // handles compare by content and not by how they were written.
        if (cu_rsrc_hndl_from_str_1(lit.text.c_str(), &h) != 0) {
          Lexer::fail(lit.at, "\"" + lit.text + "\" is not a resource handle");
        }
        SqlParam p;
        p.kind = SqlParam::kBlob;
        p.bytes = handleKey(h);
        return "(" + value + " " + sqlOp + " " + param(std::move(p)) + ")";
      }
      default:
        break;
    }
    refuse("cannot be used in a selection");
    // Not reached, because refuse throws; the lambda does not declare that, and the function needs
    // a result.
    return {};
  }

  const TableInfo& table_;
  Lexer lex_;
  Token cur_;
  std::vector<SqlParam> params_;
  int terms_ = 0;
};

}  // namespace

CompiledSelection compileSelection(const TableInfo& table, const char* selection) {
  if (selection == nullptr) return {};
  const std::string text(selection);
  // Checked before the parser is built, so an oversized text costs no parsing.
  if (text.size() > kMaxSelectionLength) {
    throw RMRegistryError(RM_REG_BAD_SELECTION,
                          "selection longer than " + std::to_string(kMaxSelectionLength) + " characters");
  }
  Parser p(table, text);
  return p.run();
}

}  // namespace moxa_rmf::regdetail
