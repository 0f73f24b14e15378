/*
 * Implements moxa's commands on resources and actions, from argument parsing to the table, message
 * or JSON that answers them. runRsrc and runAction check the options, then the subcommands open a
 * session, ask the class for its attribute types where values must be typed, and turn a selection
 * into handles with enumerate. Changes go out as one request per resource, and worseExit folds
 * their results into one exit code, while a lost session ends the command at once. Helpers that
 * fail have already printed the reason and set *exitCode, so callers just return it. Requests and
 * rows borrow pointers from argument vectors and answers, which therefore have to stay alive until
 * the work on them is done.
 */
#include "moxa_cli/RsrcCommand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "JsonValue.h"
#include "ClassAttrs.h"
#include "ClassLookup.h"
#include "InputValue.h"
#include "RsrcArgs.h"
#include "moxa_cli/CtlCommand.h"
#include "moxa_cli/TextOut.h"
#include "moxa_cli/ValueNames.h"
#include "moxa_cli/ValueText.h"
#include "moxa_rmf2v/DomainDefinition.h"
#include "qn/attr_names.h"
#include "tarn/QUIV.h"

namespace moxa_cli {

namespace detail {

namespace {

// Says why a request failed (`failure` holds a QUIVOperErrorV1).
void reportFailure(const std::exception_ptr& failure, std::FILE* err, const char* command, int* exitCode) {
  // Rethrowing lets the handlers sort the failure by its type. They are tried in order, so the one
  // for a lost session stands before the general one. An exception of another type passes through
  // to the caller.
  try {
    std::rethrow_exception(failure);
  } catch (const QUIVNoSessionV1& e) {
    std::fprintf(err, "moxa %s: the session to moxad was lost: %s\n", command, e.what());
    *exitCode = code(ResourceExit::SessionLost);
  } catch (const QUIVOperErrorV1& e) {
    std::fprintf(err, "moxa %s: %s\n", command, e.what());
    *exitCode = code(ResourceExit::Failed);
  }
}

}  // namespace

// Runs one request; false (and `*exitCode`) when the session is or gets lost.
bool submit(QUIVSessionV1& session, QUIVRequestRootV1& request, QUIVResponseBaseV1& response, std::FILE* err,
            const char* command, int* exitCode) {
  // True means that an answer came, not that the request succeeded: the response carries its own
  // tn_errnum, which callers have to check. An exception that is not a QUIVOperErrorV1 is not
  // caught here.
  try {
    session.submitRequest(&request, &response);
    return true;
  } catch (const QUIVOperErrorV1&) {
    reportFailure(std::current_exception(), err, command, exitCode);
  }
  return false;
}

bool submitBoth(QUIVSessionV1& session, QUIVRequestRootV1& first, QUIVResponseBaseV1& firstAnswer,
                QUIVRequestRootV1& second, QUIVResponseBaseV1& secondAnswer, std::FILE* err,
                const char* command, int* exitCode) {
  // Each request waits at most moxad's bound for a node that does not
  // answer (one still rejoining after a heal); one after the other they
  // would wait it twice. The second goes on a session of its own, at once.
  std::unique_ptr<QUIVSessionV1> other = openSession(err, command, exitCode);
  // Without the second session neither request is sent, and openSession has already reported why.
  if (!other) return false;
  std::exception_ptr secondFailure;
  std::thread asking([&] {
    // An exception that left the thread's function would terminate the program. It is kept in
    // secondFailure instead, which this thread reads after join.
    try {
      other->submitRequest(&second, &secondAnswer);
    } catch (const QUIVOperErrorV1&) {
      secondFailure = std::current_exception();
    }
  });
  // The first request runs on the calling thread while the other waits for its own answer. The
  // join comes before any return, because destroying a joinable thread terminates the program and
  // because the thread writes to secondAnswer and secondFailure by reference.
  const bool firstDone = submit(session, first, firstAnswer, err, command, exitCode);
  asking.join();
  // When both fail, the first failure is the one reported and the second is dropped, so the user
  // sees one message and *exitCode belongs to it.
  if (!firstDone) return false;
  if (!secondFailure) return true;
  reportFailure(secondFailure, err, command, exitCode);
  return false;
}

std::unique_ptr<QUIVSessionV1> openSession(std::FILE* err, const char* command, int* exitCode) {
  // A null result means that the message is printed and *exitCode is set to NoSession, so callers
  // return that code without adding anything.
  try {
    return std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_NONE, nullptr, 0,
                                           TN_SESSION_OPTS_SR_SCOPE);
  } catch (const QUIVOperErrorV1& e) {
    std::fprintf(err, "moxa %s: cannot reach this node's moxad: %s\n", command, e.what());
    *exitCode = code(ResourceExit::NoSession);
    return nullptr;
  }
}

// Cells hold what the system stores, escaped so that each row is one line
// and nothing in it reaches the terminal as a control.
void printTable(std::FILE* out, std::vector<std::string> header, std::vector<std::vector<std::string>> rows) {
  // Escaping comes before measuring, since it can lengthen a cell and the widths have to fit what
  // is printed. The parameters are copies, so the caller's cells stay unescaped.
  for (std::string& h : header) h = terminalText(h);
  for (auto& row : rows) {
    for (std::string& cell : row) cell = terminalText(cell);
  }
  std::vector<std::size_t> width(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
  for (const auto& row : rows) {
    // The header decides the number of columns. Cells beyond it are neither measured nor printed,
    // and a row that is too short is filled up with empty cells by the lambda below.
    for (std::size_t c = 0; c < row.size() && c < width.size(); ++c) {
      width[c] = std::max(width[c], row[c].size());
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t c = 0; c < width.size(); ++c) {
      const std::string cell = c < cells.size() ? cells[c] : "";
      s += cell;
      // Pads to the column width and two more: in a column 6 wide, "db1" is followed by 6 - 3 + 2
      // = 5 spaces. The last column gets no padding, and spaces at the end of the line are cut
      // afterwards.
      if (c + 1 < width.size()) s += std::string(width[c] - cell.size() + 2, ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::fprintf(out, "%s\n", s.c_str());
  };
  line(header);
  for (const auto& row : rows) line(row);
}

}  // namespace detail

namespace {

using detail::code;
using detail::openSession;
using detail::printTable;
using detail::submit;

// One command line argument taken apart by splitNameValue. For attributes the type stays empty,
// since the class definition supplies it.
struct NameValue {
  std::string name;
  std::string type;  // action inputs: the ":TYPE" part
  std::string value;
};

bool splitNameValue(const std::string& text, bool typed, NameValue* out, std::string* error) {
  // The split is at the first '=', so a value may contain more of them: "A=b=c" gives name "A" and
  // value "b=c". An empty value is accepted, an empty name is not.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    *error = "\"" + text + "\" is not Name=Value";
    return false;
  }
  out->name = text.substr(0, eq);
  out->value = text.substr(eq + 1);
  out->type.clear();
  if (typed) {
    // The colon is sought in the part before '=', so colons inside the value are left alone.
    // "Nodes:uint64=3" gives name "Nodes", type "uint64" and value "3". Without a colon the type
    // stays empty, which asks inputTypeByName to guess.
    const std::size_t colon = out->name.find(':');
    if (colon != std::string::npos) {
      out->type = out->name.substr(colon + 1);
      out->name = out->name.substr(0, colon);
    }
  }
  return true;
}

// The resources of the class that match; nullopt (and `*exitCode`) on failure.
std::optional<std::vector<qn_resource_handle>> enumerate(QUIVSessionV1& session, const ResourceArgs& a,
                                                         std::FILE* err, const char* command, int* exitCode) {
  // Without a selection the request carries a null one. The strings are borrowed from `a`, which
  // outlives the request.
  QUIVEnumerateResourcesRequestV1 request(a.className.c_str(), a.selection ? a.selection->c_str() : nullptr);
  QUIVEnumerateResourcesResponseV1 response;
  if (!submit(session, request, response, err, command, exitCode)) return std::nullopt;
  std::vector<qn_resource_handle> handles;
  // A set, so that several records with the same text for a silent node lead to one mention in the
  // warning.
  std::set<std::string> unanswered;
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_enumerate_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum == TN_E_NODE_UNREACHABLE) {
      // This node's moxad answered for the others: act on what they gave,
      // and say once who did not.
      unanswered.insert(unansweredText(r->tn_error));
      continue;
    }
    // Any other error gives up the whole enumeration, including handles already collected, so no
    // command goes on to act on a list cut short by it.
    if (r->tn_error.tn_errnum != 0) {
      std::fprintf(err, "moxa %s: %s: %s\n", command, a.className.c_str(),
                   classErrorText(session, a.className, r->tn_error).c_str());
      *exitCode = code(ResourceExit::Failed);
      return std::nullopt;
    }
    // The handles are copied out of the response, which ends with this function.
    handles.insert(handles.end(), r->tn_rsrc_hndl, r->tn_rsrc_hndl + r->tn_rsrc_handle_count);
  }
  // Silent nodes cause a warning but leave *exitCode alone: the command goes on with the handles
  // it has. The list may then be empty, which callers answer with noMatch.
  if (!unanswered.empty()) {
    std::fputs(
        unansweredLine(command, a.className, unanswered, "acting on what the other nodes answered").c_str(),
        err);
  }
  return handles;
}

// The data types of the class's persistent (or dynamic) resource attributes.
std::optional<std::map<std::string, qn_data_type_t>> attributeTypes(QUIVSessionV1& session,
                                                                    const std::string& className,
                                                                    std::FILE* err, const char* command,
                                                                    int* exitCode, bool dynamic = false) {
  // Persistent and dynamic definitions are asked for with different requests but answered with the
  // same record type. Choosing the pair once behind base pointers lets one loop read either.
  std::unique_ptr<QUIVRequestRootV1> request;
  std::unique_ptr<QUIVTypedResponseV1<tn_qdef_attr_resp_t>> typed;
  if (dynamic) {
    request = std::make_unique<QUIVQdefDAttrRequestV1>(className.c_str(), 1, 0, nullptr, 0);
    typed = std::make_unique<QUIVQdefDAttrResponseV1>();
  } else {
    request = std::make_unique<QUIVQdefPAttrRequestV1>(className.c_str(), 1, 0, nullptr, 0);
    typed = std::make_unique<QUIVQdefPAttrResponseV1>();
  }
  QUIVTypedResponseV1<tn_qdef_attr_resp_t>& response = *typed;
  if (!submit(session, *request, response, err, command, exitCode)) return std::nullopt;
  std::map<std::string, qn_data_type_t> types;
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_qdef_attr_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum != 0) {
      std::fprintf(err, "moxa %s: %s: %s\n", command, className.c_str(),
                   classErrorText(session, className, r->tn_error).c_str());
      *exitCode = code(ResourceExit::Failed);
      return std::nullopt;
    }
    // Records without a program name cannot be typed by a user and are left out. The map is keyed
    // by that name, so a name that came twice would keep its last type.
    if (r->tn_program_name != nullptr) types[r->tn_program_name] = r->tn_at_dtype;
  }
  return types;
}

// Attributes typed by the class's definition; false (and `*exitCode`) when
// one is unknown or its value does not fit.
bool typedAttributes(const std::vector<std::string>& texts,
                     const std::map<std::string, qn_data_type_t>& types, const ResourceArgs& a,
                     std::vector<InputValue>* values, std::vector<std::string>* names,
                     std::vector<tn_attribute_t>* attrs, std::FILE* err, const char* command, int* exitCode) {
  values->reserve(texts.size());
  names->reserve(texts.size());
  for (const std::string& text : texts) {
    NameValue nv;
    std::string why;
    // Malformed text and values that do not fit are usage errors and print the usage. A
    // well-formed name that the class lacks is an ordinary failure, as it would be had the request
    // been refused.
    if (!splitNameValue(text, false, &nv, &why)) {
      *exitCode = usageError(err, command, why);
      return false;
    }
    auto it = types.find(nv.name);
    if (it == types.end()) {
      // The error is made up locally, so that an unknown attribute is worded by errorText like one
      // that came in an answer.
      tn_error_t e{};
      e.tn_errnum = TN_E_NO_SUCH_ATTRIBUTE;
      std::fprintf(err, "moxa %s: %s: %s: %s\n", command, a.className.c_str(), nv.name.c_str(),
                   errorText(e).c_str());
      *exitCode = code(ResourceExit::Failed);
      return false;
    }
    // Handles (a managed resource's, a relationship's source and targets)
    // are typed as moxa shows them, as action inputs are.
    InputValue v;
    std::optional<NodeTable> nodes;
    // The domain definition is read just for attributes that hold node ids. For others `nodes`
    // stays empty and parseInputValue gets a null table.
    if (isNodeIdAttribute(nv.name, it->second)) nodes = NodeTable::fromDomainDefinition();
    if (!parseInputValue(it->second, nv.value, &v, &why, nodes ? &*nodes : nullptr)) {
      *exitCode = usageError(err, command, nv.name + ": " + why);
      return false;
    }
    values->push_back(std::move(v));
    names->push_back(nv.name);
  }
  // The attributes are built after both vectors have stopped growing: a short name is stored
  // inside its std::string, so reallocation would leave a dangling c_str. The attributes own
  // nothing, so the caller has to keep `names` and `values` alive and unchanged until the request
  // has been answered.
  for (std::size_t i = 0; i < values->size(); ++i) {
    tn_attribute_t t{};
    t.tn_at_name = const_cast<char*>((*names)[i].c_str());
    t.tn_at_dtype = (*values)[i].type;
    t.tn_at_value = (*values)[i].value;
    attrs->push_back(t);
  }
  return true;
}

std::optional<std::uint32_t> resolveNode(const std::string& node, std::string* why) {
  std::uint32_t number = 0;
  // A node counts as a number if it has one to five characters, all digits, which keeps the value
  // at 99999 or less and strtoul clear of overflow. Anything else can match by name alone.
  bool digits = !node.empty() && node.size() < 6;
  for (char c : node) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) number = static_cast<std::uint32_t>(std::strtoul(node.c_str(), nullptr, 10));
  const moxa_rmf2v::DomainReadResult r = moxa_rmf2v::readDomainDefinition();
  if (r.status != moxa_rmf2v::DomainReadStatus::Ok) {
    // Without a readable domain definition a positive number is passed on unchecked, but a name
    // cannot be resolved. 0 is refused because make sends it when no node was named.
    if (digits && number > 0) return number;
    *why = r.status == moxa_rmf2v::DomainReadStatus::NotFound
               ? "this node belongs to no peer domain, so node \"" + node + "\" is not known"
               : r.error;
    return std::nullopt;
  }
  // The first node that matches by name or by number is taken. A name made of digits therefore
  // competes with node numbers, and the order of the list decides.
  for (const moxa_rmf2v::DomainNode& n : r.domain.nodes) {
    if (n.name == node || (digits && n.number == number)) return n.number;
  }
  *why = "node \"" + node + "\" is no node of domain " + r.domain.clusterName;
  return std::nullopt;
}

// The answer when the selection matches nothing: the same for every
// command that takes one.
int noMatch(const ResourceArgs& a, const char* command, std::FILE* err) {
  std::fprintf(err, "moxa %s: no resource of %s matches %s\n", command, a.className.c_str(),
               a.selection ? a.selection->c_str() : "");
  return code(ResourceExit::NoMatch);
}

constexpr const auto& kOpState = qn::attr::kOpState;

// One resource's answer in --json.
Json resultObject(const qn_resource_handle& h, bool ok, const std::string& why) {
  Json result;
  result["handle"] = jsonText(handleText(h));
  result["ok"] = ok;
  // Callers fill `why` for successes too, so `ok` decides whether the text appears.
  if (!ok) result["error"] = jsonText(why);
  return result;
}

// ---- rsrc mk

// The resource of `className` whose name is the Name of `given` and whose
// persistent attributes hold every value of `given`, as moxa shows them;
// nullopt when there is none (or no Name was given).
std::optional<qn_resource_handle> definedIdentically(QUIVSessionV1& session, const std::string& className,
                                                     const std::vector<tn_attribute_t>& given) {
  const tn_attribute_t* name = nullptr;
  // Looks for the Name among the given attributes, which have been typed already. Without one
  // there is nothing to recognise an earlier definition by, and make goes straight on to define
  // the resource.
  for (const tn_attribute_t& g : given)
    if (g.tn_at_name != nullptr && std::strcmp(g.tn_at_name, "Name") == 0 && g.tn_at_dtype == QN_CHAR_PTR)
      name = &g;
  if (name == nullptr || name->tn_at_value.str == nullptr) return std::nullopt;
  // No selection and no attribute list: the records of the whole class come back with their
  // persistent attributes, and the comparison is done here.
  QUIVQueryPersistentSelectAttrsRequestV1 request(className.c_str(), nullptr, nullptr, 0);
  QUIVQueryResourceResponseV1 answer;
  try {
    session.submitRequest(&request, &answer);
  } catch (const std::exception&) {
    // A failed lookup counts as "not found". The define request follows on the same session and
    // reports the trouble if it lasts.
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < answer.getResponseCount(); ++i) {
    const tn_query_resp_t* r = answer.getResponse(i);
    if (r->tn_error.tn_errnum != 0) continue;
    // Finds an attribute in the current record by name. The pointer refers into `answer`, so it is
    // good for as long as this function runs.
    auto stored = [&](const char* attr) -> const tn_attribute_t* {
      for (std::uint32_t k = 0; k < r->tn_attr_count; ++k)
        if (r->tn_attrs[k].tn_at_name != nullptr && std::strcmp(r->tn_attrs[k].tn_at_name, attr) == 0)
          return &r->tn_attrs[k];
      return nullptr;
    };
    // The name is compared first and exactly, so that records of other resources are skipped
    // before any value is formatted.
    const tn_attribute_t* n = stored("Name");
    if (n == nullptr || n->tn_at_dtype != QN_CHAR_PTR || n->tn_at_value.str == nullptr ||
        std::strcmp(n->tn_at_value.str, name->tn_at_value.str) != 0)
      continue;
    // The test goes one way: what was given has to be stored, while further stored attributes do
    // not count. Given Name "a" and X 1, a resource with Name "a", X 1 and Y 5 is the same
    // definition; one with X 2 is not.
    const bool same = std::all_of(given.begin(), given.end(), [&](const tn_attribute_t& g) {
      const tn_attribute_t* have = g.tn_at_name != nullptr ? stored(g.tn_at_name) : nullptr;
      // Values are compared as formatted text because handles, strings and arrays are pointers in
      // the union: comparing those would compare addresses. The types have to agree as well, so
      // equal text of different types is no match.
      return have != nullptr && have->tn_at_dtype == g.tn_at_dtype &&
             formatValue(have->tn_at_dtype, have->tn_at_value) == formatValue(g.tn_at_dtype, g.tn_at_value);
    });
    if (same) return r->tn_rsrc_hndl;
  }
  return std::nullopt;
}

int make(const ResourceArgs& a, std::FILE* out, std::FILE* err) {
  if (a.positional.empty()) return usageError(err, "rsrc", "mk needs the attributes as Name=Value");
  // 0 stands for "no node named". The optional is there for resolveNode, whose nullopt means that
  // the given node is not known.
  std::optional<std::uint32_t> node = 0u;
  std::string why;
  if (a.node) node = resolveNode(*a.node, &why);
  if (!node) return usageError(err, "rsrc", why);
  int exitCode = 0;
  std::unique_ptr<QUIVSessionV1> session = openSession(err, "rsrc", &exitCode);
  if (!session) return exitCode;
  auto types = attributeTypes(*session, a.className, err, "rsrc", &exitCode);
  if (!types) return exitCode;
  // `attrs` points into `values` and `names`, so all three live here until the define request has
  // been answered.
  std::vector<InputValue> values;
  std::vector<std::string> names;
  std::vector<tn_attribute_t> attrs;
  if (!typedAttributes(a.positional, *types, a, &values, &names, &attrs, err, "rsrc", &exitCode)) {
    return exitCode;
  }
  // The same definition again (after an answer in doubt, or a script run
  // twice) finds what the first one made: that is what it asked for, and a
  // second resource of that name would leave the first half managed. A
  // definition for a named node is the manager's to judge.
  if (!a.node) {
    if (std::optional<qn_resource_handle> same = definedIdentically(*session, a.className, attrs)) {
      if (a.json) {
        Json j;
        j["class"] = jsonText(a.className);
        j["handle"] = jsonText(handleText(*same));
        j["alreadyDefined"] = true;
        std::fputs(jsonLine(j).c_str(), out);
      } else {
        std::fprintf(out, "Resource of %s already defined identically: %s\n", a.className.c_str(),
                     handleText(*same).c_str());
      }
      // An identical resource counts as success. JSON marks the case with "alreadyDefined", so a
      // script can tell it from a new definition.
      return code(ResourceExit::Ok);
    }
  }
  QUIVDefineResourceRequestV1 request(a.className.c_str(), attrs.data(), static_cast<unsigned>(attrs.size()),
                                      *node);
  QUIVDefineResourceResponseV1 response;
  if (!submit(*session, request, response, err, "rsrc", &exitCode)) return exitCode;
  const tn_command_resp_t* r = response.getResponse(0);
  // One request defines one resource, so the first record is the answer. It may be missing, which
  // is treated as a failure and not as doubt.
  if (r == nullptr || r->tn_error.tn_errnum != 0) {
    const ResourceExit e = r != nullptr ? changeExit(r->tn_error.tn_errnum) : ResourceExit::Failed;
    std::fprintf(err, "moxa rsrc: %s: %s%s\n", a.className.c_str(),
                 r != nullptr ? classErrorText(*session, a.className, r->tn_error).c_str() : "no answer",
                 e == ResourceExit::InDoubt ? kInDoubtNote : "");
    return code(e);
  }
  // A definition that succeeded with a warning (a name longer than the
  // class likes) carries its text beside errnum 0.
  std::string warning = r->tn_error.tn_error_msg != nullptr ? r->tn_error.tn_error_msg : "";
  while (!warning.empty() && (warning.back() == '\n' || warning.back() == ' ')) warning.pop_back();
  if (a.json) {
    Json j;
    j["class"] = jsonText(a.className);
    j["handle"] = jsonText(handleText(r->tn_rsrc_hndl));
    if (!warning.empty()) j["warning"] = jsonText(warning);
    std::fputs(jsonLine(j).c_str(), out);
  } else {
    std::fprintf(out, "Resource of %s defined: %s\n", a.className.c_str(),
                 handleText(r->tn_rsrc_hndl).c_str());
    // In text mode the warning goes to `err`, which keeps the line with the handle alone on `out`.
    // JSON carries it in the object instead. Either way the command ends with Ok.
    if (!warning.empty())
      std::fprintf(err, "moxa rsrc: %s: warning: %s\n", a.className.c_str(), warning.c_str());
  }
  return code(ResourceExit::Ok);
}

// ---- rsrc ls

// A named number's value with its name beside it ("1 (online)",
// "7 (DependsOn)"); "" for any other attribute. --json keeps the bare
// numbers.
std::string stateText(const std::string& className, const tn_attribute_t& at) {
  if (at.tn_at_dtype != QN_UINT32 || at.tn_at_name == nullptr) return "";
  return namedNumberText(className, at.tn_at_name, at.tn_at_value.u32);
}

// One row of "rsrc ls": the attributes of one resource, in the order they
// came; the values point into the answers, which outlive the rows.
struct ListedRow {
  qn_resource_handle handle{};
  std::vector<const tn_attribute_t*> attrs;
};

// Folds one query's records into `rows` (by handle); false (and an error
// printed) when a record carries one. A node that did not answer is no
// failure of the listing (this node's moxad answered for the others): its
// text goes to `unanswered`, which the listing names once at its end,
// however many of its queries met the same node.
bool collectRows(QUIVSessionV1& session, const QUIVQueryResourceResponseV1& response, const ResourceArgs& a,
                 std::vector<ListedRow>* rows, std::map<std::string, std::size_t>* byHandle,
                 std::set<std::string>* unanswered, std::FILE* err) {
  bool ok = true;
  // One resource, one row, each attribute once: moxad merges the nodes'
  // answers, and a second record for a resource (or a name already in its
  // row) would print a second answer beside the first.
  std::set<std::string> inThisAnswer;
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_query_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum == TN_E_NODE_UNREACHABLE) {
      unanswered->insert(unansweredText(r->tn_error));
      continue;
    }
    if (r->tn_error.tn_errnum != 0) {
      std::fprintf(err, "moxa rsrc: %s: %s\n", a.className.c_str(),
                   classErrorText(session, a.className, r->tn_error).c_str());
      ok = false;
      continue;
    }
    const std::string key = handleText(r->tn_rsrc_hndl);
    // A repeated handle within one answer is dropped whole, but the same handle from an earlier
    // answer is welcome. That is why this set lives for one call while `byHandle` is shared
    // between the calls.
    if (!inThisAnswer.insert(key).second) continue;
    // The index offered is the one the new row will get. If the persistent answer put a handle in
    // row 0, emplace returns that entry for the dynamic answer, `added` is false, and the dynamic
    // attributes are appended to row 0.
    auto [at, added] = byHandle->emplace(key, rows->size());
    if (added) rows->push_back(ListedRow{r->tn_rsrc_hndl, {}});
    ListedRow& row = (*rows)[at->second];
    for (std::uint32_t k = 0; k < r->tn_attr_count; ++k) {
      const char* name = r->tn_attrs[k].tn_at_name;
      if (name == nullptr) continue;
      // The names in a row are not null, since nameless attributes were skipped before being
      // added, so strcmp can take them as they are.
      const bool known = std::any_of(row.attrs.begin(), row.attrs.end(), [&](const tn_attribute_t* have) {
        return std::strcmp(have->tn_at_name, name) == 0;
      });
      if (!known) row.attrs.push_back(&r->tn_attrs[k]);
    }
  }
  return ok;
}

int list(const ResourceArgs& a, std::FILE* out, std::FILE* err) {
  // Catches "Name=Value" given to ls by mistake before a session is opened. Names unknown to the
  // class are found later, against its definition.
  for (const std::string& p : a.positional) {
    if (p.find('=') != std::string::npos) {
      return usageError(err, "rsrc", "ls takes attribute names, not \"" + p + "\"");
    }
  }
  int exitCode = 0;
  std::unique_ptr<QUIVSessionV1> session = openSession(err, "rsrc", &exitCode);
  if (!session) return exitCode;
  // A class without resources shows its own attributes, its settings.
  if (a.classAttrs || (!a.selection && !hasResourceAttributes(*session, a.className))) {
    // hasResourceAttributes is asked only when neither the option nor a selection has settled the
    // matter: a selection already says that resources are meant.
    return listClassAttributes(*session, a, out, err);
  }

  // Named attributes are persistent or dynamic; each kind has its own query.
  std::vector<const char*> persistent, dynamic;
  if (!a.positional.empty()) {
    // Both definitions are needed to sort the names given into the two kinds; splitNames then
    // fills one list for each query.
    auto ptypes = attributeTypes(*session, a.className, err, "rsrc", &exitCode);
    if (!ptypes) return exitCode;
    auto dtypes = attributeTypes(*session, a.className, err, "rsrc", &exitCode, true);
    if (!dtypes) return exitCode;
    if (!detail::splitNames(a, *ptypes, *dtypes, &persistent, &dynamic, err))
      return code(ResourceExit::Failed);
  }
  // Without names: every persistent attribute, and the operational state
  // the administrator looks for first.
  if (a.positional.empty()) {
    auto dtypes = attributeTypes(*session, a.className, err, "rsrc", &exitCode, true);
    if (!dtypes) return exitCode;
    // The state is asked for only if the class defines it, so a class without it gets no dynamic
    // query at all.
    if (dtypes->count(kOpState) != 0) dynamic.push_back(kOpState);
  }
  const char* selection = a.selection ? a.selection->c_str() : nullptr;
  std::vector<ListedRow> rows;
  std::map<std::string, std::size_t> byHandle;
  std::set<std::string> unanswered;
  // The rows hold pointers into these two answers, so they are declared here and stay alive until
  // the output is written.
  QUIVQueryResourceResponseV1 persistentAnswer, dynamicAnswer;
  // With no names the persistent query runs and means "all". With names it runs only if one of
  // them is persistent: "ls -c C OpState", where that attribute is dynamic, sends the dynamic
  // query alone.
  const bool askPersistent = a.positional.empty() || !persistent.empty();
  const bool askDynamic = !dynamic.empty();
  std::optional<QUIVQueryPersistentSelectAttrsRequestV1> persistentRequest;
  std::optional<QUIVQueryDynamicSelectAttrsRequestV1> dynamicRequest;
  if (askPersistent)
    persistentRequest.emplace(a.className.c_str(), selection,
                              persistent.empty() ? nullptr : persistent.data(),
                              static_cast<unsigned>(persistent.size()));
  if (askDynamic)
    dynamicRequest.emplace(a.className.c_str(), selection, dynamic.data(),
                           static_cast<unsigned>(dynamic.size()));
  if (askPersistent && askDynamic) {
    // Both answers are needed, so the two requests run side by side, and failure of either ends
    // the listing before any row is printed.
    if (!detail::submitBoth(*session, *persistentRequest, persistentAnswer, *dynamicRequest, dynamicAnswer,
                            err, "rsrc", &exitCode))
      return exitCode;
  } else if (askPersistent) {
    if (!submit(*session, *persistentRequest, persistentAnswer, err, "rsrc", &exitCode)) return exitCode;
  } else if (askDynamic) {
    if (!submit(*session, *dynamicRequest, dynamicAnswer, err, "rsrc", &exitCode)) return exitCode;
  }
  // The persistent answer is folded in first, so its attributes lead in the rows and in a header
  // taken from them. Records with errors set the exit code, but the rows that did arrive are still
  // listed.
  if (askPersistent && !collectRows(*session, persistentAnswer, a, &rows, &byHandle, &unanswered, err))
    exitCode = code(ResourceExit::Failed);
  if (askDynamic && !collectRows(*session, dynamicAnswer, a, &rows, &byHandle, &unanswered, err))
    exitCode = code(ResourceExit::Failed);

  // Node ids read as the names of their nodes in the table, handles of
  // other resources as their class and name (the resource's own handle
  // stays: it is what a selection names). --json keeps handles, so it
  // asks nothing more.
  std::optional<NodeTable> nodes;
  HandleNames handleNames(*session);
  // Makes the text of one table cell. The order counts: a named number is settled first, then
  // handles are replaced by names, then node ids by node names, and whatever is left is formatted
  // plainly. With --json the handle lookups are skipped, as these cells then serve for sorting
  // alone.
  auto shown = [&](const tn_attribute_t& at) {
    if (const std::string state = stateText(a.className, at); !state.empty()) return state;
    if (!a.json && std::strcmp(at.tn_at_name, qn::attr::kResourceHandle) != 0) {
      if (at.tn_at_dtype == QN_RSRC_HANDLE_PTR && at.tn_at_value.rh != nullptr)
        return handleNames.text(*at.tn_at_value.rh);
      if (RMIsArrayType(at.tn_at_dtype) && RMArrayElementType(at.tn_at_dtype) == QN_RSRC_HANDLE_PTR) {
        std::string s = "{";
        // A null array pointer reads as "{}". A null element keeps its place between the commas,
        // so the positions of the others do not shift.
        for (std::uint32_t i = 0; at.tn_at_value.array != nullptr && i < at.tn_at_value.array->element_count;
             ++i) {
          const qn_resource_handle* h = at.tn_at_value.array->elements[i].rh;
          if (i > 0) s += ", ";
          if (h != nullptr) s += handleNames.text(*h);
        }
        return s + "}";
      }
    }
    if (!isNodeIdAttribute(at.tn_at_name, at.tn_at_dtype)) return formatValue(at.tn_at_dtype, at.tn_at_value);
    // Read when the first node id turns up and kept for the rest of the listing; tables without
    // node ids do not read the domain definition.
    if (!nodes) nodes = NodeTable::fromDomainDefinition();
    return formatValue(at.tn_at_dtype, at.tn_at_value, &*nodes);
  };
  std::vector<std::string> header(a.positional.begin(), a.positional.end());
  // Without names the first row supplies the columns. Attributes that other rows have beyond these
  // get no column, though JSON still shows them.
  if (header.empty() && !rows.empty()) {
    for (const tn_attribute_t* at : rows.front().attrs) header.push_back(at->tn_at_name);
  }
  // Rows in the order of their cells, so that the same listing reads the
  // same every time (the answers come in the managers' order).
  std::vector<std::pair<std::vector<std::string>, Json>> listed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The line has one cell per header column from the start, so an attribute the resource lacks
    // leaves its cell empty and the columns stay aligned.
    std::vector<std::string> line(header.size());
    Json attributes = Json::object();
    for (std::size_t k = 0; k < rows[i].attrs.size(); ++k) {
      const tn_attribute_t& at = *rows[i].attrs[k];
      const std::string name = at.tn_at_name;
      for (std::size_t c = 0; c < header.size(); ++c) {
        if (header[c] == name) line[c] = shown(at);
      }
      // JSON takes every attribute of the row, in the header or not, and from the raw value, not
      // from the cell text.
      attributes[validUtf8(name)] = jsonValueOf(at.tn_at_dtype, at.tn_at_value);
    }
    Json object;
    object["handle"] = jsonText(handleText(rows[i].handle));
    object["attributes"] = std::move(attributes);
    listed.emplace_back(std::move(line), std::move(object));
  }
  // Cells are compared as text from the first column on, so "db10" comes before "db9". Rows with
  // equal cells keep the order they arrived in. The JSON object travels with its line, so both
  // outputs have the same order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::vector<std::string>> cells;
  Json resources = Json::array();
  for (auto& [line, object] : listed) {
    cells.push_back(std::move(line));
    resources.push_back(std::move(object));
  }
  if (a.json) {
    Json j;
    j["class"] = jsonText(a.className);
    j["resources"] = std::move(resources);
    std::fputs(jsonLine(j).c_str(), out);
  } else if (!cells.empty()) {
    printTable(out, header, cells);
  }
  if (!unanswered.empty()) std::fputs(unansweredLine("rsrc", a.className, unanswered).c_str(), err);
  // An earlier error outranks "no match", since the selected resources may be the ones that
  // failed. An empty class without a selection is no error. With --json the empty list has been
  // written by now and the exit code still says NoMatch.
  if (exitCode == 0 && a.selection && cells.empty()) return noMatch(a, "rsrc", err);
  return exitCode;
}

// ---- rsrc online, offline and reset: each matching resource in turn

// The resource's operational state, when it has one and the query answers.
std::optional<std::uint32_t> opStateOf(QUIVSessionV1& session, const qn_resource_handle& h) {
  const char* names[] = {kOpState};
  QUIVQueryDynamicRsrcAttrsRequestV1 request(h, names, 1);
  QUIVQueryResourceResponseV1 response;
  // The state merely adds a note to a refusal that is being reported, so a failure here is
  // swallowed and the note left out.
  try {
    session.submitRequest(&request, &response);
  } catch (const QUIVOperErrorV1&) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_query_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum != 0) continue;
    for (std::uint32_t k = 0; k < r->tn_attr_count; ++k) {
      const tn_attribute_t& at = r->tn_attrs[k];
      // The type is checked along with the name, because reading u32 is right only for a value
      // stored as QN_UINT32.
      if (at.tn_at_name != nullptr && std::strcmp(at.tn_at_name, kOpState) == 0 &&
          at.tn_at_dtype == QN_UINT32) {
        return at.tn_at_value.u32;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string refusalNote(const std::string& verb, std::uint32_t opState) {
  constexpr std::uint32_t kFailedOffline = 3;
  constexpr std::uint32_t kStateBits = 127;
  std::string note = "; the resource is " + opStateText(opState);
  // Only the low seven bits are compared, so higher bits do not hide the state: 131 & 127 is 3 and
  // gets the hint, 2 does not. The hint is for "online" alone; other verbs get just the state
  // text.
  if ((opState & kStateBits) == kFailedOffline && verb == "online") {
    note += ": it failed, reset it first (moxa rsrc reset)";
  }
  return note;
}

namespace {

int operate(const ResourceArgs& a, const std::string& verb, std::FILE* out, std::FILE* err) {
  // The selection is mandatory, so that leaving it out cannot switch a whole class on or off.
  // Acting on everything has to be asked for with a pattern that matches everything.
  if (!a.selection) {
    return usageError(err, "rsrc",
                      verb +
                          " acts on every resource that matches: give -s SELECTION "
                          "(-s \"Name like '%'\" for all)");
  }
  if (!a.positional.empty()) {
    return usageError(err, "rsrc", "unexpected argument \"" + a.positional.front() + "\"");
  }
  int exitCode = 0;
  std::unique_ptr<QUIVSessionV1> session = openSession(err, "rsrc", &exitCode);
  if (!session) return exitCode;
  auto handles = enumerate(*session, a, err, "rsrc", &exitCode);
  if (!handles) return exitCode;
  if (handles->empty()) return noMatch(a, "rsrc", err);
  // runRsrc lets through three verbs, so what is neither "online" nor "offline" is "reset", here
  // and in the choice of request below.
  const char* done = verb == "online" ? "Online" : verb == "offline" ? "Offline" : "Reset";
  Json results = Json::array();
  for (std::size_t i = 0; i < handles->size(); ++i) {
    const qn_resource_handle& h = (*handles)[i];
    // Three pairs of request and response types are kept behind base pointers, so that sending,
    // checking and reporting are written once for all verbs.
    std::unique_ptr<QUIVRequestRootV1> request;
    std::unique_ptr<QUIVTypedResponseV1<tn_command_resp_t>> response;
    if (verb == "online") {
      request = std::make_unique<QUIVOnlineRequestV1>(&h, nullptr, 0, nullptr);
      response = std::make_unique<QUIVOnlineResponseV1>();
    } else if (verb == "offline") {
      request = std::make_unique<QUIVOfflineRequestV1>(&h, TN_OFFLINE_OPTS_NONE, nullptr);
      response = std::make_unique<QUIVOfflineResponseV1>();
    } else {
      request = std::make_unique<QUIVResetRequestV1>(&h, nullptr);
      response = std::make_unique<QUIVResetResponseV1>();
    }
    // A separate variable, so that `exitCode` keeps what earlier resources led to. A lost session
    // returns its own code instead and skips the JSON answer; in text mode the lines printed so
    // far remain.
    int lost = 0;
    if (!submit(*session, *request, *response, err, "rsrc", &lost)) return lost;
    const tn_command_resp_t* r = response->getResponse(0);
    const bool ok = r != nullptr && r->tn_error.tn_errnum == 0;
    std::string why = r != nullptr ? errorText(r->tn_error) : "no answer";
    if (!ok && r != nullptr) {
      // One more query for the resource that was refused, to add its present state to the reason.
      // Accepted requests do not cost this.
      if (std::optional<std::uint32_t> state = opStateOf(*session, h)) why += refusalNote(verb, *state);
    }
    if (!ok) {
      const ResourceExit e = r != nullptr ? changeExit(r->tn_error.tn_errnum) : ResourceExit::Failed;
      if (e == ResourceExit::InDoubt) why += kInDoubtNote;
      std::fprintf(err, "moxa rsrc: %s: %s: %s\n", handleText(h).c_str(), verb.c_str(), why.c_str());
      // The loop goes on after a refusal, and the exit code keeps the worst result so far.
      exitCode = code(worseExit(static_cast<ResourceExit>(exitCode), e));
    } else if (!a.json) {
      // The answer says that the request was taken, not that the resource has reached the state,
      // and the wording keeps to that.
      std::fprintf(out, "%s request accepted: %s\n", done, handleText(h).c_str());
    }
    results.push_back(resultObject(h, ok, why));
  }
  if (a.json) {
    Json j;
    j["class"] = jsonText(a.className);
    j["request"] = jsonText(verb);
    j["resources"] = std::move(results);
    std::fputs(jsonLine(j).c_str(), out);
  }
  return exitCode;
}

// ---- rsrc ch and rm: each matching resource in turn

// The class whose forced removal leaves running what it automated.
constexpr char kForcedGroupClass[] = "Quor.ResourceGroup";

int change(const ResourceArgs& a, bool remove, std::FILE* out, std::FILE* err) {
  // ch on class attributes needs no selection, so it branches off before the checks below demand
  // one.
  if (!remove && a.classAttrs) return changeClassAttributes(a, out, err);
  if (!remove && !a.selection && !a.positional.empty()) {
    // A class without resources is changed in its own attributes.
    int exitCode = 0;
    // This session serves the one question and closes at the end of the block. A class that does
    // have resource attributes falls through to the message asking for a selection.
    std::unique_ptr<QUIVSessionV1> session = openSession(err, "rsrc", &exitCode);
    if (!session) return exitCode;
    if (!hasResourceAttributes(*session, a.className)) return changeClassAttributes(a, out, err);
  }
  if (!a.selection) {
    return usageError(err, "rsrc",
                      std::string(remove ? "rm" : "ch") +
                          " acts on every resource that matches: give -s SELECTION "
                          "(-s \"Name like '%'\" for all)");
  }
  if (remove && !a.positional.empty()) {
    return usageError(err, "rsrc", "unexpected argument \"" + a.positional.front() + "\"");
  }
  if (!remove && a.positional.empty()) {
    return usageError(err, "rsrc", "ch needs the attributes as Name=Value");
  }
  int exitCode = 0;
  std::unique_ptr<QUIVSessionV1> session = openSession(err, "rsrc", &exitCode);
  if (!session) return exitCode;
  std::vector<InputValue> values;
  std::vector<std::string> names;
  std::vector<tn_attribute_t> attrs;
  if (!remove) {
    // The values are typed before any handle is looked up, so a mistake in them stops the command
    // before a resource has been changed.
    auto types = attributeTypes(*session, a.className, err, "rsrc", &exitCode);
    if (!types) return exitCode;
    if (!typedAttributes(a.positional, *types, a, &values, &names, &attrs, err, "rsrc", &exitCode)) {
      return exitCode;
    }
  }
  // The list is taken once, before the first change. A removal can therefore make later entries in
  // it obsolete, which the loop has to allow for.
  auto handles = enumerate(*session, a, err, "rsrc", &exitCode);
  if (!handles) return exitCode;
  if (handles->empty()) return noMatch(a, "rsrc", err);
  Json results = Json::array();
  bool removedOne = false;
  for (std::size_t i = 0; i < handles->size(); ++i) {
    const qn_resource_handle& h = (*handles)[i];
    std::unique_ptr<QUIVRequestRootV1> request;
    std::unique_ptr<QUIVTypedResponseV1<tn_command_resp_t>> response;
    if (remove) {
      request = std::make_unique<QUIVUndefineResourceRequestV1>(
          h, a.force ? TN_UNDEFINE_OPTS_FORCE : TN_UNDEFINE_OPTS_NONE);
      response = std::make_unique<QUIVUndefineResourceResponseV1>();
    } else {
      // The same attributes go to each resource, so `attrs` and what it points into have to last
      // through the whole loop.
      request =
          std::make_unique<QUIVSetResAttrRequestV1>(h, attrs.data(), static_cast<unsigned>(attrs.size()));
      response = std::make_unique<QUIVSetResAttrResponseV1>();
    }
    int lost = 0;
    if (!submit(*session, *request, *response, err, "rsrc", &lost)) return lost;
    const tn_command_resp_t* r = response->getResponse(0);
    // Removing A may take B with it. When B's turn comes, the answer is TN_E_NO_SUCH_RESOURCE;
    // since a removal succeeded before, B counts as removed. The same answer for the first
    // resource is a failure.
    const bool gone = remove && r != nullptr && removedWithAnEarlier(r->tn_error.tn_errnum, removedOne);
    const bool ok = r != nullptr && (r->tn_error.tn_errnum == 0 || gone);
    std::string why = r != nullptr ? errorText(r->tn_error) : "no answer";
    // Set after `gone` has been worked out, so a resource cannot excuse its own missing.
    if (ok && remove) removedOne = true;
    if (!ok) {
      const ResourceExit e = r != nullptr ? changeExit(r->tn_error.tn_errnum) : ResourceExit::Failed;
      if (e == ResourceExit::InDoubt) why += kInDoubtNote;
      std::fprintf(err, "moxa rsrc: %s: %s\n", handleText(h).c_str(), why.c_str());
      exitCode = code(worseExit(static_cast<ResourceExit>(exitCode), e));
    } else if (!a.json) {
      std::fprintf(out, "%s %s%s\n", remove ? "Removed" : "Changed", handleText(h).c_str(),
                   gone ? " (with a resource removed before it)" : "");
    }
    results.push_back(resultObject(h, ok, why));
  }
  // The group's manager takes the automation away, not what it started.
  if (remove && a.force && removedOne && a.className == kForcedGroupClass) {
    // Told only when a removal went through, and on `err`, so that JSON on `out` stays parseable.
    std::fprintf(err,
                 "moxa rsrc: %s: a group removed by force leaves its resources as they are: those online "
                 "keep running, no longer automated\n",
                 a.className.c_str());
  }
  if (a.json) {
    Json j;
    j["class"] = jsonText(a.className);
    j["resources"] = std::move(results);
    std::fputs(jsonLine(j).c_str(), out);
  }
  return exitCode;
}

}  // namespace

std::string unansweredText(const tn_error_t& error) {
  std::string text = error.tn_error_msg != nullptr ? error.tn_error_msg : "";
  // Some errors carry no message; the general text for the number stands in for it. The end is
  // then trimmed, because unansweredLine puts ", " and "; " after these texts, and because texts
  // that differ only there become one entry in the set.
  if (text.empty()) text = tn_error_text(error.tn_errnum);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

std::string unansweredLine(const char* command, const std::string& className,
                           const std::set<std::string>& texts, const char* done) {
  std::string joined;
  // The set is ordered, so the same nodes give the same line whatever order they were met in.
  // Texts "a" and "b" come out as "warning: a, b; " followed by `done`.
  for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;
  return std::string("moxa ") + command + ": " + className + ": warning: " + joined + "; " + done + "\n";
}

ResourceExit changeExit(std::uint32_t errnum) {
  if (errnum == 0) return ResourceExit::Ok;
  // moxad says so when the manager that took the request went before it
  // answered: whether the change was made is not known here.
  return errnum == TN_E_RM_UNAVAILABLE ? ResourceExit::InDoubt : ResourceExit::Failed;
}

ResourceExit worseExit(ResourceExit a, ResourceExit b) {
  // Failed outranks InDoubt, and both outrank the rest: InDoubt followed by Failed gives Failed,
  // and a later Ok leaves it so. A known failure thus hides a doubt, whose note is still printed
  // for its resource.
  auto rank = [](ResourceExit e) {
    return e == ResourceExit::Failed ? 2 : e == ResourceExit::InDoubt ? 1 : 0;
  };
  // Neither is a failure or a doubt here, so a code other than Ok is kept in preference to Ok.
  if (rank(a) == 0 && rank(b) == 0) return a != ResourceExit::Ok ? a : b;
  return rank(b) > rank(a) ? b : a;
}

bool removedWithAnEarlier(std::uint32_t errnum, bool removedBefore) {
  return removedBefore && errnum == TN_E_NO_SUCH_RESOURCE;
}

int usageError(std::FILE* err, const char* command, const std::string& why) {
  // An empty reason prints the usage alone, as for "moxa rsrc" without arguments.
  if (!why.empty()) std::fprintf(err, "moxa %s: %s\n", command, why.c_str());
  const std::string c = command;
  // A command that is neither "rsrc" nor "action" gets the usage of events, so a new command needs
  // its own case here.
  std::fputs(c == "rsrc" ? kRsrcUsage : c == "action" ? kActionUsage : kEventsUsage, err);
  return code(ResourceExit::Usage);
}

bool parseResourceArgs(const std::vector<std::string>& args, std::size_t first, const char* command,
                       ResourceArgs* a, std::FILE* err, int* exitCode) {
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Fetches an option's value and advances `i` past it, so the loop does not read it again as an
    // option. The next argument is taken whatever it looks like: in "-s --json" the selection is
    // "--json".
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) {
        *exitCode = usageError(err, command, s + " needs a value");
        return false;
      }
      *v = args[++i];
      return true;
    };
    std::string v;
    if (s == "-c" || s == "--class") {
      if (!value(&a->className)) return false;
    } else if (s == "-s" || s == "--selection") {
      // Goes through `v` because the field is an optional: it stays unset unless the option was
      // given, which the commands test. An option given twice keeps its last value.
      if (!value(&v)) return false;
      a->selection = v;
    } else if (s == "-n" || s == "--node") {
      if (!value(&v)) return false;
      a->node = v;
    } else if (s == "-e" || s == "--expression") {
      if (!value(&v)) return false;
      a->expression = v;
    } else if (s == "-r" || s == "--rearm") {
      if (!value(&v)) return false;
      a->rearm = v;
    } else if (s == "--count") {
      if (!value(&v)) return false;
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // strtoul takes "-5" and wraps it round, stops quietly at "12x" and returns 0 for no number,
      // so each case is refused here; an overflowing number exceeds the limit. 0 cannot be typed
      // because in ResourceArgs it means that no count was given.
      if (v.empty() || *end != '\0' || v.front() == '-' || n == 0 || n > 1000000000ul) {
        *exitCode = usageError(err, command, "--count takes a number from 1, not \"" + v + "\"");
        return false;
      }
      a->count = n;
    } else if (s == "--json") {
      a->json = true;
    } else if (s == "--immediate") {
      a->immediate = true;
    } else if (s == "--class-attributes") {
      a->classAttrs = true;
    } else if (s == "--force") {
      a->force = true;
    } else if (s == "--") {
      // Everything after "--" is positional, which is how an argument that begins with '-' can be
      // passed.
      a->positional.insert(a->positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           args.end());
      break;
    } else if (s.size() > 1 && s.front() == '-') {
      *exitCode = usageError(err, command, "unknown option \"" + s + "\"");
      return false;
    } else {
      // A lone "-" ends up here as well, since the test for unknown options asks for more than one
      // character.
      a->positional.push_back(s);
    }
  }
  if (a->className.empty()) {
    *exitCode = usageError(err, command, "give the class with -c CLASS");
    return false;
  }
  return true;
}

int runRsrc(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return usageError(err, "rsrc", "");
  const std::string& sub = args[0];
  if (sub == "--help" || sub == "-h") {
    std::fputs(kRsrcUsage, out);
    return code(ResourceExit::Ok);
  }
  const bool operation = sub == "online" || sub == "offline" || sub == "reset";
  if (sub != "mk" && sub != "ls" && sub != "ch" && sub != "rm" && !operation) {
    return usageError(err, "rsrc", "unknown rsrc command \"" + sub + "\"");
  }
  ResourceArgs a;
  int exitCode = 0;
  if (!parseResourceArgs(args, 1, "rsrc", &a, err, &exitCode)) return exitCode;
  // The parser accepts the options of all three commands, so those that mean nothing here are
  // refused afterwards instead of being ignored. Testing `count` for non-zero is enough, as the
  // parser does not let 0 through.
  if (a.expression || a.rearm || a.count || a.immediate || (a.node && sub != "mk") ||
      (a.force && sub != "rm")) {
    return usageError(err, "rsrc", "an option of another command was given");
  }
  if (sub == "mk") {
    if (a.selection) return usageError(err, "rsrc", "mk takes no selection");
    return make(a, out, err);
  }
  if (sub == "ls") return list(a, out, err);
  if (operation) return operate(a, sub, out, err);
  // Only "ch" and "rm" are left at this point, and the flag tells change which of them it is.
  return change(a, sub == "rm", out, err);
}

int runAction(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kActionUsage, out);
    return code(ResourceExit::Ok);
  }
  ResourceArgs a;
  int exitCode = 0;
  if (!parseResourceArgs(args, 0, "action", &a, err, &exitCode)) return exitCode;
  if (a.expression || a.rearm || a.count || a.immediate || a.node || a.force) {
    return usageError(err, "action", "an option of another command was given");
  }
  if (a.positional.empty()) return usageError(err, "action", "give the ACTION");
  // The first positional argument is the action. The others are its inputs, and their order is
  // kept, since it is the order of the elements in the structured data.
  const std::string action = a.positional.front();
  std::vector<qn_sd_element_t> elements;
  std::vector<InputValue> values;
  for (std::size_t i = 1; i < a.positional.size(); ++i) {
    NameValue nv;
    std::string why;
    if (!splitNameValue(a.positional[i], true, &nv, &why)) return usageError(err, "action", why);
    const qn_data_type_t type = inputTypeByName(nv.type, nv.value);
    if (type == QN_UNKNOWN) return usageError(err, "action", "unknown type \"" + nv.type + "\"");
    // A request's Nodes are node ids: typed as node names or numbers, as
    // NodeIDs attributes are.
    std::optional<NodeTable> nodes;
    if ((nv.name == "Nodes" && (type == QN_UINT64 || type == QN_UINT64_ARRAY)) ||
        isNodeIdAttribute(nv.name, type)) {
      nodes = NodeTable::fromDomainDefinition();
    }
    InputValue v;
    if (!parseInputValue(type, nv.value, &v, &why, nodes ? &*nodes : nullptr))
      return usageError(err, "action", nv.name + ": " + why);
    values.push_back(std::move(v));
  }
  // The elements are made once `values` is complete. They copy the union, so their pointers still
  // belong to `values`, which is kept until the function returns.
  for (const InputValue& v : values) elements.push_back(qn_sd_element_t{v.type, v.value});
  // An action without inputs gets a null pointer and not an empty structure. One block serves all
  // targets and is released with std::free when the function ends.
  std::unique_ptr<qn_structured_data, decltype(&std::free)> input(
      elements.empty() ? nullptr : RMMakeSd(elements.data(), static_cast<std::uint32_t>(elements.size())),
      &std::free);

  // Opened after the inputs have been parsed, so a typing mistake is reported even if moxad cannot
  // be reached.
  std::unique_ptr<QUIVSessionV1> session = openSession(err, "action", &exitCode);
  if (!session) return exitCode;
  // An empty optional stands for the class itself, which lets the loop below treat a class action
  // as a list of one target.
  std::vector<std::optional<qn_resource_handle>> targets;
  if (a.selection) {
    auto handles = enumerate(*session, a, err, "action", &exitCode);
    if (!handles) return exitCode;
    if (handles->empty()) return noMatch(a, "action", err);
    for (const qn_resource_handle& h : *handles) targets.emplace_back(h);
  } else {
    targets.emplace_back(std::nullopt);  // the class action
  }
  Json results = Json::array();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::unique_ptr<QUIVRequestRootV1> request;
    if (targets[i]) {
      request = std::make_unique<QUIVInvokeActionRequestV1>(*targets[i], action.c_str(), input.get());
    } else {
      request =
          std::make_unique<QUIVInvokeClassActionRequestV1>(a.className.c_str(), action.c_str(), input.get());
    }
    QUIVActionResponseV1 response;
    int lost = 0;
    // As in the other loops, a lost session ends the command with its own code and without the
    // JSON answer. Actions already invoked are not undone.
    if (!submit(*session, *request, response, err, "action", &lost)) return lost;
    const std::string target = targets[i] ? handleText(*targets[i]) : a.className;
    const tn_action_resp_t* r = response.getResponse(0);
    const bool ok = r != nullptr && r->tn_error.tn_errnum == 0;
    std::string why = r == nullptr ? std::string("no answer")
                      : targets[i] ? errorText(r->tn_error)
                                   : classErrorText(*session, a.className, r->tn_error);
    qn_value_t output{};
    // The output is borrowed from the response, which ends with this turn of the loop, so it is
    // turned into text or JSON before that.
    if (ok) output.sd = r->tn_output;
    if (!ok) {
      const ResourceExit e = r != nullptr ? changeExit(r->tn_error.tn_errnum) : ResourceExit::Failed;
      if (e == ResourceExit::InDoubt) why += kInDoubtNote;
      std::fprintf(err, "moxa action: %s: %s: %s\n", target.c_str(), action.c_str(), why.c_str());
      // A refused target does not stop the others; each is invoked, and the worst result becomes
      // the exit code.
      exitCode = code(worseExit(static_cast<ResourceExit>(exitCode), e));
    } else if (!a.json) {
      std::fprintf(out, "%s: %s%s%s\n", target.c_str(), action.c_str(), r->tn_output != nullptr ? " " : "",
                   r->tn_output != nullptr ? formatValue(QN_SD_PTR, output).c_str() : "");
    }
    Json result;
    result["target"] = jsonText(target);
    result["ok"] = ok;
    if (ok) {
      // A success without output is an explicit null, so the key is there whenever "ok" is true.
      result["output"] = r->tn_output != nullptr ? jsonValueOf(QN_SD_PTR, output) : Json(nullptr);
    } else {
      result["error"] = jsonText(why);
    }
    results.push_back(std::move(result));
  }
  if (a.json) {
    Json j;
    j["class"] = jsonText(a.className);
    j["action"] = jsonText(action);
    j["results"] = std::move(results);
    std::fputs(jsonLine(j).c_str(), out);
  }
  return exitCode;
}

}  // namespace moxa_cli
