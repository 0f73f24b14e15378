/*
 * Turns the text of a subsystem list into definitions, one per line: name, start mode, optional
 * NAME=VALUE fields, absolute program path, arguments. readSubsystemList loads the file and hands
 * its text to parseSubsystemList, which leaves the line-by-line work to parseEntries. Parsing
 * stops at the first fault, whose line number goes into the error, so a caller gets either the
 * whole list or no subsystems at all.
 */
#include "moxad/SubsystemList.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace moxad {

namespace {

// The controller sets these itself; a list may not change them.
constexpr const char* kReservedVariables[] = {"QN_ROOT"};

// The fields are views into the line, so the text behind it must outlive them. No field is ever
// empty, which is why parseEntries may call front() on one unchecked. There is no quoting: a value
// or an argument cannot hold a blank.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string lineError(std::size_t line, const std::string& why) {
  return "line " + std::to_string(line) + ": " + why;
}

}  // namespace

bool isValidSubsystemName(std::string_view name) {
  if (name.empty() || name.size() > kSubsystemMaxName) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {
SubsystemListResult parseEntries(std::string_view text);
}  // namespace

SubsystemListResult parseSubsystemList(std::string_view text) {
  SubsystemListResult result = parseEntries(text);
  // A refused list starts nothing, not even the entries before the fault.
  if (!result.ok) result.subsystems.clear();
  return result;
}

namespace {

SubsystemListResult parseEntries(std::string_view text) {
  SubsystemListResult result;
  result.found = true;
  if (text.size() > kSubsystemListMaxSize) {
    result.error = "the file is larger than " + std::to_string(kSubsystemListMaxSize) + " bytes";
    return result;
  }
  std::set<std::string, std::less<>> names;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // After a last line without a newline this is size + 1, which also ends the loop; a final
    // newline adds no extra empty line.
    pos = end + 1;
    ++lineNo;
    if (line.size() > kSubsystemListMaxLine) {
      result.error = lineError(lineNo, "the line is too long");
      return result;
    }
    for (char c : line) {
      // Where char is signed, bytes from 0x80 up would compare as negative and be refused; the
      // cast lets UTF-8 through. A carriage return is still refused, so a file with CRLF line ends
      // fails.
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        result.error = lineError(lineNo, "the line holds a control byte");
        return result;
      }
    }
    const std::vector<std::string_view> f = splitFields(line);
    // The length and control-byte checks above have already run, so they bind comment lines too. A
    // '#' in a later field is ordinary text.
    if (f.empty() || f[0].front() == '#') continue;
    SubsystemDefinition def;
    if (!isValidSubsystemName(f[0])) {
      result.error = lineError(lineNo, "\"" + std::string(f[0]) + "\" is not a valid subsystem name");
      return result;
    }
    def.name = std::string(f[0]);
    if (f.size() < 3) {
      result.error = lineError(lineNo, "a subsystem needs a start mode and a program");
      return result;
    }
    if (f[1] == kStartAuto) {
      def.autoStart = true;
    } else if (f[1] != kStartManual) {
      result.error = lineError(lineNo, "the start mode must be \"auto\" or \"manual\"");
      return result;
    }
    std::size_t i = 2;
    // The first field starting with '/' ends the variables: in "db auto A=1 /bin/db X=2", A=1 goes
    // to the environment, /bin/db is the program and X=2 is an argument.
    for (; i < f.size() && f[i].front() != '/'; ++i) {
      const std::size_t eq = f[i].find('=');
      if (eq == std::string_view::npos || !isVariableName(f[i].substr(0, eq))) {
        result.error = lineError(
            lineNo, "\"" + std::string(f[i]) + "\" is neither NAME=VALUE nor an absolute program path");
        return result;
      }
      for (const char* reserved : kReservedVariables) {
        if (f[i].substr(0, eq) == reserved) {
          result.error = lineError(lineNo, std::string(reserved) + " is set by the controller");
          return result;
        }
      }
      def.environment.emplace_back(f[i]);
    }
    if (i == f.size()) {
      result.error = lineError(lineNo, "the program (an absolute path) is missing");
      return result;
    }
    def.program = std::string(f[i]);
    for (++i; i < f.size(); ++i) def.arguments.emplace_back(f[i]);
    // This must come before the move below, which empties def.name.
    if (!names.insert(def.name).second) {
      result.error = lineError(lineNo, "subsystem " + def.name + " is defined twice");
      return result;
    }
    result.subsystems.push_back(std::move(def));
  }
  result.ok = true;
  return result;
}

}  // namespace

SubsystemListResult readSubsystemList(const std::string& path) {
  SubsystemListResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // A missing file counts as an empty list, not as an error.
      result.ok = true;
      return result;
    }
    result.error = "cannot open " + path + ": " + std::strerror(errno);
    return result;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may change errno.
      result.error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Reading stops just past the limit, so a huge file is not loaded whole; parseEntries then
    // refuses the text by its size.
    if (text.size() > kSubsystemListMaxSize) break;
  }
  ::close(fd);
  result = parseSubsystemList(text);
  if (!result.ok) result.error = path + ": " + result.error;
  return result;
}

}  // namespace moxad
