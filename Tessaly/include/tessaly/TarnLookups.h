// What the classes of the manager ask of the other resource managers
// through Tarn on the control point's session: the class of a resource
// (supporters of an online may be of any class), one text attribute of a
// resource, and the health events of an aggregate's constituents.
//
// TessalyTarnLookups is the seam: the control point's Tarn session by
// default (makeTarnLookups), tests give their own.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <cu_error.h>
#include <moxa_rmf/qn_value.h>
#include <tarn/tn.h>

namespace moxa_rmf2v {
class RMRmcp;
}

namespace tessaly {

// The recovery daemon's group class: never a supporter of a command.
inline constexpr char kResourceGroupClassName[] = "Quor.ResourceGroup";

// The result of a text query.
enum class TextQuery {
  kText,        // the answer is exactly one text attribute of that name
  kOther,       // the answer holds something else
  kAnswerError  // the answer carries an error (its number in `*errnum`)
};

class TessalyTarnLookups {
 public:
  virtual ~TessalyTarnLookups() = default;
  // The class name of the resource `handle` names ("" when no manager
  // serves its class).
  virtual std::string classNameOf(const qn_resource_handle& handle) = 0;
  // One attribute of a resource. Throws moxa_rmf::RMOperError with `func`
  // and `call` when the query cannot be made or the call fails.
  virtual TextQuery queryText(const qn_resource_handle& handle, const char* attr, const char* func,
                              const char* call, std::string* value, std::uint32_t* errnum) = 0;
  // Registers `onEvent` for the changes of HealthState ("HealthState !=
  // HealthState@P") of the resources of `className` that `selection`
  // picks; the registration id in `*id`, or a packaged error (the
  // caller's; common error 0x18028 with the answer's number and text).
  virtual cu_error_t* registerHealthEvents(const char* className, const std::string& selection,
                                           std::function<void(const tn_event_2_t*)> onEvent,
                                           std::uint64_t* id) = 0;
  // Removes a registration; a packaged error as above, or null. A session
  // that is gone counts as done.
  virtual cu_error_t* unregisterHealthEvents(std::uint64_t id) = 0;
};

// On `rmcp`'s Tarn session (its own classes' names are known without one).
std::unique_ptr<TessalyTarnLookups> makeTarnLookups(moxa_rmf2v::RMRmcp* rmcp);

// A class's lookups: made on the control point's session when first asked
// for, unless set before.
class TarnLookupsHolder {
 public:
  explicit TarnLookupsHolder(moxa_rmf2v::RMRmcp* rmcp) : rmcp_(rmcp) {}
  std::shared_ptr<TessalyTarnLookups> get();
  void set(std::shared_ptr<TessalyTarnLookups> lookups);

 private:
  moxa_rmf2v::RMRmcp* const rmcp_;
  std::mutex mu_;
  std::shared_ptr<TessalyTarnLookups> lookups_;
};

// The handle text of a resource: "\"0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\"" with
// the handle's first word as its two 16-bit halves in memory order, then
// its four identifier words.
std::string resourceHandleText(const qn_resource_handle& handle);

}  // namespace tessaly
