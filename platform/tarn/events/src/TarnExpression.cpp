// Parser, checker and evaluator of event expressions and selection strings.
#include "TarnExpression.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

#include "tarn/EventEngine.h"

namespace tarn::expr {

namespace {

enum class Op { kEq, kNe, kLt, kLe, kGt, kGe, kLike };

// Spells an operator for error messages. A selection's single "=" also comes out as "==", because
// Op does not record which spelling was used.
const char* opText(Op op) {
  switch (op) {
    case Op::kEq:
      return "==";
    case Op::kNe:
      return "!=";
    case Op::kLt:
      return "<";
    case Op::kLe:
      return "<=";
    case Op::kGt:
      return ">";
    case Op::kGe:
      return ">=";
    case Op::kLike:
      return "like";
  }
  return "?";
}

using Int = __int128;  // holds every int64 and uint64 value

}  // namespace

// One side of a comparison, or the whole of a bare condition. `kind` decides which of the other
// members count; the rest keep their defaults. evaluate() borrows pointers into `text` and
// `handle`, so the operand has to stay alive and unchanged while a condition is being evaluated.
struct Operand {
  enum class Kind { kAttr, kInt, kFloat, kText } kind = Kind::kInt;
  std::string name;       // kAttr
  bool prev = false;      // "@P"
  bool field = false;     // ".State"
  Int i = 0;              // kInt
  double d = 0;           // kFloat
  std::string text;       // kText
  bool isHandle = false;  // kText that reads as a resource handle
  qn_resource_handle handle{};
};

// A node of the parsed tree, which owns its children. checkNode and eval dereference the children
// without a null test, relying on the parser to fill both for kOr and kAnd, and `left` for kNot.
struct Node {
  enum class Kind { kOr, kAnd, kNot, kCompare, kBare } kind = Kind::kBare;
  Op op = Op::kEq;
  std::unique_ptr<Node> left, right;  // kOr, kAnd (both), kNot (left)
  Operand a, b;                       // kCompare (both), kBare (a)
};

namespace {

// ---------------------------------------------------------------- tokens

enum class Tok { kEnd, kLParen, kRParen, kAnd, kOr, kNot, kOp, kName, kAtP, kDot, kNumber, kText, kMinus };

// `pos` is the byte offset of the token's first character, or the text's length at kEnd; syntax
// errors report it.
struct Token {
  Tok kind = Tok::kEnd;
  std::size_t pos = 0;
  Op op = Op::kEq;
  bool singleEq = false;  // "=" rather than "=="
  std::string text;       // name, number spelling, or the unquoted text
};

// Splits the text into tokens on demand. It keeps a reference to the string and a pointer to the
// caller's error, so both must outlive it.
class Lexer {
 public:
  Lexer(const std::string& s, ParseError* err) : s_(s), err_(err) {}

  // Reads one token and returns false only after fail() has filled the error. The end of the text
  // is not a failure: it yields kEnd, and further calls yield kEnd again.
  bool next(Token* t) {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    *t = Token{};
    t->pos = i_;
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    // The '\0' stands for "no next character" and matches none of the two-character operators, so
    // a lone '&' as the last byte ends up at the "unexpected character" error.
    char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    auto two = [&](Tok k) {
      t->kind = k;
      i_ += 2;
      return true;
    };
    auto one = [&](Tok k) {
      t->kind = k;
      i_ += 1;
      return true;
    };
    auto op = [&](Op o, std::size_t len) {
      t->kind = Tok::kOp;
      t->op = o;
      i_ += len;
      return true;
    };
    switch (c) {
      case '(':
        return one(Tok::kLParen);
      case ')':
        return one(Tok::kRParen);
      case '.':
        return one(Tok::kDot);
      case '-':
        return one(Tok::kMinus);
      case '&':
        if (n == '&') return two(Tok::kAnd);
        break;
      case '|':
        if (n == '|') return two(Tok::kOr);
        break;
      case '!':
        if (n == '=') return op(Op::kNe, 2);
        return one(Tok::kNot);
      case '<':
        if (n == '=') return op(Op::kLe, 2);
        return op(Op::kLt, 1);
      case '>':
        if (n == '=') return op(Op::kGe, 2);
        return op(Op::kGt, 1);
      case '=':
        if (n == '=') return op(Op::kEq, 2);
        // Both spellings produce Op::kEq. The flag lets the parser refuse "=" outside a selection
        // with a message of its own.
        t->singleEq = true;
        return op(Op::kEq, 1);
      case '@':
        // The check on the character after 'P' keeps "@Prev" from being read as "@P" followed by a
        // name "rev".
        if (n == 'P' && !isNameChar(i_ + 2)) return two(Tok::kAtP);
        break;
      case '"':
      case '\'':
        return quoted(t, c);
      default:
        break;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t b = i_;
      while (isNameChar(i_)) ++i_;
      t->text = s_.substr(b, i_ - b);
      // The word is an operator in any letter case and in both modes, so an attribute called
      // "Like" cannot be named in an expression. Outside a selection the parser rejects the
      // operator.
      if (t->text.size() == 4 && strncasecmp(t->text.c_str(), "like", 4) == 0) {
        t->kind = Tok::kOp;
        t->op = Op::kLike;
      } else {
        t->kind = Tok::kName;
      }
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t b = i_;
      // Takes the longest run that could be a number and leaves judging it to Parser::number.
      // "12abc" thus becomes one bad number rather than a number followed by a name.
      bool hex = c == '0' && (n == 'x' || n == 'X');
      while (i_ < s_.size()) {
        unsigned char d = static_cast<unsigned char>(s_[i_]);
        // A sign belongs to the number only right after an exponent letter: "1e-5" is one token.
        // In hex, 'e' is a digit, so "0x1e-5" stops after "0x1e". Looking back one character stays
        // in range because the first character of the run is a digit, never a sign.
        bool exponentSign = !hex && (d == '+' || d == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E');
        if (!std::isalnum(d) && d != '.' && !exponentSign) break;
        ++i_;
      }
      t->kind = Tok::kNumber;
      t->text = s_.substr(b, i_ - b);
      return true;
    }
    return fail(i_, std::string("unexpected character '") + c + "'");
  }

  // Records a syntax error and returns false, so callers can write `return fail(...)`. The parser
  // uses it too, which gives lexical and grammatical errors the same form.
  bool fail(std::size_t pos, const std::string& what) {
    err_->errnum = kErrExpressionSyntax;
    err_->message = "syntax error at offset " + std::to_string(pos) + ": " + what;
    return false;
  }

 private:
  bool isNameChar(std::size_t k) const {
    if (k >= s_.size()) return false;
    unsigned char c = static_cast<unsigned char>(s_[k]);
    return std::isalnum(c) || c == '_';
  }

  // "..." takes \" and \\; '...' takes '' for a quote.
  bool quoted(Token* t, char q) {
    // Keeps the offset of the opening quote, since an unclosed text is reported there and not at
    // the end of the input.
    std::size_t start = i_++;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == q) {
        // A doubled quote inside '...' is one literal quote: 'it''s' gives it's. Any other
        // matching quote closes the text.
        if (q == '\'' && i_ < s_.size() && s_[i_] == '\'') {
          out += '\'';
          ++i_;
          continue;
        }
        t->kind = Tok::kText;
        t->text = std::move(out);
        return true;
      }
      // The closing-quote test has already run for this round, so the escaped quote read here is
      // added to the text instead of ending it. A backslash before any other character stays as it
      // is: "a\d" keeps all three characters.
      if (q == '"' && c == '\\' && i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\\')) c = s_[i_++];
      out += c;
    }
    return fail(start, "text without its closing quote");
  }

  const std::string& s_;
  ParseError* err_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------- parser

class Parser {
 public:
  Parser(const std::string& s, Mode mode, ParseError* err) : lex_(s, err), mode_(mode), err_(err) {}

  // Recursive descent with one token of lookahead. The first advance() loads tok_; from then on
  // each parse function starts with tok_ on the first token of its construct and, on success,
  // leaves it on the first token after it. Leftover tokens are an error, so "a b" is refused
  // instead of being read as "a".
  std::unique_ptr<Node> parseAll() {
    if (!advance()) return nullptr;
    auto n = parseOr();
    if (!n) return nullptr;
    if (tok_.kind != Tok::kEnd) return failNull("unexpected text after the end of the expression");
    return n;
  }

  // Attributes met so far, without duplicates and in order of first use. Expression::parse moves
  // them out after a successful parseAll.
  std::vector<std::string> names;

 private:
  bool advance() { return lex_.next(&tok_); }

  std::unique_ptr<Node> failNull(const std::string& what) {
    lex_.fail(tok_.pos, what);
    return nullptr;
  }

  // Counts nesting to bound the parser's recursion. Each parseOr call and each '!' costs one
  // level, so "!(!a)" reaches 4: the outer parseOr, '!', the parenthesis, '!'. Failure paths leave
  // the count raised, which does not matter because the whole parse is then given up.
  bool enter() {
    if (++depth_ > kMaxExpressionDepth) {
      err_->errnum = kErrTooComplex;
      err_->message = "the expression nests deeper than " + std::to_string(kMaxExpressionDepth) + " levels";
      return false;
    }
    return true;
  }

  // Lowest precedence: "a || b && c" groups as a || (b && c). Operators chain in a loop and group
  // to the left, so a long row of "||" adds no nesting level; parentheses do, because they come
  // back here.
  std::unique_ptr<Node> parseOr() {
    if (!enter()) return nullptr;
    auto left = parseAnd();
    while (left && tok_.kind == Tok::kOr) {
      if (!advance()) return nullptr;
      auto right = parseAnd();
      if (!right) return nullptr;
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kOr;
      n->left = std::move(left);
      n->right = std::move(right);
      left = std::move(n);
    }
    --depth_;
    return left;
  }

  std::unique_ptr<Node> parseAnd() {
    auto left = parseUnary();
    while (left && tok_.kind == Tok::kAnd) {
      if (!advance()) return nullptr;
      auto right = parseUnary();
      if (!right) return nullptr;
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kAnd;
      n->left = std::move(left);
      n->right = std::move(right);
      left = std::move(n);
    }
    return left;
  }

  // '!' binds tighter than a comparison's surroundings but applies to the whole comparison after
  // it: "!a == 1" means !(a == 1), because the recursive call parses "a == 1" as one unit.
  std::unique_ptr<Node> parseUnary() {
    if (tok_.kind == Tok::kNot) {
      if (!enter() || !advance()) return nullptr;
      auto inner = parseUnary();
      if (!inner) return nullptr;
      --depth_;
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kNot;
      n->left = std::move(inner);
      return n;
    }
    if (tok_.kind == Tok::kLParen) {
      if (!advance()) return nullptr;
      auto inner = parseOr();
      if (!inner) return nullptr;
      if (tok_.kind != Tok::kRParen) return failNull("expected ')'");
      if (!advance()) return nullptr;
      // Parentheses leave no node of their own; the shape of the tree carries the grouping. They
      // can enclose conditions only, as parseOperand does not accept '('.
      return inner;
    }
    auto n = std::make_unique<Node>();
    if (!parseOperand(&n->a)) return nullptr;
    // Without an operator the operand stands alone as a condition. Any kind is accepted here, even
    // a text; checkNode later rejects those that cannot be numbers.
    if (tok_.kind != Tok::kOp) {
      n->kind = Node::Kind::kBare;
      return n;
    }
    if (tok_.singleEq && mode_ != Mode::kSelection)
      return failNull("'=' compares only in a selection; use '=='");
    if (tok_.op == Op::kLike && mode_ != Mode::kSelection) return failNull("'like' is for selections only");
    n->kind = Node::Kind::kCompare;
    n->op = tok_.op;
    if (!advance()) return nullptr;
    if (!parseOperand(&n->b)) return nullptr;
    // Catches "a < b < c" here to give a helpful message; otherwise parseAll would report it as
    // stray text.
    if (tok_.kind == Tok::kOp) return failNull("comparisons do not chain; use '&&'");
    return n;
  }

  // Reads a name with optional ".State" and "@P" in that order, a number with an optional '-', or
  // a quoted text, and moves past it. Every false return has set the error.
  bool parseOperand(Operand* o) {
    switch (tok_.kind) {
      case Tok::kName: {
        o->kind = Operand::Kind::kAttr;
        o->name = tok_.text;
        if (!advance()) return false;
        if (tok_.kind == Tok::kDot) {
          std::size_t at = tok_.pos;
          if (!advance()) return false;
          if (tok_.kind != Tok::kName) return lex_.fail(tok_.pos, "expected a field name after '.'");
          // The field name is matched with exact case. The error is filled in directly because
          // lex_.fail would class it as a syntax error instead of an unknown attribute.
          if (tok_.text != kFieldState) {
            err_->errnum = kErrUnknownAttribute;
            err_->message = "unknown field \"" + tok_.text + "\" of \"" + o->name + "\" at offset " +
                            std::to_string(at) + " (the only field is \"" + kFieldState + "\")";
            return false;
          }
          o->field = true;
          if (!advance()) return false;
        }
        if (tok_.kind == Tok::kAtP) {
          if (mode_ == Mode::kSelection) return lex_.fail(tok_.pos, "\"@P\" has no meaning in a selection");
          o->prev = true;
          if (!advance()) return false;
        }
        // The bare attribute name is recorded, without field or "@P", so "A.State" and "A@P" both
        // count as one use of A.
        bool seen = false;
        for (const auto& n : names) seen = seen || n == o->name;
        if (!seen) names.push_back(o->name);
        return true;
      }
      case Tok::kMinus: {
        std::size_t at = tok_.pos;
        if (!advance()) return false;
        if (tok_.kind != Tok::kNumber) return lex_.fail(at, "expected a number after '-'");
        if (!number(o)) return false;
        if (o->kind == Operand::Kind::kInt) {
          // Negation cannot overflow: the literal is at most 18446744073709551615, and Int is 128
          // bits wide. This is also how -9223372036854775808 can be written, whose digits alone
          // exceed int64.
          o->i = -o->i;
        } else {
          o->d = -o->d;
        }
        return advance();
      }
      case Tok::kNumber:
        if (!number(o)) return false;
        return advance();
      case Tok::kText:
        o->kind = Operand::Kind::kText;
        o->text = tok_.text;
        // The handle is converted once, at parse time, so evaluation compares ready handles. A
        // text that does not convert is still a valid text; only comparing it with a handle
        // attribute is refused, in checkNode.
        o->isHandle = cu_rsrc_hndl_from_str_1(o->text.c_str(), &o->handle) == 0;
        return advance();
      case Tok::kEnd:
        return lex_.fail(tok_.pos, "expected an attribute name or a value at the end");
      default:
        return lex_.fail(tok_.pos, "expected an attribute name or a value");
    }
  }

  // Converts the current token without moving past it; callers advance. The sign has been handled
  // separately, so the result is non-negative. Decimal integers with leading zeros stay decimal:
  // "010" is 10.
  bool number(Operand* o) {
    const std::string& t = tok_.text;
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    char* end = nullptr;
    // The conversion functions set errno on a range error but do not clear it, so an old ERANGE
    // would otherwise fail a good number.
    errno = 0;
    // The hex test has to come first, because 'E' is also a hex digit: "0x1E" is the integer 30,
    // not a float.
    if (!hex && t.find_first_of(".eE") != std::string::npos) {
      double d = std::strtod(t.c_str(), &end);
      if (*end != '\0' || errno == ERANGE || !std::isfinite(d))
        return lex_.fail(tok_.pos, "bad number \"" + t + "\"");
      o->kind = Operand::Kind::kFloat;
      o->d = d;
      return true;
    }
    unsigned long long v = std::strtoull(t.c_str(), &end, hex ? 16 : 10);
    // `end` short of the terminator means leftover characters, as in "12abc"; ERANGE means a value
    // beyond 64 bits.
    if (*end != '\0' || errno == ERANGE) return lex_.fail(tok_.pos, "bad number \"" + t + "\"");
    o->kind = Operand::Kind::kInt;
    o->i = static_cast<Int>(v);
    return true;
  }

  Lexer lex_;
  Mode mode_;
  ParseError* err_;
  Token tok_;
  unsigned depth_ = 0;
};

// ---------------------------------------------------------------- checking

enum class Cat { kAny, kNum, kText, kHandle, kOther };

Cat categoryOf(qn_data_type_t t) {
  switch (t) {
    case QN_UNKNOWN:
      return Cat::kAny;
    // An attribute without data counts as a number because fromValue turns it into the integer 1
    // and eval accepts it as a bare condition.
    case QN_NONE:
    case QN_INT32:
    case QN_UINT32:
    case QN_INT64:
    case QN_UINT64:
    case QN_FLOAT32:
    case QN_FLOAT64:
      return Cat::kNum;
    case QN_CHAR_PTR:
      return Cat::kText;
    case QN_RSRC_HANDLE_PTR:
      return Cat::kHandle;
    default:
      return Cat::kOther;
  }
}

// What the check knows of an operand. `type` is set only for an attribute used without a field; it
// tells apart the types that share kOther.
struct Checked {
  Cat cat = Cat::kAny;
  qn_data_type_t type = QN_UNKNOWN;
};

std::string describe(const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::kAttr: {
      std::string out = "\"";
      out += o.name;
      if (o.field) {
        out += '.';
        out += kFieldState;
      }
      out += '"';
      return out;
    }
    case Operand::Kind::kText:
      return "a text";
    default:
      return "a number";
  }
}

// Finds the category of one operand, asking the schema only for attributes. False means the error
// is set: either the name is unknown or a field was asked of a type that has none.
bool checkOperand(const Operand& o, const SchemaLookup& schema, Checked* out, ParseError* err) {
  switch (o.kind) {
    case Operand::Kind::kInt:
    case Operand::Kind::kFloat:
      out->cat = Cat::kNum;
      return true;
    case Operand::Kind::kText:
      out->cat = Cat::kText;
      return true;
    case Operand::Kind::kAttr:
      break;
  }
  qn_data_type_t t = QN_UNKNOWN;
  if (!schema(o.name, &t)) {
    err->errnum = kErrUnknownAttribute;
    err->message = "unknown attribute \"" + o.name + "\"";
    return false;
  }
  if (o.field) {
    if (t != QN_UNKNOWN && t != QN_SD_PTR) {
      err->errnum = kErrTypeMismatch;
      err->message = "\"" + o.name + "\" is " + RMDataTypeName(t) + ", not a structured value with fields";
      return false;
    }
    out->cat = Cat::kAny;  // the element's type is known only from the value
    return true;
  }
  out->cat = categoryOf(t);
  out->type = t;
  return true;
}

// Always returns false, so that `equality || mismatch(n, err)` sets the error exactly when the
// operator is not allowed.
bool mismatch(const Node& n, ParseError* err) {
  err->errnum = kErrTypeMismatch;
  err->message = "cannot compare " + describe(n.a) + " with " + describe(n.b) + " by '" + opText(n.op) + "'";
  return false;
}

// Walks the tree and stops at the first error, left to right. Unlike eval, it visits the right
// side of "||" and "&&" whenever the left one is valid, so a bad name is found even in a branch
// that evaluation would skip.
bool checkNode(const Node& n, const SchemaLookup& schema, ParseError* err) {
  switch (n.kind) {
    case Node::Kind::kOr:
    case Node::Kind::kAnd:
      return checkNode(*n.left, schema, err) && checkNode(*n.right, schema, err);
    case Node::Kind::kNot:
      return checkNode(*n.left, schema, err);
    case Node::Kind::kBare: {
      Checked a;
      if (!checkOperand(n.a, schema, &a, err)) return false;
      if (a.cat == Cat::kNum || a.cat == Cat::kAny) return true;
      err->errnum = kErrTypeMismatch;
      err->message = describe(n.a) + " is not a number and cannot stand alone as a condition";
      return false;
    }
    case Node::Kind::kCompare:
      break;
  }
  Checked a, b;
  if (!checkOperand(n.a, schema, &a, err) || !checkOperand(n.b, schema, &b, err)) return false;
  bool equality = n.op == Op::kEq || n.op == Op::kNe;
  if (n.op == Op::kLike) {
    // The pattern must be a literal text; an attribute on the right is refused even if its type is
    // text.
    if ((a.cat == Cat::kText || a.cat == Cat::kAny) && n.b.kind == Operand::Kind::kText) return true;
    return mismatch(n, err);
  }
  // With one side unknown the decision moves to evaluation, where compare yields false for kinds
  // that do not fit together.
  if (a.cat == Cat::kAny || b.cat == Cat::kAny) return true;
  if (a.cat == Cat::kNum && b.cat == Cat::kNum) return true;
  if (a.cat == Cat::kText && b.cat == Cat::kText) return true;
  if (a.cat == Cat::kHandle && b.cat == Cat::kHandle) return equality || mismatch(n, err);
  // Exactly one side is a handle from here on, since two handles were dealt with above.
  if (a.cat == Cat::kHandle || b.cat == Cat::kHandle) {
    const Operand& text = a.cat == Cat::kHandle ? n.b : n.a;
    Cat other = a.cat == Cat::kHandle ? b.cat : a.cat;
    if (!equality || other != Cat::kText) return mismatch(n, err);
    if (text.kind == Operand::Kind::kText && !text.isHandle) {
      err->errnum = kErrTypeMismatch;
      err->message = "\"" + text.text + "\" is not a resource handle (six or five hexadecimal words)";
      return false;
    }
    // A text attribute cannot be compared with a handle, even by "==": only literals carry a
    // handle converted at parse time.
    return text.kind == Operand::Kind::kText || mismatch(n, err);
  }
  // Remaining types, such as structured values, compare only with the very same type and only by
  // "==" or "!=".
  if (a.cat == Cat::kOther && b.cat == Cat::kOther && a.type == b.type) return equality || mismatch(n, err);
  return mismatch(n, err);
}

// ---------------------------------------------------------------- evaluation

struct Scalar {
  enum class K { kMissing, kInt, kFloat, kText, kHandle, kOther } k = K::kMissing;
  Int i = 0;
  double d = 0;
  const char* s = nullptr;
  const qn_resource_handle* h = nullptr;  // kHandle, or a kText literal that reads as one
  qn_data_type_t type = QN_UNKNOWN;
  const qn_value_t* v = nullptr;
};

// Widens all integer types to Int and both float types to double, so compare has few cases to
// handle. A null value, a null string or handle, QN_UNKNOWN and an invalid type code all give
// kMissing.
Scalar fromValue(qn_data_type_t t, const qn_value_t* v) {
  Scalar s;
  if (v == nullptr) return s;
  switch (t) {
    case QN_NONE:
      s.k = Scalar::K::kInt;
      s.i = 1;
      break;
    case QN_INT32:
      s.k = Scalar::K::kInt;
      s.i = v->i32;
      break;
    case QN_UINT32:
      s.k = Scalar::K::kInt;
      s.i = v->u32;
      break;
    case QN_INT64:
      s.k = Scalar::K::kInt;
      s.i = v->i64;
      break;
    case QN_UINT64:
      s.k = Scalar::K::kInt;
      s.i = v->u64;
      break;
    case QN_FLOAT32:
      s.k = Scalar::K::kFloat;
      s.d = v->f32;
      break;
    case QN_FLOAT64:
      s.k = Scalar::K::kFloat;
      s.d = v->f64;
      break;
    case QN_CHAR_PTR:
      if (v->str != nullptr) {
        s.k = Scalar::K::kText;
        s.s = v->str;
      }
      break;
    case QN_RSRC_HANDLE_PTR:
      if (v->rh != nullptr) {
        s.k = Scalar::K::kHandle;
        s.h = v->rh;
      }
      break;
    case QN_UNKNOWN:
      break;
    default:
      if (RMIsValidDataType(t)) {
        s.k = Scalar::K::kOther;
        s.type = t;
        s.v = v;
      }
      break;
  }
  return s;
}

// Turns an operand into a value. A literal text that reads as a handle stays kText but also
// carries `h`, which lets it match either a text or a handle.
Scalar resolve(const Operand& o, const AttributeSource& src) {
  Scalar s;
  switch (o.kind) {
    case Operand::Kind::kInt:
      s.k = Scalar::K::kInt;
      s.i = o.i;
      return s;
    case Operand::Kind::kFloat:
      s.k = Scalar::K::kFloat;
      s.d = o.d;
      return s;
    case Operand::Kind::kText:
      s.k = Scalar::K::kText;
      s.s = o.text.c_str();
      if (o.isHandle) s.h = &o.handle;
      return s;
    case Operand::Kind::kAttr:
      break;
  }
  ValueRef r = o.prev ? src.previous(o.name) : src.current(o.name);
  if (!o.field) return fromValue(r.type, r.value);
  // The type is tested again because the schema may have reported QN_UNKNOWN at check time.
  // Another type, a null pointer or too few elements counts as missing, not as an error.
  if (r.type != QN_SD_PTR || r.value == nullptr || r.value->sd == nullptr ||
      r.value->sd->element_count <= kFieldStateElement)
    return s;
  const qn_sd_element_t& e = r.value->sd->elements[kFieldStateElement];
  return fromValue(e.data_type, &e.value);
}

// SQL-like pattern: '%' any run of characters, '_' any one character.
bool like(const char* s, const char* p) {
  const char* star = nullptr;
  const char* resume = nullptr;
  // On a mismatch the scan goes back to the last '%' and lets it take one more character. For
  // "aab" like "%ab": 'a' matches, then 'a' fails against 'b', so the scan restarts at the second
  // 'a' and "ab" matches. Going back to the latest '%' is enough, so no recursion is needed.
  // Matching is case-sensitive, and the pattern has no escape for '%' or '_'.
  while (*s != '\0') {
    if (*p == '%') {
      star = p++;
      resume = s;
    } else if (*p == '_' || *p == *s) {
      ++p;
      ++s;
    } else if (star != nullptr) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '%') ++p;
  return *p == '\0';
}

// Applies an operator to two numbers, or to a strcmp result and 0: strcmp("a", "b") is negative,
// so kLt gives true. With a NaN only kNe is true.
template <class T>
bool ordered(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::kEq:
      return a == b;
    case Op::kNe:
      return !(a == b);
    case Op::kLt:
      return a < b;
    case Op::kLe:
      return a <= b;
    case Op::kGt:
      return a > b;
    case Op::kGe:
      return a >= b;
    case Op::kLike:
      return false;
  }
  return false;
}

bool compare(const Scalar& a, Op op, const Scalar& b) {
  using K = Scalar::K;
  // A missing value makes every comparison false, "!=" included. So for a missing A, "A != 5" is
  // false while "!(A == 5)" is true; rewriting one form into the other changes the result.
  if (a.k == K::kMissing || b.k == K::kMissing) return false;
  bool numA = a.k == K::kInt || a.k == K::kFloat;
  bool numB = b.k == K::kInt || b.k == K::kFloat;
  if (numA && numB) {
    if (op == Op::kLike) return false;
    // Integers compare exactly, whatever their signedness: an int64 -1 is less than any uint64,
    // with no wraparound.
    if (a.k == K::kInt && b.k == K::kInt) return ordered(op, a.i, b.i);
    // With a float on either side both become double, which is exact for integers only up to 2^53:
    // 9007199254740993 equals 9007199254740992.0 here.
    double x = a.k == K::kInt ? static_cast<double>(a.i) : a.d;
    double y = b.k == K::kInt ? static_cast<double>(b.i) : b.d;
    return ordered(op, x, y);
  }
  // Comes before the handle case, so two texts compare as text even when both read as handles. The
  // order is that of strcmp, byte by byte.
  if (a.k == K::kText && b.k == K::kText) {
    if (op == Op::kLike) return like(a.s, b.s);
    return ordered(op, std::strcmp(a.s, b.s), 0);
  }
  bool equality = op == Op::kEq || op == Op::kNe;
  if (!equality) return false;
  // `h` is set for a handle or for a literal that reads as one. A text attribute has none, so
  // comparing it with a handle is false for both "==" and "!=".
  if ((a.k == K::kHandle || b.k == K::kHandle) && a.h != nullptr && b.h != nullptr) {
    bool same = cu_rsrcs_are_same(a.h, b.h) != 0;
    return op == Op::kEq ? same : !same;
  }
  if (a.k == K::kOther && b.k == K::kOther && a.type == b.type) {
    bool same = RMValuesEqual(a.type, a.v, b.v) != 0;
    return op == Op::kEq ? same : !same;
  }
  return false;
}

// Evaluates the tree with short-circuiting, so the source may not be asked for attributes on the
// right side. There is no error result: whatever cannot be compared is false, and a '!' above it
// turns that into true.
bool eval(const Node& n, const AttributeSource& src) {
  switch (n.kind) {
    case Node::Kind::kOr:
      return eval(*n.left, src) || eval(*n.right, src);
    case Node::Kind::kAnd:
      return eval(*n.left, src) && eval(*n.right, src);
    case Node::Kind::kNot:
      return !eval(*n.left, src);
    case Node::Kind::kCompare:
      return compare(resolve(n.a, src), n.op, resolve(n.b, src));
    case Node::Kind::kBare: {
      // An attribute without data (QN_NONE) is an occurrence: true in the
      // change that carries it.
      if (n.a.kind == Operand::Kind::kAttr && !n.a.field && !n.a.prev) {
        ValueRef r = src.current(n.a.name);
        if (r.type == QN_NONE) return src.changedNow(n.a.name);
      }
      Scalar s = resolve(n.a, src);
      if (s.k == Scalar::K::kInt) return s.i != 0;
      if (s.k == Scalar::K::kFloat) return s.d != 0;
      return false;
    }
  }
  return false;
}

}  // namespace

// Defined here and not in the header because destroying or moving a unique_ptr<Node> needs the
// complete Node, which the header only declares.
Expression::Expression() = default;
Expression::~Expression() = default;
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;

// Clears the old result first, so after a failed parse the expression is empty and does not keep
// the previous condition.
bool Expression::parse(const std::string& text, Mode mode, ParseError* error) {
  root_.reset();
  names_.clear();
  nameSet_.clear();
  if (text.size() > kMaxExpressionLength) {
    error->errnum = kErrTooComplex;
    error->message = "the text is longer than " + std::to_string(kMaxExpressionLength) + " bytes";
    return false;
  }
  // Later steps read the literals as C strings, which would silently cut a text at the NUL.
  if (text.find('\0') != std::string::npos) {
    error->errnum = kErrExpressionSyntax;
    error->message = "the text holds a NUL byte";
    return false;
  }
  Parser p(text, mode, error);
  auto root = p.parseAll();
  if (!root) {
    // Makes sure a failure does not leave with error number 0, should no step have set one.
    if (error->errnum == 0) {
      error->errnum = kErrExpressionSyntax;
      error->message = "syntax error";
    }
    return false;
  }
  root_ = std::move(root);
  names_ = std::move(p.names);
  nameSet_.insert(names_.begin(), names_.end());
  return true;
}

// An empty expression passes the check but evaluates to false, so callers that want "no condition"
// to mean "match all" have to test empty() themselves.
bool Expression::check(const SchemaLookup& schema, ParseError* error) const {
  return root_ == nullptr || checkNode(*root_, schema, error);
}

bool Expression::evaluate(const AttributeSource& source) const {
  return root_ != nullptr && eval(*root_, source);
}

}  // namespace tarn::expr
