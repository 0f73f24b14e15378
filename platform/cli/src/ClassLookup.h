// The classes the domain serves, as moxa looks them up: to tell a class
// name that no manager serves (a typo, most often) from a refusal of its
// manager, with the nearest name that is served, and to name the class of
// a resource handle.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tarn/tn.h"

class QUIVSessionV1;

namespace moxa_cli {

// Every class some running manager of the domain serves, by class id;
// empty when the domain does not answer.
std::map<std::uint32_t, std::string> servedClasses(QUIVSessionV1& session);

// The name of `names` nearest to `typed` (case and the "Quor." prefix
// aside, by edits of single characters), "" when none is near enough to be
// what was meant.
std::string nearestClassName(const std::string& typed, const std::vector<std::string>& names);

// The answer for a class that no running manager serves, after the class's
// name: "unknown class: ... (0x10009); did you mean "Y"?" (without the
// question when `nearest` is "").
std::string unknownClassText(const std::string& nearest);

// The text of an answer's error about `className`: errorText's, except
// for a class that no running manager of the domain serves (a typo, most
// often, which would read like a manager that is not running), which is
// called unknown, with the nearest name the domain serves. The domain is
// asked for its classes only then.
std::string classErrorText(QUIVSessionV1& session, const std::string& className, const tn_error_t& error);

// The names of the resources of `className` that `selection` (null: all)
// matches, by the text of their handles; empty when the query fails.
std::map<std::string, std::string> resourceNamesByHandle(QUIVSessionV1& session, const std::string& className,
                                                         const char* selection);

// Resource handles as a table shows them: the class and name of the
// resource ("Quor.Test:A") where the handle names a resource that has a
// name, else the handle's six words. Each class is asked once, when the
// first handle of it is shown; a class whose manager does not answer keeps
// its handles as they are.
class HandleNames {
 public:
  explicit HandleNames(QUIVSessionV1& session) : session_(session) {}
  std::string text(const qn_resource_handle& handle);

 private:
  QUIVSessionV1& session_;
  bool classesRead_ = false;
  std::map<std::uint32_t, std::string> classes_;
  std::map<std::uint32_t, std::map<std::string, std::string>> names_;  // by class id, then handle text
};

}  // namespace moxa_cli
