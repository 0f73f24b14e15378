// The frame of the class control points: tables, resource control points,
// enumeration, validation and the stored-data check.
#include "morvane/rsrc/RsrcRccp.h"

#include <cerrno>
#include <new>

#include "RsrcAttrFamily.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcCore.h"
#include "morvane/rsrc/RsrcRcp.h"
#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMTree.h"

namespace morvane_rsrc {
namespace {

constexpr std::uint32_t kTpRedirect = 1800;
// The key and the variety: attributes 0 and 1 of every class with resources.
constexpr rm_attribute_id_t kStoredHandleId = 0;
constexpr rm_attribute_id_t kStoredVarietyId = 1;

// Mounts the tree for the life of the object (structural work only).
class Mounted {
 public:
  explicit Mounted(moxa_rmf::RMTree* tree) : tree_(tree) { tree_->mountTree(); }
  ~Mounted() { unmount(); }
  // Clearing tree_ makes a second call do nothing, so an early unmount() followed by the
  // destructor unmounts just once.
  void unmount() {
    if (tree_ != nullptr) tree_->unmountTree();
    tree_ = nullptr;
  }
  // A copy would hold the same tree and unmount it a second time.
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  moxa_rmf::RMTree* tree_;
};

// Turns a caught exception into the response's failure. The error is released here after fail()
// has been given it, so callers have nothing to free.
void failWith(moxa_rmf2v::RMEnumResourcesResponse* response, std::exception_ptr ex) {
  cu_error_t* e = moxa_rmf::RMMapExceptionToError(ex);
  response->fail(e);
  cu_rel_error_1(e);
}

// Adds the "ResourceHandle" of every row of `table` to the response.
void addHandles(moxa_rmf::RMCachedTable* table, moxa_rmf2v::RMEnumResourcesResponse* response) {
  // The row set is given back on both ways out; an exception is passed on so that the caller can
  // fail the response.
  moxa_rmf::RMRowSet* rows = table->selectAll();
  try {
    for (std::uint32_t i = 0; i < rows->getRowCount(); ++i) {
      rm_attribute_value v{};
      table->getColumnValue(rows, i, moxa_rmf::RM_RESOURCE_KEY_COLUMN, &v);
      response->addResourceHandle(v.rm_value.rh);
      family::freeValue(v);
    }
  } catch (...) {
    table->freeRowSet(rows);
    throw;
  }
  table->freeRowSet(rows);
}

}  // namespace

// Gives an empty string when the handle can't be converted, so the result can go straight into a
// trace line.
std::string handleText(const qn_resource_handle* handle) {
  char buf[CU_RSRC_HNDL_STR_LEN] = {};
  if (cu_rsrc_hndl_to_str_1(handle, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// Searches by attribute id, not by position, and the first match wins. The result points into the
// caller's array and lives no longer than it; null means that the id is absent, as it is for a
// count of 0.
const rm_attribute_value* findValue(const rm_attribute_value* values, std::uint32_t count,
                                    rm_attribute_id_t id) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == id) return &values[i];
  return nullptr;
}

RsrcRccp::RsrcRccp(const moxa_rmf::RMClassDef* def, std::uint32_t objectType, moxa_rmf2v::RMRmcp* rmcp,
                   RsrcCore* core, bool hasResources)
    : moxa_rmf2v::RMRccp(def->pClassName, objectType, rmcp, def), pItsZENOR(core) {
  // Without a tree no table is opened, and the object is still constructed.
  moxa_rmf::RMTree* tree = getTree();
  if (tree == nullptr) return;
  Mounted m(tree);
  const std::string name = def->pClassName;
  pItsClassTable =
      moxa_rmf::RMCreateClassTable(tree, moxa_rmf::RMClassTablePath(name).c_str(), def->pPersClassAttrs,
                                   def->persClassAttrCount, moxa_rmf::RM_CLASS_KEY_COLUMN);
  if (hasResources) {
    try {
      pItsTable = moxa_rmf::RMCreateResourceTable(tree, moxa_rmf::RMResourceTablePath(name).c_str(),
                                                  def->pPersResAttrs, def->persResAttrCount,
                                                  moxa_rmf::RM_RESOURCE_KEY_COLUMN, nullptr, 1);
    } catch (...) {
      // A constructor that throws doesn't get its own destructor run, so the class table opened
      // above has to be closed here. The tree is still mounted at this point, since m goes out of
      // scope later.
      tree->closeTable(pItsClassTable);
      pItsClassTable = nullptr;
      throw;
    }
  }
}

// Makes a control point for each stored row that has a handle and no control point yet, so running
// it again adds no duplicates for handles already found.
void RsrcRccp::createStoredRcps() {
  moxa_rmf::RMCachedTable* table = getTable();
  if (table == nullptr) return;
  static const char* const kColumns[] = {"ResourceHandle", "Variety"};
  moxa_rmf::RMRowSet* rows = table->selectAll();
  try {
    for (std::uint32_t i = 0; i < rows->getRowCount(); ++i) {
      // The order follows kColumns: v[0] is the handle, v[1] the variety.
      rm_attribute_value v[2] = {};
      table->getColumnValues(rows, i, kColumns, 2, v);
      // No name: the control point takes it from its row when asked.
      v[0].rm_attribute_id = kStoredHandleId;
      // createRCP finds the variety through findValue, which compares ids, so both values must
      // carry theirs before they are passed on.
      v[1].rm_attribute_id = kStoredVarietyId;
      try {
        if (v[0].rm_value.rh != nullptr && findRcpByHandle(v[0].rm_value.rh) == nullptr)
          createRcpForCommitted(v[0].rm_value.rh, v, 2);
      } catch (...) {
        // The values of the current row are freed before the exception leaves the loop; the outer
        // handler then frees the row set.
        family::freeValue(v[0]);
        family::freeValue(v[1]);
        throw;
      }
      family::freeValue(v[0]);
      family::freeValue(v[1]);
    }
  } catch (...) {
    table->freeRowSet(rows);
    throw;
  }
  table->freeRowSet(rows);
}

RsrcRccp::~RsrcRccp() {
  moxa_rmf::RMTree* tree = getTree();
  if (tree == nullptr) return;
  if (pItsClassTable != nullptr) tree->closeTable(pItsClassTable);
  if (pItsTable != nullptr) tree->closeTable(pItsTable);
  pItsClassTable = pItsTable = nullptr;
}

moxa_rmf::RMTree* RsrcRccp::getTree() { return getRmcp() != nullptr ? getRmcp()->getTree() : nullptr; }

// True means that the response has already been answered with a redirect to the master. The node
// filled in by redirectRequest goes only to the trace; the target comes from getMasterID().
bool RsrcRccp::redirected(moxa_rmf2v::RMResponse* response) {
  std::uint32_t node = 0;
  if (pItsZENOR == nullptr || !pItsZENOR->redirectRequest(&node)) return false;
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, kTpRedirect, node);
  response->redirect(pItsZENOR->getMasterID());
  return true;
}

std::string RsrcRccp::rcpName(const qn_resource_handle*, const rm_attribute_value*, std::uint32_t) {
  return {};
}

// Makes no control point, so createRCP returns null when it ends up here.
RsrcRcp* RsrcRccp::makeRcp(const qn_resource_handle*, const std::string&, std::uint32_t) { return nullptr; }

moxa_rmf2v::RMRcp* RsrcRccp::createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                                       std::uint32_t count) {
  // The variety stays 0 when the values don't include one.
  std::uint32_t variety = 0;
  if (const rm_attribute_value* v = findValue(values, count, kPersResVariety)) variety = v->rm_value.u32;
  try {
    return makeRcp(handle, rcpName(handle, values, count), variety);
  } catch (const std::bad_alloc&) {
    // Only a failed allocation is translated, into an operation error with ENOMEM; other
    // exceptions pass through unchanged.
    throw moxa_rmf::RMOperError(createOperation(), __LINE__, __FILE__, createStep(), ENOMEM);
  }
}

void RsrcRccp::enumerateResources(moxa_rmf2v::RMEnumResourcesResponse* response) {
  try {
    if (pItsTable != nullptr) addHandles(pItsTable, response);
  } catch (...) {
    failWith(response, std::current_exception());
    // The response has already been failed, so it must not be completed as well.
    return;
  }
  response->complete();
}

void RsrcRccp::enumerateSelectResources(moxa_rmf2v::RMEnumResourcesResponse* response,
                                        const char* selection) {
  moxa_rmf::RMCachedTable* query = nullptr;
  try {
    // A class without a resource table gives a completed, empty enumeration, and the selection is
    // then not looked at.
    if (pItsTable != nullptr) {
      const char* const columns[] = {moxa_rmf::RM_RESOURCE_KEY_COLUMN};
      query = pItsTable->createQueryTable(columns, 1, selection);
      addHandles(query, response);
    }
  } catch (...) {
    // The query table belongs to this call and is closed on both paths; addHandles has freed its
    // row set by then.
    if (query != nullptr) getTree()->closeTable(query);
    failWith(response, std::current_exception());
    return;
  }
  if (query != nullptr) getTree()->closeTable(query);
  response->complete();
}

void RsrcRccp::validateResourceHandles(moxa_rmf2v::RMValidateResourceHandlesResponse* response,
                                       const qn_resource_handle* handles, std::uint32_t count) {
  // Each handle gets its own answer, with null meaning known. For three handles of which the
  // second has no control point, the answers are null, an error, null, and the request as a whole
  // still completes.
  for (std::uint32_t i = 0; i < count; ++i) {
    cu_error_t* e = nullptr;
    if (findRcpByHandle(&handles[i]) == nullptr)
      e = family::commonError(moxa_rmf::RM_E_RSRC_HANDLE, "RsrcRccp::validateResourceHandles", __LINE__);
    response->addHandleResponse(&handles[i], e);
    if (e != nullptr) cu_rel_error_1(e);
  }
  response->complete();
}

void RsrcRccp::refreshConfig(moxa_rmf2v::RMSimpleResponse* response) { response->complete(nullptr); }

void RsrcRccp::coordinatorElected(moxa_rmf2v::RMSimpleResponse* response) { response->complete(nullptr); }

// Tells whether the class has at least one stored row, using a table opened for this call instead
// of pItsTable. A failure gives false, the same as an empty table.
bool RsrcRccp::dataInRegistry() {
  moxa_rmf::RMTree* tree = getTree();
  if (tree == nullptr || def().pPersResAttrs == nullptr) return false;
  moxa_rmf::RMCachedTable* table = nullptr;
  moxa_rmf::RMRowSet* rows = nullptr;
  bool any = false;
  try {
    {
      // The mount covers only the opening of the table; the inner scope ends it before the rows
      // are read.
      Mounted m(tree);
      table = moxa_rmf::RMCreateResourceTable(tree, moxa_rmf::RMResourceTablePath(def().pClassName).c_str(),
                                              def().pPersResAttrs, def().persResAttrCount,
                                              moxa_rmf::RM_RESOURCE_KEY_COLUMN, nullptr, 1);
    }
    rows = table->selectAll();
    any = rows->getRowCount() != 0;
  } catch (...) {
    any = false;
  }
  // The table is still null if opening it threw, and then there is nothing to give back. Otherwise
  // the row set goes before the table it came from.
  if (table != nullptr) {
    table->freeRowSet(rows);
    tree->closeTable(table);
  }
  return any;
}

}  // namespace morvane_rsrc
