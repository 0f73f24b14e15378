// Resource names between the engine's form and the administrator's.
#include "ixo_resname.h"

#include <cstring>
#include <string>
#include <string_view>

#include "brinel_internal.h"

namespace {

// The second part of an engine name must be one of these words, matched with case, or
// ixo_translate_engine_resname leaves the name as it is.
constexpr std::string_view kKindWords[] = {"Fixed",         "CleanupFix", "Float",       "Concurrent",
                                           "CleanupAnchor", "ResGroup",   "Equivalency", "Node"};

// Each suffix begins with its only slash, so a name can end in at most one of them and their order
// doesn't matter: "/rtrace" does not end in "/trace".
constexpr std::string_view kDiagSuffixes[] = {"/vars",  "/hist", "/reqs", "/votes", "/bind",
                                              "/block", "/all",  "/exit", "/trace", "/rtrace"};

constexpr std::string_view kClusterName = "Cluster";
constexpr std::string_view kAllName = "ALL";
constexpr std::string_view kAllEngineName = "all";
constexpr std::string_view kClassResourceGroup = "Quor.ResourceGroup";
constexpr std::string_view kClassEquivalency = "Quor.Equivalency";
constexpr std::string_view kClassPeerNode = "Quor.PeerNode";
constexpr std::string_view kKindFixed = "Fixed";
constexpr std::string_view kKindResGroup = "ResGroup";
constexpr std::string_view kKindEquivalency = "Equivalency";
constexpr std::string_view kKindNode = "Node";
constexpr std::string_view kKindFloat = "Float";

bool knownKind(std::string_view w) {
  for (std::string_view k : kKindWords) {
    if (k == w) return true;
  }
  return false;
}

// Writes s into out; -1 when it had to be cut.
int put(const std::string& s, char* out, size_t outSize) {
  return brinel::copyCut(out, outSize, s.data(), s.size()) ? 0 : -1;
}

// Folds only A to Z, so the result doesn't depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Turns name/kind/class[/node] into class:name[:node], so "a?b/Fixed/C/n1" becomes "C:a/b:n1".
// Returns 0 when translated, 1 when the input doesn't have that form and is copied as it stands,
// and -1 on bad arguments or a cut result. The kind is dropped.
int ixo_translate_engine_resname(const char* engineName, char* out, size_t outSize) {
  if (engineName == nullptr || out == nullptr || outSize == 0) return -1;
  std::string_view in(engineName);
  auto unchanged = [&]() { return put(std::string(in), out, outSize) == 0 ? 1 : -1; };
  size_t first = in.find('/');
  if (first == std::string_view::npos || first == 0) return unchanged();
  size_t second = in.find('/', first + 1);
  if (second == std::string_view::npos) return unchanged();
  std::string_view kind = in.substr(first + 1, second - first - 1);
  if (!knownKind(kind)) return unchanged();
  size_t third = in.find('/', second + 1);
  std::string_view cls =
      third == std::string_view::npos ? in.substr(second + 1) : in.substr(second + 1, third - second - 1);
  if (cls.empty()) return unchanged();
  std::string name(in.substr(0, first));
  // A slash inside a resource name is held as '?' in the engine's form, where slashes separate the
  // parts.
  for (char& c : name) {
    if (c == '?') c = '/';
  }
  std::string result;
  result.reserve(in.size() + 2);
  result.append(cls).append(":").append(name);
  // Everything behind the third slash is taken whole, further slashes included.
  if (third != std::string_view::npos) result.append(":").append(in.substr(third + 1));
  return put(result, out, outSize) == 0 ? 0 : -1;
}

// The reverse direction, with any diagnostic suffix set aside first and put back last:
// "Quor.ResourceGroup:web/vars" becomes "web/ResGroup/Quor.ResourceGroup/vars". A name that needs
// no translation also returns 0 here. The kind is worked out anew, so "db/Concurrent/C" sent
// through both functions comes back as "db/Float/C".
int ixo_translate_zenor_resname(const char* name, char* out, size_t outSize) {
  if (name == nullptr || out == nullptr || outSize == 0) return -1;
  std::string_view in(name);
  std::string_view suffix;
  for (std::string_view s : kDiagSuffixes) {
    // The strict comparison keeps a name that is nothing but a suffix whole.
    if (in.size() > s.size() && in.substr(in.size() - s.size()) == s) {
      suffix = s;
      in.remove_suffix(s.size());
      break;
    }
  }
  std::string result;
  // Searched after the suffix is gone, so its slash can't be taken for part of the name. A slash
  // ahead of the first colon means the text isn't in class:name form and is copied.
  size_t colon = in.find(':');
  size_t slash = in.find('/');
  if (in == kClusterName) {
    result.assign(kClusterName);
  } else if (equalsIgnoreCase(in, kAllName)) {
    result.assign(kAllEngineName);
  } else if (colon != std::string_view::npos && colon > 0 &&
             (slash == std::string_view::npos || slash > colon)) {
    std::string_view cls = in.substr(0, colon);
    std::string_view rest = in.substr(colon + 1);
    // The last colon splits off the node, so a resource name may hold colons itself: "C:a:b:n1"
    // gives the name "a:b" and the node "n1".
    size_t last = rest.rfind(':');
    std::string_view resName = last == std::string_view::npos ? rest : rest.substr(0, last);
    std::string_view node = last == std::string_view::npos ? std::string_view() : rest.substr(last + 1);
    std::string_view kind = kKindFloat;
    // A node part decides the kind before the class is looked at. "C:db:n1" gives "db/Fixed/C/n1",
    // while "C:db" falls back to "db/Float/C".
    if (last != std::string_view::npos) {
      kind = kKindFixed;
    } else if (cls == kClassResourceGroup) {
      kind = kKindResGroup;
    } else if (cls == kClassEquivalency) {
      kind = kKindEquivalency;
    } else if (cls == kClassPeerNode) {
      kind = kKindNode;
    }
    std::string engineName(resName);
    for (char& c : engineName) {
      if (c == '/') c = '?';
    }
    result.append(engineName).append("/").append(kind).append("/").append(cls);
    if (last != std::string_view::npos) result.append("/").append(node);
  } else {
    result.assign(in);
  }
  result.append(suffix);
  return put(result, out, outSize);
}

}  // extern "C"
