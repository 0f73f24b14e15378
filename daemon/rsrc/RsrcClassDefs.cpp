// The six class definitions. The rows are the registry's columns, so their
// order and types must never change for a class that has stored data.
#include "morvane/rsrc/RsrcClassDefs.h"

#include <cstring>

#include "morvane/classes/ClassNames.h"
#include "morvane/control/ControlClassDef.h"

namespace morvane_rsrc {
namespace {

using moxa_rmf::RM_ACTION_CHANGES_STATE;
using moxa_rmf::RM_ACTION_READS_ONLY;
using moxa_rmf::RMActionDefs;
using moxa_rmf::RMDynAttrDefs;
using moxa_rmf::RMPersAttrDefs;
using moxa_rmf::RMSdDef;
using moxa_rmf::RMSdElementDef;

// As bits, 0x02 is bit 1 alone, while 0x0e is 2 + 4 + 8, so bits 1, 2 and 3, which matches the two
// macro names. Each expands to a braced list of eight bytes and can therefore only stand as an
// initializer.
#define V1 \
  { 0x02, 0, 0, 0, 0, 0, 0, 0 }
#define V123 \
  { 0x0e, 0, 0, 0, 0, 0, 0, 0 }

// The rows keep the address of a default and not its value, so these need static lifetime. Many
// rows share them: changing the number here would change every default that points to it.
const std::uint32_t kOne = 1;
const std::uint32_t kZero = 0;

// Makes an array with the single string "None". The cast is needed because the value's string
// pointer is not const.
qn_array_t* noneArray() {
  qn_value_t v{};
  v.str = const_cast<char*>("None");
  return RMMakeArray(QN_CHAR_PTR_ARRAY, &v, 1);
}
// Defaults of the resource group's class attributes: process lifetime.
qn_array_t* const DefClassSequence = noneArray();
// The class rows store the address of this pointer, not the array itself. The table can therefore
// be set up without depending on whether the array has been made yet.
qn_array_t* const DefClassDependency = noneArray();

// Used for the stored Subscription attribute and also as the input of the Subscribe action, so a
// change here alters both layouts.
const RMSdElementDef kSubscriptionFields[] = {
    {"Consumer", QN_CHAR_PTR}, {"EventFamily", QN_UINT32}, {"EventFilter", QN_UINT64}};
// The counts in these records are written by hand and must follow the field arrays. They may be
// smaller than the array on purpose, as with submitRequestInSD, but never larger.
const RMSdDef default_Subscription = {3, kSubscriptionFields};
// The order is part of the layout. Token has to stay last, because the submit input is cut from
// the front of this array.
const RMSdElementDef kRequestFields[] = {
    {"Priority", QN_UINT32}, {"Action", QN_UINT32},     {"Source", QN_CHAR_PTR}, {"Nodes", QN_UINT64_ARRAY},
    {"UserID", QN_CHAR_PTR}, {"Comments", QN_CHAR_PTR}, {"Token", QN_CHAR_PTR}};
const RMSdDef default_RequestList = {7, kRequestFields};
// Takes the first 6 of the 7 request fields, Priority to Comments, so a submitted request carries
// no Token while a stored one does. A field inserted before Token would push Comments out of the
// input unless the 6 is raised as well.
const RMSdDef submitRequestInSD = {6, kRequestFields};
const RMSdElementDef kSubmitOut[] = {{"Token", QN_BINARY_PTR}, {"ReturnCode", QN_UINT32}};
const RMSdDef submitRequestOutSD = {2, kSubmitOut};
const RMSdElementDef kListIn[] = {{"Option", QN_UINT32}};
const RMSdDef listRequestInSD = {1, kListIn};
const RMSdElementDef kListOut[] = {{"Results", QN_BINARY_PTR}};
const RMSdDef listRequestOutSD = {1, kListOut};
// Same three fields as the stored subscription, so the input and the attribute keep one layout.
const RMSdDef subscribeInSD = {3, kSubscriptionFields};
const RMSdElementDef kRetCode[] = {{"ReturnCode", QN_UINT32}};
const RMSdDef subscribeOutSD = {1, kRetCode};
// An action without input: the count of 0 goes with the null pointer, so a reader has to go by the
// count before it touches the fields.
const RMSdDef unsubscribeInSD = {0, nullptr};
const RMSdDef unsubscribeOutSD = {1, kRetCode};
const RMSdElementDef kPeerIn[] = {{"RepCfgRH", QN_RSRC_HANDLE_PTR}};
const RMSdDef createPeerRcpInSD = {1, kPeerIn};
// A table of its own and not kRetCode, because the field is called RetCode here and ReturnCode
// there.
const RMSdElementDef kPeerOut[] = {{"RetCode", QN_UINT32}};
const RMSdDef createPeerRcpOutSD = {1, kPeerOut};

// Rows every class with resources shares.
#define DYN_CLASS_ROWS                                                \
  {"ResourceDefined", QN_NONE, nullptr, TARN_QUANTUM, 0, V1},         \
      {"ResourceUndefined", QN_NONE, nullptr, TARN_QUANTUM, 0, V1}, { \
    "ConfigChanged", QN_NONE, nullptr, TARN_QUANTUM, 0, V1            \
  }
// Puts ResourceHandle and Variety in positions 0 and 1 of every resource table below, so a class's
// own rows begin at position 2. The macro ends without a comma, which the place of use must add.
#define RES_KEY_ROWS                                                       \
  {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1}, { \
    "Variety", QN_UINT32, nullptr, nullptr, 0, 0x32, V1                    \
  }

// The only class attribute of managed resources, relationships and equivalencies. The group
// classes have the same row first, so Variety is class attribute 0 in all five definitions of this
// file.
const RMPersAttrDefs kVarietyClassRow[] = {{"Variety", QN_UINT32, nullptr, &kOne, 1, 0x20, V1}};
// Position is the id: ResourceDefined is 0, ResourceUndefined 1 and ConfigChanged 2.
// kDynClassConfigChanged is used as an index into this table, so it has to move along with the
// row. All three are QN_NONE, which is the type classDynValue answers with 1.
const RMDynAttrDefs kDynClassRows[] = {DYN_CLASS_ROWS};
// The class action list of all five definitions in this file. An action added here appears in each
// of them.
const RMActionDefs kCreatePeerRcp[] = {
    {"CreatePeerRcp", &createPeerRcpInSD, &createPeerRcpOutSD, 3, V1, RM_ACTION_CHANGES_STATE}};

// ---- Quor.ResourceGroup and Quor.ParallelResource ----
const std::uint8_t RGInvAttrList[] = {0x03, 0x00};
// The definition takes these lists as bare pointers without a length, so nothing in the build
// checks them against the rows. Look at them again whenever rows are added or moved.
const std::uint8_t RGReqdAttrList[] = {0x04, 0x00};
const std::uint8_t RGReqdRcpAttrList[] = {0x06, 0x10};
// A default is given by address: a number points to kOne, while an array points to the variable
// that holds the array pointer. Rows with a default pass the count 1.
const RMPersAttrDefs kRGClassPers[] = {
    {"Variety", QN_UINT32, nullptr, &kOne, 1, 0x20, V1},
    {"ClassSequence", QN_CHAR_PTR_ARRAY, nullptr, &DefClassSequence, 1, 0x21, V1},
    {"ClassDependency", QN_CHAR_PTR_ARRAY, nullptr, &DefClassDependency, 1, 0x21, V1},
};
// Shared by resource groups and parallel resources, so a change here reaches the stored data of
// both classes. A row without a default has a null pointer and count 0, one with a default has an
// address and count 1, and the two must be changed together. Counting the two key rows, Name is at
// position 2, Requests at 12 and Force at 13.
const RMPersAttrDefs kRGResPers[] = {
    RES_KEY_ROWS,
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, V1},
    {"MemberLocation", QN_UINT32, nullptr, &kOne, 1, 0x0b, V1},
    {"Priority", QN_UINT32, nullptr, &kZero, 1, 0x0b, V1},
    {"AllowedNode", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"NominalState", QN_UINT32, nullptr, &kOne, 1, 0x0b, V1},
    {"ExcludedList", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0x0b, V1},
    {"Subscription", QN_SD_PTR_ARRAY, &default_Subscription, nullptr, 0, 0x0b, V1},
    {"Owner", QN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"Description", QN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"Location", QN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"Requests", QN_SD_PTR_ARRAY, &default_RequestList, nullptr, 0, 0x0b, V1},
    {"Force", QN_UINT32, nullptr, &kZero, 1, 0x09, V1},
};
// Two key rows and twelve of its own make 14. This stops the build when a row is added or dropped,
// but it does not notice two rows changing places or a changed type.
static_assert(std::size(kRGResPers) == 14);
// Unlike the class row of the same name, ConfigChanged is a QN_UINT32 here. OpState and LockState
// carry the wider mask V123, the others V1.
const RMDynAttrDefs kRGDynRes[] = {
    {"ConfigChanged", QN_UINT32, nullptr, TARN_STATE, 0, V1},
    {"OpState", QN_UINT32, nullptr, TARN_STATE, 1, V123},
    {"TopGroup", QN_CHAR_PTR, nullptr, TARN_STATE, 1, V1},
    {"AutomationDetails", QN_SD_PTR, nullptr, TARN_STATE, 1, V1},
    {"MoveStatus", QN_SD_PTR, nullptr, TARN_STATE, 1, V1},
    {"ConfigValidity", QN_CHAR_PTR, nullptr, TARN_STATE, 1, V1},
    {"LockState", QN_UINT32, nullptr, TARN_STATE, 1, V123},
};
// ListRequest is the only one marked as reading only. Submitting, subscribing and unsubscribing
// are marked as changing state.
const RMActionDefs kRGResActions[] = {
    {"SubmitRequest", &submitRequestInSD, &submitRequestOutSD, 3, V1, RM_ACTION_CHANGES_STATE},
    {"ListRequest", &listRequestInSD, &listRequestOutSD, 3, V1, RM_ACTION_READS_ONLY},
    {"Subscribe", &subscribeInSD, &subscribeOutSD, 3, V1, RM_ACTION_CHANGES_STATE},
    {"Unsubscribe", &unsubscribeInSD, &unsubscribeOutSD, 3, V1, RM_ACTION_CHANGES_STATE},
};

// ---- Quor.ManagedResource ----
const std::uint8_t ManagedResourceInvAttrList[] = {0x03, 0x00};
// Kept apart from the group lists even where the bytes agree, because they refer to another row
// table and must be able to change alone.
const std::uint8_t ManagedResourceReqdAttrList[] = {0x04, 0x00};
const std::uint8_t ManagedResourceReqdRcpAttrList[] = {0xa7, 0x07};
// Subscription and Requests use the same record layouts as in the group table, though at other
// positions: Subscription is at 6 and Requests at 8, against 8 and 12 there. A position from one
// class must not be used for another.
const RMPersAttrDefs kMRResPers[] = {
    RES_KEY_ROWS,
    {"ManagedResource", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x7, V1},
    {"Mandatory", QN_UINT32, nullptr, &kOne, 1, 0xb, V1},
    {"MemberOf", QN_CHAR_PTR, nullptr, nullptr, 0, 0x7, V1},
    {"SelectFromPolicy", QN_UINT32, nullptr, &kOne, 1, 0xb, V1},
    {"Subscription", QN_SD_PTR_ARRAY, &default_Subscription, nullptr, 0, 0xb, V1},
    {"Instances", QN_UINT32, nullptr, &kZero, 1, 0xb, V1},
    {"Requests", QN_SD_PTR_ARRAY, &default_RequestList, nullptr, 0, 0xb, V1},
    {"Ordering", QN_UINT32, nullptr, &kZero, 1, 0xb, V1},
    {"RecoveryPolicy", QN_UINT32, nullptr, &kZero, 1, 0xb, V1},
};
// Two key rows and nine of its own make 11.
static_assert(std::size(kMRResPers) == 11);
const RMDynAttrDefs kMRDynRes[] = {
    {"ConfigChanged", QN_UINT32, nullptr, TARN_STATE, 0, V1},
    {"AutomationDetails", QN_SD_PTR, nullptr, TARN_STATE, 1, V1},
    {"ConfigValidity", QN_CHAR_PTR, nullptr, TARN_STATE, 1, V1},
};
// Uses the same input and output records as the group actions, but offers no Subscribe or
// Unsubscribe, even though the class has a Subscription attribute.
const RMActionDefs kMRResActions[] = {
    {"SubmitRequest", &submitRequestInSD, &submitRequestOutSD, 3, V1, RM_ACTION_CHANGES_STATE},
    {"ListRequest", &listRequestInSD, &listRequestOutSD, 3, V1, RM_ACTION_READS_ONLY},
};

// ---- Quor.ManagedRelationship ----
const std::uint8_t ManagedRelationshipInvAttrList[] = {0x03};
// One byte in each relationship list, where the other classes have two. The length is not passed
// on, so it must not be taken as equal for all classes.
const std::uint8_t ManagedRelationshipReqdAttrList[] = {0x14};
const std::uint8_t ManagedRelationshipReqdRcpAttrList[] = {0x03};
// Two key rows and five of its own make 7. Source is a single handle, while Target is an array, so
// one relationship can point to several resources.
const RMPersAttrDefs kRelResPers[] = {
    RES_KEY_ROWS,
    {"Source", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x7, V1},
    {"Target", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0xb, V1},
    {"Relationship", QN_UINT32, nullptr, &kZero, 1, 0x7, V1},
    {"Conditional", QN_UINT32, nullptr, &kZero, 1, 0xb, V1},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, V1},
};
const RMDynAttrDefs kRelDynRes[] = {
    {"ConfigChanged", QN_UINT32, nullptr, TARN_STATE, 0, V1},
    {"ConfigValidity", QN_CHAR_PTR, nullptr, TARN_STATE, 1, V1},
};

// ---- Quor.Equivalency ----
const std::uint8_t EquivalencyInvAttrList[] = {0x03, 0x00};
const std::uint8_t EquivalencyReqdAttrList[] = {0x04, 0x00};
const std::uint8_t EquivalencyReqdRcpAttrList[] = {0x03, 0x00};
// Membership holds a list of handles and SelectString a text, and neither has a default.
// SelectFromPolicy defaults to 0 here but to 1 for managed resources, so the two rows are not
// interchangeable.
const RMPersAttrDefs kEquResPers[] = {
    RES_KEY_ROWS,
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, V1},
    {"MemberClass", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, V1},
    {"Membership", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0x0b, V1},
    {"SelectString", QN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"SelectFromPolicy", QN_UINT32, nullptr, &kZero, 1, 0x0b, V1},
    {"MinimumNecessary", QN_UINT32, nullptr, &kOne, 1, 0x0b, V1},
    {"Subscription", QN_SD_PTR_ARRAY, &default_Subscription, nullptr, 0, 0x0b, V1},
    {"Color", QN_UINT32, nullptr, &kZero, 1, 0x0b, V1},
};
// Two key rows and eight of its own make 10.
static_assert(std::size(kEquResPers) == 10);
const RMDynAttrDefs kEquDynRes[] = {
    {"ConfigChanged", QN_UINT32, nullptr, TARN_STATE, 0, V1},
    {"ValidSelectResources", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, TARN_STATE, 1, V1},
    {"InvalidResources", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, TARN_STATE, 1, V1},
    {"AutomationDetails", QN_SD_PTR, nullptr, TARN_STATE, 1, V1},
    {"ConfigValidity", QN_CHAR_PTR, nullptr, TARN_STATE, 1, V1},
};

// Takes the length from the array's type, so the counts in the definitions follow the tables by
// themselves: kRGResPers gives 14. A pointer does not compile here, which rules out a count taken
// from something that has lost its length.
template <typename T, std::size_t N>
constexpr std::uint32_t count(const T (&)[N]) {
  return static_cast<std::uint32_t>(N);
}

}  // namespace

// The entries are matched by position, and each table is followed by its own count: persistent
// attributes of class and resource, dynamic attributes of class and resource, then actions of
// class and resource. Here the counts are 3, 14, 3, 7, 1 and 4. Swapping two tables of the same
// type would still compile.
const moxa_rmf::RMClassDef resourceGroupClassDef = {
    kClassResourceGroup, 0x15,           RGInvAttrList,         RGReqdAttrList,
    RGReqdRcpAttrList,   kRGClassPers,   count(kRGClassPers),   kRGResPers,
    count(kRGResPers),   kDynClassRows,  count(kDynClassRows),  kRGDynRes,
    count(kRGDynRes),    kCreatePeerRcp, count(kCreatePeerRcp), kRGResActions,
    count(kRGResActions)};

// Differs from the resource group definition in the class name only. All tables are shared, so the
// two classes cannot be changed separately without giving one its own tables.
const moxa_rmf::RMClassDef parallelResourceClassDef = {
    kClassParallelResource, 0x15,           RGInvAttrList,         RGReqdAttrList,
    RGReqdRcpAttrList,      kRGClassPers,   count(kRGClassPers),   kRGResPers,
    count(kRGResPers),      kDynClassRows,  count(kDynClassRows),  kRGDynRes,
    count(kRGDynRes),       kCreatePeerRcp, count(kCreatePeerRcp), kRGResActions,
    count(kRGResActions)};

// The counts come out as 1, 11, 3, 3, 1 and 2.
const moxa_rmf::RMClassDef managedResourceClassDef = {kClassManagedResource,
                                                      0x15,
                                                      ManagedResourceInvAttrList,
                                                      ManagedResourceReqdAttrList,
                                                      ManagedResourceReqdRcpAttrList,
                                                      kVarietyClassRow,
                                                      count(kVarietyClassRow),
                                                      kMRResPers,
                                                      count(kMRResPers),
                                                      kDynClassRows,
                                                      count(kDynClassRows),
                                                      kMRDynRes,
                                                      count(kMRDynRes),
                                                      kCreatePeerRcp,
                                                      count(kCreatePeerRcp),
                                                      kMRResActions,
                                                      count(kMRResActions)};

// Relationships have no resource actions: the null table goes with the count 0, and the two must
// change together.
const moxa_rmf::RMClassDef managedRelationshipClassDef = {kClassManagedRelationship,
                                                          0x15,
                                                          ManagedRelationshipInvAttrList,
                                                          ManagedRelationshipReqdAttrList,
                                                          ManagedRelationshipReqdRcpAttrList,
                                                          kVarietyClassRow,
                                                          count(kVarietyClassRow),
                                                          kRelResPers,
                                                          count(kRelResPers),
                                                          kDynClassRows,
                                                          count(kDynClassRows),
                                                          kRelDynRes,
                                                          count(kRelDynRes),
                                                          kCreatePeerRcp,
                                                          count(kCreatePeerRcp),
                                                          nullptr,
                                                          0};

// Like relationships, equivalencies have no resource actions and end with a null table and the
// count 0. They do have five dynamic attributes.
const moxa_rmf::RMClassDef equivalencyClassDef = {kClassEquivalency,
                                                  0x15,
                                                  EquivalencyInvAttrList,
                                                  EquivalencyReqdAttrList,
                                                  EquivalencyReqdRcpAttrList,
                                                  kVarietyClassRow,
                                                  count(kVarietyClassRow),
                                                  kEquResPers,
                                                  count(kEquResPers),
                                                  kDynClassRows,
                                                  count(kDynClassRows),
                                                  kEquDynRes,
                                                  count(kEquDynRes),
                                                  kCreatePeerRcp,
                                                  count(kCreatePeerRcp),
                                                  nullptr,
                                                  0};

// The one list that ties object ids to definitions, and both lookups below search it. A class left
// out here is unknown to them, and makeClassRccp then makes no control point for it. The array is
// static, so the returned span stays valid after the call.
std::span<const moxa_rmf::RMVerUpdObject> clusterObjects() {
  // Made on first use: the control class's record is a function's.
  static const moxa_rmf::RMVerUpdObject cluster_objects[] = {
      {0xff, kObjZENORControl, &ZENORControlClassDef()},
      {0xff, kObjResourceGroup, &resourceGroupClassDef},
      {0xff, kObjManagedResource, &managedResourceClassDef},
      {0xff, kObjManagedRelationship, &managedRelationshipClassDef},
      {0xff, kObjEquivalency, &equivalencyClassDef},
      {0xff, kObjParallelResource, &parallelResourceClassDef},
  };
  return cluster_objects;
}

// Compares the exact name, including case. A null or unknown name gives null. The result points to
// a static definition and must not be deleted.
const moxa_rmf::RMClassDef* classDefByName(const char* className) {
  if (className == nullptr) return nullptr;
  for (const auto& o : clusterObjects())
    if (std::strcmp(o.pClassDef->pClassName, className) == 0) return o.pClassDef;
  return nullptr;
}

// Returns 0 for a null or unknown name, so 0 must never become the id of a real class.
std::uint32_t objectTypeByName(const char* className) {
  if (className == nullptr) return 0;
  for (const auto& o : clusterObjects())
    if (std::strcmp(o.pClassDef->pClassName, className) == 0) return o.id;
  return 0;
}

}  // namespace morvane_rsrc
