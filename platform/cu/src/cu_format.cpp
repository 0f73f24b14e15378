/*
 * Parses printf-style message texts into checked conversions and fills them with typed arguments.
 * parseText records where each conversion stands, which argument it takes, its type and a rebuilt
 * specification for that one conversion. fits compares these types with the arguments given, and
 * fillText copies the literal stretches and formats each conversion separately. The offsets in a
 * ParsedText refer to the text it was read from, so fillText must be given that same text.
 */
#include "cu_format.h"

#include <cstdio>
#include <cstring>

namespace qn::cu {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at `pos`; returns false when there is none or it is
// too long to be a sensible width, precision or position.
bool readNumber(std::string_view text, size_t& pos, unsigned& value) {
  size_t start = pos;
  value = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    // At most six digits are taken, so the value stays at or below 999999 and cannot overflow. On
    // failure `pos` may already have moved; the caller must restore it or give up.
    if (pos - start >= 6) return false;
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

enum class Length { None, Hh, H, L, Ll, Big, J, Z, T };

// The argument type a conversion takes, or nullopt when it is refused.
std::optional<cu_error_arg_type_t> typeOf(char conv, Length len) {
  switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      // Signedness is not told apart: "%d" and "%u" both take an int. Short lengths map to int
      // because of argument promotion.
      switch (len) {
        case Length::None:
        case Length::Hh:
        case Length::H:
          return CU_ERROR_ARG_INT;
        case Length::L:
        case Length::J:
        case Length::Z:
        case Length::T:
          return CU_ERROR_ARG_LONG;
        case Length::Ll:
          return CU_ERROR_ARG_LONG_LONG;
        case Length::Big:
          return std::nullopt;
      }
      return std::nullopt;
    case 'c':
      if (len == Length::None) return CU_ERROR_ARG_INT;
      return std::nullopt;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == Length::None || len == Length::L) return CU_ERROR_ARG_DOUBLE;
      return std::nullopt;
    case 's':
      if (len == Length::None) return CU_ERROR_ARG_CHAR_STR;
      return std::nullopt;
    case 'p':
      if (len == Length::None) return CU_ERROR_ARG_VOID_PTR;
      return std::nullopt;
    // Also refuses "%n", which would write through its argument instead of printing it.
    default:
      return std::nullopt;
  }
}

}  // namespace

bool ParsedText::complete() const {
  for (auto t : positions) {
    if (t == CU_ERROR_ARG_RESERVED) return false;
  }
  return true;
}

std::optional<ParsedText> parseText(std::string_view text) {
  ParsedText parsed;
  enum { Unknown, Positional, Sequential } style = Unknown;
  unsigned next = 1;
  size_t pos = 0;
  // Each round reads one conversion. "%2$-5s" gives position 2, type text, the specification
  // "%-5s", begin 0 and end 6, and sets the positions to reserved, text.
  while ((pos = text.find('%', pos)) != std::string_view::npos) {
    Conversion c;
    c.begin = pos;
    ++pos;
    if (pos < text.size() && text[pos] == '%') {
      ++pos;
      continue;
    }
    // An argument position is digits followed by '$'; digits without '$'
    // are a width.
    size_t save = pos;
    unsigned number = 0;
    bool positional = false;
    if (readNumber(text, pos, number) && pos < text.size() && text[pos] == '$') {
      positional = true;
      ++pos;
    } else {
      // In "%5d" the 5 was read but no '$' follows, so scanning goes back and the 5 is read again
      // as a width.
      pos = save;
    }
    // The first conversion fixes the style for the whole text; "%1$s %d" is refused because the
    // argument of the second conversion would be ambiguous.
    if (style == Unknown) style = positional ? Positional : Sequential;
    if ((style == Positional) != positional) return std::nullopt;
    if (positional) {
      if (number == 0 || number > kMaxArguments) return std::nullopt;
      c.position = number;
    } else {
      if (next > kMaxArguments) return std::nullopt;
      c.position = next++;
    }
    std::string spec = "%";
    while (pos < text.size() && std::strchr("-+ #0'I", text[pos]) != nullptr) spec += text[pos++];
    unsigned ignored = 0;
    size_t numStart = pos;
    // A '*' would consume an extra argument that the recorded positions do not account for.
    if (pos < text.size() && text[pos] == '*') return std::nullopt;
    if (pos < text.size() && isDigit(text[pos])) {
      if (!readNumber(text, pos, ignored)) return std::nullopt;
      spec.append(text.substr(numStart, pos - numStart));
    }
    // A '.' without digits is kept as it stands; printf takes it as a precision of zero.
    if (pos < text.size() && text[pos] == '.') {
      spec += text[pos++];
      if (pos < text.size() && text[pos] == '*') return std::nullopt;
      numStart = pos;
      if (pos < text.size() && isDigit(text[pos])) {
        if (!readNumber(text, pos, ignored)) return std::nullopt;
        spec.append(text.substr(numStart, pos - numStart));
      }
    }
    Length len = Length::None;
    if (pos < text.size()) {
      switch (text[pos]) {
        case 'h':
          ++pos;
          if (pos < text.size() && text[pos] == 'h') {
            ++pos;
            len = Length::Hh;
            spec += "hh";
          } else {
            len = Length::H;
            spec += "h";
          }
          break;
        case 'l':
          ++pos;
          if (pos < text.size() && text[pos] == 'l') {
            ++pos;
            len = Length::Ll;
            spec += "ll";
          } else {
            len = Length::L;
            spec += "l";
          }
          break;
        case 'q':
          ++pos;
          len = Length::Ll;
          spec += "ll";
          break;
        case 'L':
          ++pos;
          // Nothing is added to the specification, because typeOf refuses this length for every
          // conversion.
          len = Length::Big;
          break;
        // intmax_t, size_t and ptrdiff_t are long here; the value is kept as a
        // long, so it is printed as one.
        case 'j':
          ++pos;
          len = Length::J;
          spec += "l";
          break;
        case 'z':
          ++pos;
          len = Length::Z;
          spec += "l";
          break;
        case 't':
          ++pos;
          len = Length::T;
          spec += "l";
          break;
        default:
          break;
      }
    }
    // The text ended inside a conversion, as in "%" or "%5l".
    if (pos >= text.size()) return std::nullopt;
    char conv = text[pos++];
    auto type = typeOf(conv, len);
    if (!type) return std::nullopt;
    // The length is the last thing appended so far, so this removes exactly the 'l'.
    if (*type == CU_ERROR_ARG_DOUBLE && len == Length::L) spec.pop_back();  // "%lf" is "%f"
    spec += conv;
    c.type = *type;
    c.end = pos;
    c.spec = std::move(spec);
    // Positions may come in any order: "%3$d" first makes three slots with 1 and 2 reserved, and
    // later conversions fill them. complete() finds the slots that stay reserved.
    if (parsed.positions.size() < c.position) parsed.positions.resize(c.position, CU_ERROR_ARG_RESERVED);
    cu_error_arg_type_t& slot = parsed.positions[c.position - 1];
    // An argument may be named repeatedly, as in "%1$d %1$d", but only with one type, since it is
    // stored and read once.
    if (slot != CU_ERROR_ARG_RESERVED && slot != c.type) return std::nullopt;
    slot = c.type;
    parsed.conversions.push_back(std::move(c));
  }
  return parsed;
}

// Surplus arguments are no obstacle, and a text without conversions fits even a NULL array.
bool fits(const ParsedText& parsed, const cu_error_arg_t* args, size_t argCount) {
  for (const auto& c : parsed.conversions) {
    if (c.position > argCount || args == nullptr) return false;
    if (args[c.position - 1].cu_arg_type != c.type) return false;
  }
  return true;
}

namespace {

// Formats one value. The type T must be the one `spec` expects, which the callers ensure by
// switching on the conversion's type.
template <typename T>
void appendFormatted(std::string& out, const std::string& spec, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  // snprintf returns the full length without the terminator, so 127 characters still fit in the
  // small buffer, while 128 need the second pass with a buffer of 129 bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  out.append(big.data(), static_cast<size_t>(n));
}

}  // namespace

std::string fillText(std::string_view text, const ParsedText& parsed, const cu_error_arg_t* args,
                     size_t argCount) {
  std::string out;
  out.reserve(text.size() + 32);
  size_t pos = 0;
  // Advances the shared `pos` up to `until`. With "100%% of %1$s" and the argument "disk", it
  // writes "100% of " before the conversion adds "disk".
  auto copyLiteral = [&](size_t until) {
    // Literal text between conversions: "%%" becomes one '%'.
    while (pos < until) {
      if (text[pos] == '%' && pos + 1 < until && text[pos + 1] == '%') {
        out += '%';
        pos += 2;
      } else {
        out += text[pos++];
      }
    }
  };
  for (const auto& c : parsed.conversions) {
    copyLiteral(c.begin);
    // The same test as in fits, made for each conversion, because a default text reaches this
    // function without having passed fits.
    bool usable = args != nullptr && c.position <= argCount && args[c.position - 1].cu_arg_type == c.type;
    if (!usable) {
      out.append(text.substr(c.begin, c.end - c.begin));
    } else {
      const cu_error_arg_value_t& v = args[c.position - 1].cu_arg_value;
      switch (c.type) {
        case CU_ERROR_ARG_INT:
          appendFormatted(out, c.spec, static_cast<int>(v.cu_arg_int));
          break;
        case CU_ERROR_ARG_LONG:
          appendFormatted(out, c.spec, v.cu_arg_long);
          break;
        case CU_ERROR_ARG_LONG_LONG:
          appendFormatted(out, c.spec, v.cu_arg_long_long);
          break;
        case CU_ERROR_ARG_DOUBLE:
          appendFormatted(out, c.spec, v.cu_arg_double);
          break;
        case CU_ERROR_ARG_CHAR_STR:
          appendFormatted(out, c.spec,
                          static_cast<const char*>(v.cu_arg_char_str ? v.cu_arg_char_str : "(null)"));
          break;
        case CU_ERROR_ARG_VOID_PTR:
          appendFormatted(out, c.spec, v.cu_arg_void_ptr);
          break;
        case CU_ERROR_ARG_RESERVED:
        default:
          break;
      }
    }
    // Skips the conversion itself, which would otherwise be copied again as literal text.
    pos = c.end;
  }
  copyLiteral(text.size());
  return out;
}

}  // namespace qn::cu
