/*
 * Turns a numeric attribute value into display text: the number, then its name in parentheses when
 * a table has one. The attribute alone decides for kOpState and kOpQuorumState, which go to the
 * formatters in TextOut. Other attributes need a matching class as well, and their names come from
 * the constant tables here, indexed directly by the value.
 */
#include "moxa_cli/ValueNames.h"

#include <iterator>

#include "moxa_cli/TextOut.h"
#include "qn/attr_names.h"

namespace moxa_cli {

namespace {

// The administrator's words for the relationship kinds (the rules engine
// spells some of them differently: StartsAfter, StopsAfter, ForceDown).
constexpr const char* kRelationships[] = {"None",
                                          "Collocated",
                                          "AntiCollocated",
                                          "Affinity",
                                          "AntiAffinity",
                                          "IsStartable",
                                          "StartAfter",
                                          "DependsOn",
                                          "DependsOnAny",
                                          "StopAfter",
                                          "ForcedDownBy",
                                          "DependsOnNoLocal",
                                          "Shadow",
                                          "MakesWay",
                                          "CollocatedSite",
                                          "AntiCollocatedSite",
                                          "CleanupDependsOn",
                                          "HasMonitor",
                                          "CleanUp",
                                          "MovePropagator"};
// Position is the value, so order matters: 3 gives "3 (IfNotOnline)". Inserting an entry in the
// middle would rename those after it.
constexpr const char* kConditions[] = {"NoCondition", "IfOnline",      "IfOffline",
                                       "IfNotOnline", "IfNotOffline",  "IfPossible",
                                       "HasHealth",   "HasRedundancy", "NoLocal"};
constexpr const char* kNominalStates[] = {"online", "offline"};
constexpr const char* kLockStates[] = {"unlocked", "locked"};

// Taking the array by reference lets N be deduced, so the bounds check follows the table's size.
template <std::size_t N>
std::string withName(std::uint32_t value, const char* const (&names)[N]) {
  const std::string number = std::to_string(value);
  // With kLockStates, 1 gives "1 (locked)" while 2 is past the end and stays "2".
  return value < N ? number + " (" + names[value] + ")" : number;
}

bool isGroupClass(std::string_view className) {
  return className == "Quor.ResourceGroup" || className == "Quor.ParallelResource";
}

}  // namespace

// An empty result means no table applies; an out-of-range value of a known attribute still returns
// its number.
std::string namedNumberText(std::string_view className, std::string_view attribute, std::uint32_t value) {
  // This state carries a flag bit, so a plain table lookup would not do: 130 becomes "130
  // (offline, manual)".
  if (attribute == qn::attr::kOpState) return opStateText(value);
  if (attribute == qn::attr::kOpQuorumState) return quorumStateText(value);
  if (className == "Quor.ManagedRelationship") {
    if (attribute == "Relationship") return withName(value, kRelationships);
    if (attribute == "Conditional") return withName(value, kConditions);
  }
  if (isGroupClass(className)) {
    if (attribute == "NominalState") return withName(value, kNominalStates);
    if (attribute == "LockState") return withName(value, kLockStates);
  }
  return "";
}

}  // namespace moxa_cli
