/*
 * Turns class attribute names typed on the command line into queries and change requests, and
 * prints the answers as a table or JSON. Typed names are first checked against the definitions the
 * class reports, so an unknown one stops the command before the class itself is queried or
 * changed. Listing splits the names into a persistent and a dynamic query and merges both answers
 * back into the typed order. A change parses every value by its defined type, then sends them all
 * in one request.
 */
#include "ClassAttrs.h"

#include <map>
#include <optional>

#include "ClassLookup.h"
#include "InputValue.h"
#include "JsonValue.h"
#include "moxa_cli/TextOut.h"
#include "moxa_cli/ValueText.h"

namespace moxa_cli {

namespace {

using detail::code;
using detail::submit;

// The class's own attribute definitions (persistent or dynamic) by name;
// nullopt (and the error printed, `*exitCode`) on failure.
std::optional<std::map<std::string, qn_data_type_t>> classTypes(QUIVSessionV1& session,
                                                                const std::string& cls, bool dynamic,
                                                                std::FILE* err, int* exitCode) {
  std::unique_ptr<QUIVRequestRootV1> request;
  std::unique_ptr<QUIVTypedResponseV1<tn_qdef_attr_resp_t>> response;
  if (dynamic) {
    request = std::make_unique<QUIVQdefDAttrRequestV1>(cls.c_str(), 0, 0, nullptr, 0);
    response = std::make_unique<QUIVQdefDAttrResponseV1>();
  } else {
    request = std::make_unique<QUIVQdefPAttrRequestV1>(cls.c_str(), 0, 0, nullptr, 0);
    response = std::make_unique<QUIVQdefPAttrResponseV1>();
  }
  if (!submit(session, *request, *response, err, "rsrc", exitCode)) return std::nullopt;
  std::map<std::string, qn_data_type_t> types;
  for (std::uint32_t i = 0; i < response->getResponseCount(); ++i) {
    const tn_qdef_attr_resp_t* r = response->getResponse(i);
    // One failed answer rejects the whole lookup, since a partial map would make existing
    // attributes look unknown.
    if (r->tn_error.tn_errnum != 0) {
      std::fprintf(err, "moxa rsrc: %s: %s\n", cls.c_str(),
                   classErrorText(session, cls, r->tn_error).c_str());
      *exitCode = code(ResourceExit::Failed);
      return std::nullopt;
    }
    // The name is copied into the map, so the result stays usable after the response is destroyed.
    if (r->tn_program_name != nullptr) types[r->tn_program_name] = r->tn_at_dtype;
  }
  return types;
}

// The first answer of a class query that carries no error; the others
// (every node that serves the class answers) add nothing. Null (and the
// error printed) when none does.
const tn_query_resp_t* classAnswer(QUIVSessionV1& session, const QUIVQueryResourceClassResponseV1& response,
                                   const ResourceArgs& a, std::FILE* err) {
  // The first failure is kept for the message, but a later good answer still wins: with answers
  // error, good, good the second is returned. The pointer leads into `response`, so the caller has
  // to keep that object alive while it reads the attributes.
  const tn_query_resp_t* failed = nullptr;
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_query_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum == 0) return r;
    if (failed == nullptr) failed = r;
  }
  if (failed != nullptr)
    std::fprintf(err, "moxa rsrc: %s: %s\n", a.className.c_str(),
                 classErrorText(session, a.className, failed->tn_error).c_str());
  else
    std::fprintf(err, "moxa rsrc: %s: no answer\n", a.className.c_str());
  return nullptr;
}

}  // namespace

namespace detail {

// Looks each name up in the persistent definitions first, so a name found in both maps is queried
// as persistent. The output vectors receive pointers into `a.positional`, which must stay
// unchanged until the requests are done. On false they may already hold the names before the
// unknown one.
bool splitNames(const ResourceArgs& a, const std::map<std::string, qn_data_type_t>& persistentTypes,
                const std::map<std::string, qn_data_type_t>& dynamicTypes,
                std::vector<const char*>* persistent, std::vector<const char*>* dynamic, std::FILE* err) {
  for (const std::string& p : a.positional) {
    if (persistentTypes.count(p) != 0) {
      persistent->push_back(p.c_str());
    } else if (dynamicTypes.count(p) != 0) {
      dynamic->push_back(p.c_str());
    } else {
      // A zeroed error block carries no text of its own, so errorText falls back to the system's
      // text for the number.
      tn_error_t e{};
      e.tn_errnum = TN_E_NO_SUCH_ATTRIBUTE;
      std::fprintf(err, "moxa rsrc: %s: %s: %s\n", a.className.c_str(), p.c_str(), errorText(e).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace detail

// Calls submitRequest directly rather than through submit, so a failed request prints nothing and
// sets no exit code; it just reads as no attributes. One named answer without an error is enough,
// whatever the other answers say.
bool hasResourceAttributes(QUIVSessionV1& session, const std::string& className) {
  QUIVQdefPAttrRequestV1 request(className.c_str(), 1, 0, nullptr, 0);
  QUIVQdefPAttrResponseV1 response;
  try {
    session.submitRequest(&request, &response);
  } catch (const QUIVOperErrorV1&) {
    return false;
  }
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i)
    if (response.getResponse(i)->tn_error.tn_errnum == 0 &&
        response.getResponse(i)->tn_program_name != nullptr)
      return true;
  return false;
}

int listClassAttributes(QUIVSessionV1& session, const ResourceArgs& a, std::FILE* out, std::FILE* err) {
  int exitCode = 0;
  std::vector<const char*> persistent, dynamic;
  if (!a.positional.empty()) {
    auto ptypes = classTypes(session, a.className, false, err, &exitCode);
    if (!ptypes) return exitCode;
    auto dtypes = classTypes(session, a.className, true, err, &exitCode);
    if (!dtypes) return exitCode;
    if (!detail::splitNames(a, *ptypes, *dtypes, &persistent, &dynamic, err))
      return code(ResourceExit::Failed);
  }
  // The attributes in the order asked for (without names: the class's).
  std::vector<const tn_attribute_t*> shown;
  // Declared outside the blocks below because `shown` holds pointers into these answers until the
  // output is written.
  QUIVQueryResourceClassResponseV1 pAnswer, dAnswer;
  // With only dynamic names typed this query is skipped: an empty persistent list is sent as null,
  // which asks for every persistent attribute.
  if (a.positional.empty() || !persistent.empty()) {
    QUIVQueryPersistentClassAttrsRequestV1 request(a.className.c_str(),
                                                   persistent.empty() ? nullptr : persistent.data(),
                                                   static_cast<unsigned>(persistent.size()));
    if (!submit(session, request, pAnswer, err, "rsrc", &exitCode)) return exitCode;
    const tn_query_resp_t* r = classAnswer(session, pAnswer, a, err);
    if (r == nullptr) return code(ResourceExit::Failed);
    for (std::uint32_t k = 0; k < r->tn_attr_count; ++k) shown.push_back(&r->tn_attrs[k]);
  }
  if (!dynamic.empty()) {
    QUIVQueryDynamicClassAttrsRequestV1 request(a.className.c_str(), dynamic.data(),
                                                static_cast<unsigned>(dynamic.size()));
    if (!submit(session, request, dAnswer, err, "rsrc", &exitCode)) return exitCode;
    const tn_query_resp_t* r = classAnswer(session, dAnswer, a, err);
    if (r == nullptr) return code(ResourceExit::Failed);
    for (std::uint32_t k = 0; k < r->tn_attr_count; ++k) shown.push_back(&r->tn_attrs[k]);
  }
  // The persistent answer is collected first, so typing a dynamic D before a persistent P leaves
  // `shown` as P, D; walking the typed names restores D, P.
  if (!a.positional.empty()) {
    std::vector<const tn_attribute_t*> ordered;
    for (const std::string& p : a.positional)
      for (const tn_attribute_t* at : shown)
        if (at->tn_at_name != nullptr && p == at->tn_at_name) ordered.push_back(at);
    shown.swap(ordered);
  }
  if (a.json) {
    Json attributes = Json::object();
    for (const tn_attribute_t* at : shown)
      if (at->tn_at_name != nullptr)
        attributes[validUtf8(at->tn_at_name)] = jsonValueOf(at->tn_at_dtype, at->tn_at_value);
    Json j;
    j["class"] = jsonText(a.className);
    j["attributes"] = std::move(attributes);
    std::fputs(jsonLine(j).c_str(), out);
    return code(ResourceExit::Ok);
  }
  std::vector<std::vector<std::string>> rows;
  for (const tn_attribute_t* at : shown)
    rows.push_back(
        {at->tn_at_name != nullptr ? at->tn_at_name : "", formatValue(at->tn_at_dtype, at->tn_at_value)});
  detail::printTable(out, {"Attribute", "Value"}, rows);
  return code(ResourceExit::Ok);
}

int changeClassAttributes(const ResourceArgs& a, std::FILE* out, std::FILE* err) {
  if (a.positional.empty()) return usageError(err, "rsrc", "ch --class needs the attributes as Name=Value");
  int exitCode = 0;
  std::unique_ptr<QUIVSessionV1> session = detail::openSession(err, "rsrc", &exitCode);
  if (!session) return exitCode;
  // Only the persistent definitions are read, so a dynamic attribute's name is answered as no such
  // attribute.
  auto types = classTypes(*session, a.className, false, err, &exitCode);
  if (!types) return exitCode;
  std::vector<InputValue> values;
  std::vector<std::string> names;
  values.reserve(a.positional.size());
  names.reserve(a.positional.size());
  for (const std::string& text : a.positional) {
    // The first equals sign splits: "Name=a=b" gives the name "Name" and the value "a=b". A
    // leading one, as in "=5", is refused, while "Name=" passes an empty value on to the parser.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
      return usageError(err, "rsrc", "\"" + text + "\" is not Name=Value");
    const std::string name = text.substr(0, eq);
    auto it = types->find(name);
    if (it == types->end()) {
      tn_error_t e{};
      e.tn_errnum = TN_E_NO_SUCH_ATTRIBUTE;
      std::fprintf(err, "moxa rsrc: %s: %s: %s\n", a.className.c_str(), name.c_str(), errorText(e).c_str());
      return code(ResourceExit::Failed);
    }
    InputValue v;
    std::string why;
    // The domain definition is read just for attributes that hold node ids; for others the parser
    // gets null and has no nodes to look a number up in.
    std::optional<NodeTable> nodes;
    if (isNodeIdAttribute(name, it->second)) nodes = NodeTable::fromDomainDefinition();
    if (!parseInputValue(it->second, text.substr(eq + 1), &v, &why, nodes ? &*nodes : nullptr))
      return usageError(err, "rsrc", name + ": " + why);
    values.push_back(std::move(v));
    names.push_back(name);
  }
  // Built in a second loop, once `names` and `values` have stopped growing: each entry borrows the
  // name's characters and whatever the value points to, so both vectors have to live until the
  // request has been submitted.
  std::vector<tn_attribute_t> attrs;
  for (std::size_t i = 0; i < values.size(); ++i) {
    tn_attribute_t t{};
    t.tn_at_name = const_cast<char*>(names[i].c_str());
    t.tn_at_dtype = values[i].type;
    t.tn_at_value = values[i].value;
    attrs.push_back(t);
  }
  QUIVSetClassAttrRequestV1 request(a.className.c_str(), attrs.data(), static_cast<unsigned>(attrs.size()));
  QUIVSetClassAttrResponseV1 response;
  if (!submit(*session, request, response, err, "rsrc", &exitCode)) return exitCode;
  // The first answer decides; null means that none came, which is reported as "no answer" and
  // counts as failed.
  const tn_command_resp_t* r = response.getResponse(0);
  const bool ok = r != nullptr && r->tn_error.tn_errnum == 0;
  const std::string why = r != nullptr ? errorText(r->tn_error) : "no answer";
  if (a.json) {
    Json j;
    j["class"] = jsonText(a.className);
    j["ok"] = ok;
    if (!ok) j["error"] = jsonText(why);
    std::fputs(jsonLine(j).c_str(), out);
  } else if (ok) {
    std::fprintf(out, "Class attributes of %s changed.\n", a.className.c_str());
  }
  // With --json a failure appears twice: in the object on `out` for the script, and here as a
  // message on `err`.
  if (!ok) {
    const ResourceExit e = r != nullptr ? changeExit(r->tn_error.tn_errnum) : ResourceExit::Failed;
    std::fprintf(err, "moxa rsrc: %s: %s%s\n", a.className.c_str(), why.c_str(),
                 e == ResourceExit::InDoubt ? kInDoubtNote : "");
    return code(e);
  }
  return code(ResourceExit::Ok);
}

}  // namespace moxa_cli
