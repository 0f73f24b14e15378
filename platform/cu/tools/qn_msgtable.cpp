// Reads a message source (the gencat source form: "$set", "$quote", "$ "
// comments, numbered messages, backslash escapes and continuations), checks
// it, and writes
//   - the same messages as a plain gencat source, one message a line, which
//     gencat compiles into the catalogue, and
//   - optionally the compiled default table of one set, as C: an array of
//     texts indexed by message number, and the bad-id text.
// One source thus gives both the catalogue and the defaults, and a text is
// written once. Message 0 goes into the table only (catalogues have none).
//
// usage: qn_msgtable --source FILE --gencat OUT
//                    [--set N --table NAME --c OUT.c --h OUT.h [--count N]]

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cu_format.h"

namespace {

// One decoded message: the text has its quotes removed and its escapes resolved, and the line is
// the first one of a continued message.
struct Message {
  int number;
  std::string text;
  int line;
};

// Messages stay in source order, not sorted by number. A set number occurs once, since parse
// refuses to open a set twice.
struct Set {
  int number;
  std::vector<Message> messages;
};

// Set by main before parsing starts, because fail puts it in front of its messages.
std::string sourceName;

[[noreturn]] void fail(int line, const std::string& what) {
  std::cerr << sourceName << ":" << line << ": " << what << "\n";
  std::exit(1);
}

// Reads digits from pos on and leaves pos at the first character after them: "12 abc" gives 12
// with pos 2. False when there is no digit or the number exceeds 1000000, a cap that keeps the sum
// and the cast to int from overflowing.
bool readInt(const std::string& s, size_t& pos, int& value) {
  size_t start = pos;
  long v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    if (v > 1000000) return false;
    ++pos;
  }
  value = static_cast<int>(v);
  return pos > start;
}

// Decodes the escapes of a message text.
std::string unescape(const std::string& raw, int quote, int line) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      // The caller has already cut off the enclosing quotes, so a bare quote found here lies
      // inside the text, as in "a"b".
      if (quote != 0 && c == quote) fail(line, "unescaped quote inside a message");
      out += c;
      continue;
    }
    // Steps onto the character after the backslash; the bound check must come first, as raw[i] is
    // read next.
    if (++i >= raw.size()) fail(line, "backslash at the end of a message");
    char e = raw[i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'b':
        out += '\b';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        if (quote != 0 && e == quote) {
          out += e;
        } else if (e >= '0' && e <= '7') {
          // Takes at most three octal digits, so \1012 is the byte 0101 ('A') followed by an
          // ordinary '2'.
          int v = 0;
          int n = 0;
          while (n < 3 && i < raw.size() && raw[i] >= '0' && raw[i] <= '7') {
            v = v * 8 + (raw[i] - '0');
            ++i;
            ++n;
          }
          // The loop above stopped one past the last digit and the for loop adds one more, so
          // without this step the next character would be lost.
          --i;
          // Three octal digits reach 511, but a byte ends at \377 (255). Zero is refused because
          // it would end the C text early.
          if (v == 0 || v > 255) fail(line, "octal escape out of range");
          out += static_cast<char>(v);
        } else {
          fail(line, std::string("unknown escape \\") + e);
        }
    }
  }
  return out;
}

// Works line by line with two pieces of state that last until changed: the quote character, and
// the current set, which is the last one in the vector. Errors leave through fail, so a returned
// vector comes from a source that passed the checks.
std::vector<Set> parse(std::istream& in) {
  std::vector<Set> sets;
  std::map<int, std::map<int, int>> seen;  // set -> message -> line
  int quote = 0;
  int lineNo = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++lineNo;
    const int start = lineNo;
    // The carriage return goes first; otherwise it would hide a continuation backslash in a file
    // with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that ends in an odd number of backslashes goes on in the next.
    auto continues = [](const std::string& s) {
      size_t n = 0;
      while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
      // Pairs are escaped backslashes: two at the end are text, three are one escaped backslash
      // and a continuation.
      return n % 2 == 1;
    };
    // The joined line is tested again, so a message can span many lines. Joining comes before the
    // look at '$', so a comment that ends in a backslash takes the next line with it.
    while (continues(line)) {
      line.pop_back();
      std::string next;
      if (!std::getline(in, next)) fail(start, "continuation at the end of the file");
      ++lineNo;
      if (!next.empty() && next.back() == '\r') next.pop_back();
      line += next;
    }
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    // A directive counts only in the first column; with a blank before it, the line is taken for a
    // message and fails for want of a number.
    if (line[0] == '$') {
      if (line.size() == 1 || line[1] == ' ' || line[1] == '\t') continue;  // comment
      size_t pos = 1;
      size_t wordEnd = line.find_first_of(" \t", pos);
      std::string word = line.substr(pos, wordEnd == std::string::npos ? std::string::npos : wordEnd - pos);
      pos = wordEnd == std::string::npos ? line.size() : wordEnd;
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      if (word == "set") {
        int n = 0;
        if (!readInt(line, pos, n) || n < 1) fail(start, "$set needs a set number of 1 or more");
        bool found = false;
        for (auto& s : sets) {
          if (s.number == n) found = true;
        }
        if (found) fail(start, "set " + std::to_string(n) + " is opened twice");
        sets.push_back(Set{n, {}});
      } else if (word == "quote") {
        // A bare $quote turns quoting off again.
        if (pos >= line.size()) {
          quote = 0;
        } else {
          quote = static_cast<unsigned char>(line[pos]);
          if (line.find_first_not_of(" \t", pos + 1) != std::string::npos)
            fail(start, "$quote takes one character");
        }
      } else {
        fail(start, "unsupported directive $" + word);
      }
      continue;
    }
    size_t pos = 0;
    int number = 0;
    if (!readInt(line, pos, number)) fail(start, "a message line starts with its number");
    // Must be checked before sets.back() is used below, which is undefined on an empty vector.
    if (sets.empty()) fail(start, "message before the first $set");
    if (pos >= line.size()) fail(start, "message without text (deleting messages is not supported)");
    if (line[pos] != ' ' && line[pos] != '\t') fail(start, "blank expected after the message number");
    // Just one blank separates number and text; further blanks belong to the text. With quoting
    // on, a second blank is therefore an error, because the quote has to come first.
    ++pos;
    std::string raw = line.substr(pos);
    if (quote != 0 && !raw.empty() && raw[0] == quote) {
      // Marks the position just after the closing quote. For "ab" and two blanks, six characters
      // in all, it moves from 6 to 4, and the text is the two characters from index 1.
      size_t endq = raw.size();
      while (endq > 1 && (raw[endq - 1] == ' ' || raw[endq - 1] == '\t')) --endq;
      // A length below 2 means a lone quote, which cannot both open and close the text.
      if (endq < 2 || raw[endq - 1] != quote) fail(start, "quoted message without its closing quote");
      // The closing quote must not be an escaped one.
      size_t bs = 0;
      while (bs + 2 < endq && raw[endq - 2 - bs] == '\\') ++bs;
      // An odd run of backslashes escapes the quote: "a\" is unterminated, while "a\\" ends
      // properly after an escaped backslash.
      if (bs % 2 == 1) fail(start, "quoted message without its closing quote");
      raw = raw.substr(1, endq - 2);
    } else if (quote != 0) {
      fail(start, "message text must be quoted");
    }
    std::string text = unescape(raw, quote, start);
    // Octal zero was refused by unescape, so this catches a literal zero byte in the source.
    if (text.find('\0') != std::string::npos) fail(start, "zero byte in a message");
    if (!qn::cu::parseText(text))
      fail(start, "message " + std::to_string(number) +
                      " has conversions that cannot be filled (use %% for a percent sign)");
    Set& set = sets.back();
    auto& lines = seen[set.number];
    // The lookup is per set, so the same number may appear in different sets.
    if (lines.count(number))
      fail(start, "message " + std::to_string(number) + " given twice (first on line " +
                      std::to_string(lines[number]) + ")");
    lines[number] = start;
    set.messages.push_back(Message{number, text, start});
  }
  return sets;
}

// A text in double quotes with its special characters escaped. For C source
// (`forC`) bytes outside ASCII and '?' (no trigraphs) are escaped as well;
// gencat takes them as they are.
std::string quoted(const std::string& s, bool forC) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and print as three octal digits,
  // 0xE9 as \351.
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || c == 0x7f || (forC && c >= 0x80)) {
          char buf[8];
          // The digits are padded to three so that a digit following in the text is not absorbed:
          // byte 1 before '2' becomes \0012.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else if (forC && c == '?') {
          out += "\\?";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Writes beside the target and then renames, so a failed write leaves the previous file untouched
// and a reader does not meet half a file.
void writeFile(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    // A failed open shows up here too, since the stream is then already in its failed state. The
    // inner block closes the file before the rename.
    if (!f.flush()) {
      std::cerr << "cannot write " << tmp << "\n";
      std::exit(1);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "cannot rename " << tmp << ": " << std::strerror(errno) << "\n";
    std::exit(1);
  }
}

// The table name becomes part of C identifiers and macros, so letters, digits and underscores are
// accepted, with no digit in front.
bool plainIdentifier(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

// A whole option value as a number (readInt's digits, nothing after them).
bool wholeNumber(const std::string& s, int& value) {
  size_t pos = 0;
  return readInt(s, pos, value) && pos == s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  // Options come in pairs, so a complete command line has an odd argc, program name included. Exit
  // status 2 stands for wrong usage, 1 for trouble with the source or a file.
  if (argc % 2 != 1 || !opt.count("--source") || !opt.count("--gencat")) {
    std::cerr << "usage: qn_msgtable --source FILE --gencat OUT [--set N --table NAME --c OUT.c --h OUT.h "
                 "[--count N]]\n";
    return 2;
  }
  sourceName = opt["--source"];
  std::ifstream in(sourceName, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << sourceName << "\n";
    return 1;
  }
  // A faulty source ends the process in here, before an output file is touched.
  std::vector<Set> sets = parse(in);

  std::ostringstream g;
  g << "$ Generated from " << sourceName << "; edit that file.\n$quote \"\n";
  for (const auto& s : sets) {
    g << "$set " << s.number << "\n";
    for (const auto& m : s.messages) {
      if (m.number == 0) continue;
      // Newlines in the text come out of quoted as \n, which keeps each message on one line.
      g << m.number << " " << quoted(m.text, false) << "\n";
    }
  }
  writeFile(opt["--gencat"], g.str());

  if (!opt.count("--table")) return 0;
  const std::string table = opt["--table"];
  int setNo = 0;
  if (!plainIdentifier(table) || !opt.count("--set") || !wholeNumber(opt["--set"], setNo) ||
      !opt.count("--c") || !opt.count("--h")) {
    std::cerr << "--table needs a plain name, --set with a number, --c and --h\n";
    return 2;
  }
  const Set* set = nullptr;
  for (const auto& s : sets) {
    // Points into sets, which must not change from here on; rows below points into it as well.
    if (s.number == setNo) set = &s;
  }
  if (set == nullptr) {
    std::cerr << sourceName << ": no set " << setNo << "\n";
    return 1;
  }
  // Starts at 1 so that an empty set still gives a valid C array. Messages 1, 2 and 5 give 6, for
  // the indexes 0 to 5.
  int count = 1;
  for (const auto& m : set->messages) count = std::max(count, m.number + 1);
  if (opt.count("--count")) {
    int wanted = 0;
    if (!wholeNumber(opt["--count"], wanted)) {
      std::cerr << "--count needs a number, not " << opt["--count"] << "\n";
      return 2;
    }
    // The option can only enlarge the table: with message 5 as the highest, 6 is accepted and 5 is
    // refused. The extra rows hold the bad-id text.
    if (wanted < count) {
      std::cerr << sourceName << ": set " << setNo << " has message " << count - 1 << ", more than --count "
                << wanted << " allows\n";
      return 1;
    }
    count = wanted;
  }
  // A null row means that no message has that number.
  std::vector<const std::string*> rows(static_cast<size_t>(count), nullptr);
  for (const auto& m : set->messages) rows[static_cast<size_t>(m.number)] = &m.text;

  const std::string tbl = "cu_mesgtbl_" + table;
  const std::string bad = "cu_badid_" + table;
  std::string upper;
  // Plain ASCII arithmetic, so the macro name does not depend on the locale.
  for (char c : tbl) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string hName = opt["--h"];
  size_t slash = hName.find_last_of('/');
  // The C file includes the header by its base name: out/gen/t.h is included as "t.h", so its
  // directory must be on the include path unless both files lie together.
  std::string hBase = slash == std::string::npos ? hName : hName.substr(slash + 1);

  std::ostringstream h;
  h << "/* Generated from " << sourceName << "; edit that file. */\n"
    << "#ifndef " << upper << "_H\n#define " << upper << "_H\n\n"
    << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n"
    << "/* Default texts of set " << setNo << ", index = message number; a number\n"
    << " * without a message holds the bad-id text. */\n"
    << "#define " << upper << "_COUNT " << count << "\n"
    << "extern const char* const " << tbl << "[" << upper << "_COUNT];\n"
    << "extern const char " << bad << "[];\n\n"
    << "#ifdef __cplusplus\n}\n#endif\n\n#endif\n";
  writeFile(hName, h.str());

  std::ostringstream c;
  c << "/* Generated from " << sourceName << "; edit that file. */\n"
    << "#include \"" << hBase << "\"\n\n"
    << "const char " << bad << "[] = " << quoted("Bad message id for message set " + table, true) << ";\n\n"
    << "const char* const " << tbl << "[" << upper << "_COUNT] = {\n";
  for (int i = 0; i < count; ++i) {
    c << "  /* " << i << " */ ";
    // Gaps refer to the one shared bad-id array instead of repeating its text.
    if (rows[static_cast<size_t>(i)])
      c << quoted(*rows[static_cast<size_t>(i)], true);
    else
      c << bad;
    c << ",\n";
  }
  c << "};\n";
  writeFile(opt["--c"], c.str());
  return 0;
}
