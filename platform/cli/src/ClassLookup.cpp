/*
 * Asks the domain which classes are served, and uses the answer to explain an unknown class name
 * and to show handles as "Class:Name". For a no-such-class error the typed name is compared with
 * the served ones by edit distance, and the closest is suggested when near enough. Lookups are
 * best effort: a failed request gives an empty map, and the text falls back to one without a
 * suggestion or to the six-word handle.
 */
#include "ClassLookup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "cu_handle.h"
#include "moxa_cli/ValueText.h"
#include "qn/attr_names.h"
#include "tarn/QUIV.h"

namespace moxa_cli {

namespace {

// Makes names comparable: "Quor.Group" and "group" both become "group". Lower-casing comes first
// so that the prefix is recognised in any case.
std::string folded(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr char kPrefix[] = "quor.";
  if (s.rfind(kPrefix, 0) == 0) s.erase(0, sizeof kPrefix - 1);
  return s;
}

// Edits of single characters (insert, delete, replace, swap two
// neighbours) from `a` to `b`.
std::size_t distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; column 0
  // is pure deletion and row 0 pure insertion.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours count as one edit: for "ab" and "ba" the step above gives 2, and
      // d[0][0] + 1 lowers it to 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::map<std::uint32_t, std::string> servedClasses(QUIVSessionV1& session) {
  std::map<std::uint32_t, std::string> classes;
  QUIVQdefResClassRequestV1 request(nullptr, 1);
  QUIVQdefResClassResponseV1 response;
  try {
    session.submitRequest(&request, &response);
  } catch (const QUIVOperErrorV1&) {
    return classes;
  }
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_qdef_class_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum == 0 && r->tn_class_name != nullptr) classes[r->tn_class_id] = r->tn_class_name;
  }
  return classes;
}

std::string nearestClassName(const std::string& typed, const std::vector<std::string>& names) {
  const std::string t = folded(typed);
  std::string best;
  std::size_t bestDistance = 0;
  for (const std::string& name : names) {
    const std::size_t d = distance(t, folded(name));
    // Strictly less keeps the first of equally near names, so the order of `names` settles ties.
    if (best.empty() || d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  // A third of the name may be mistyped, and at least two characters of a
  // short one; beyond that a suggestion is a guess.
  const std::size_t allowed = std::max<std::size_t>(2, t.size() / 3);
  // "Quor.Grp" folds to three characters, so two edits are allowed and "Quor.Group" is offered at
  // distance 2; a folded name of 12 characters allows 4.
  return !best.empty() && bestDistance <= allowed ? best : "";
}

std::string unknownClassText(const std::string& nearest) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%x", TN_E_NO_SUCH_CLASS);
  std::string text = std::string(
                         "unknown class: no running resource manager of the domain serves a class of "
                         "that name (") +
                     number + ")";
  if (!nearest.empty()) text += "; did you mean \"" + nearest + "\"?";
  return text;
}

std::string classErrorText(QUIVSessionV1& session, const std::string& className, const tn_error_t& error) {
  // Other errors return here without a further request; the served classes are read only to
  // explain an unknown name.
  if (error.tn_errnum != TN_E_NO_SUCH_CLASS) return errorText(error);
  std::vector<std::string> served;
  for (auto& [id, name] : servedClasses(session)) {
    if (name == className) return errorText(error);  // served after all: the manager's own answer
    served.push_back(name);
  }
  std::sort(served.begin(), served.end());
  served.erase(std::unique(served.begin(), served.end()), served.end());
  return unknownClassText(nearestClassName(className, served));
}

std::map<std::string, std::string> resourceNamesByHandle(QUIVSessionV1& session, const std::string& className,
                                                         const char* selection) {
  std::map<std::string, std::string> names;
  const char* attrs[] = {qn::attr::kName};
  QUIVQueryPersistentSelectAttrsRequestV1 request(className.c_str(), selection, attrs, 1);
  QUIVQueryResourceResponseV1 response;
  try {
    session.submitRequest(&request, &response);
  } catch (const QUIVOperErrorV1&) {
    return names;
  }
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_query_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum != 0) continue;
    for (std::uint32_t k = 0; k < r->tn_attr_count; ++k) {
      const tn_attribute_t& at = r->tn_attrs[k];
      // The type is checked before the value is read as a string; a resource without such a name
      // stays out of the map.
      if (at.tn_at_name != nullptr && std::string_view(at.tn_at_name) == qn::attr::kName &&
          at.tn_at_dtype == QN_CHAR_PTR && at.tn_at_value.str != nullptr) {
        names[handleText(r->tn_rsrc_hndl)] = at.tn_at_value.str;
      }
    }
  }
  return names;
}

std::string HandleNames::text(const qn_resource_handle& handle) {
  const std::string six = handleText(handle);
  // The class list is read once per object, even when that read failed and left it empty; later
  // handles then come back as six words without another request.
  if (!classesRead_) {
    classes_ = servedClasses(session_);
    classesRead_ = true;
  }
  const std::uint32_t id = cu_get_resource_class_id(&handle);
  auto cls = classes_.find(id);
  if (cls == classes_.end()) return six;
  // The class gets an empty map before its query runs, so each class is queried once however many
  // handles follow, and a failed query is not repeated.
  auto [known, added] = names_.try_emplace(id);
  if (added) known->second = resourceNamesByHandle(session_, cls->second, nullptr);
  auto name = known->second.find(six);
  return name != known->second.end() ? cls->second + ":" + name->second : six;
}

}  // namespace moxa_cli
