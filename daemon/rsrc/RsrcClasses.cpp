// The automation details record and the maker of the six classes' control
// points.
#include "morvane/rsrc/RsrcClasses.h"

#include "RsrcAttrFamily.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/ZENORControlRccp.h"
#include "moxa_rmf/RMErrors.h"

namespace morvane_rsrc {

// Lays out 13 fields by position: words 0 to 6, the two strings at 7 and 8, then words 7 to 10.
// The caller receives the record that RMMakeSd makes.
qn_structured_data* AutoDetails::makeSd() const {
  qn_sd_element_t e[13] = {};
  for (int i = 0; i < 7; ++i) e[i] = {QN_UINT32, {.u32 = words[i]}};
  e[7].data_type = QN_CHAR_PTR;
  e[7].value.str = const_cast<char*>(constituent.c_str());
  e[8].data_type = QN_CHAR_PTR;
  e[8].value.str = const_cast<char*>(request.c_str());
  // The two strings shift the index by 2: field 9 takes words[7] and field 12 takes words[10].
  for (int i = 9; i < 13; ++i) e[i] = {QN_UINT32, {.u32 = words[i - 2]}};
  return RMMakeSd(e, 13);
}

// Hands back a newly made control point through a raw pointer.
RsrcRccp* makeClassRccp(const char* className, moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core) {
  switch (objectTypeByName(className)) {
    case kObjZENORControl:
      return new ZENORControlRccp(rmcp, core);
    case kObjResourceGroup:
      return new ResourceGroupRccp(rmcp, core);
    case kObjManagedResource:
      return new ManagedResourceRccp(rmcp, core);
    case kObjManagedRelationship:
      return new ManagedRelationshipRccp(rmcp, core);
    case kObjEquivalency:
      return new EquivalencyRccp(rmcp, core);
    case kObjParallelResource:
      return new ParallelResourceRccp(rmcp, core);
    // Reached for a null or unknown name, because objectTypeByName gives 0 for both.
    default:
      return nullptr;
  }
}

}  // namespace morvane_rsrc
