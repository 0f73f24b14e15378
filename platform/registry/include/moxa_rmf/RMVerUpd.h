// The versioned registry updater: the local store of a resource manager's
// replicated configuration.
//
// The updater is made over the manager's object list, rows {0xff, object
// type, class definition}, and a host (moxa_rmf::RMVerUpdHost,
// moxa_rmf/RMVerUpdHost.h: the tree and the commit call-backs), which is
// normally the resource manager's control point (RMRmcp); each object's tables are the class table and (when
// the class has persistent resource attributes) the resource table of its
// class (RMClassTablePath / RMResourceTablePath), made when absent.
//
// One change goes through these steps:
//   1. stage it: addResource, chgResource, delResource, chgClass (checked at
//      once against the class definition and the stored rows; nothing is
//      written yet);
//   2. getUpdates: the staged changes as one opaque buffer (format:
//      docs/formats/registry-update.md), which the caller carries to every
//      node, this one included;
//   3. applyUpdates(buffer) on each node, with the tree mounted: the buffer
//      is checked (magic, version, lengths, bounds, checksum, the store's
//      committed version, every row against the class definitions) and tried
//      against the store in a transaction that is rolled back; the store is
//      not changed;
//   4. commitUpdates writes the applied change in one transaction (durable
//      when it returns), raises the committed version and then calls the
//      host's commit call-backs; abortUpdates forgets it.
// A process that dies between apply and commit finds the last committed
// state when it starts again: an applied change is held only in memory.
//
// Staging outside an update: there is no separate "begin". Changes staged at
// any time wait in the updater until getUpdates takes them or clearUpdates
// drops them, so a change staged by code that runs outside the controller's
// update (a delResource at start-up, say) goes out with the next update
// sent. The update controller should stage only inside its update.
//
// Versions: the committed version starts at 0 and grows by 1 with every
// committed change buffer; a buffer of the whole configuration (bldChanges)
// carries the version of the store that built it, and committing it replaces
// every table of the object list and takes that version. The applied version
// is the version of the change applied and not yet committed or aborted,
// else the committed version.
//
// Errors: every failing call throws moxa_rmf::RMRegistryError and changes
// nothing (a refused stage leaves the staged list, a refused buffer leaves
// the store and the applied state as they were).
//
// Thread safety: all calls may be made from any thread; they are serialised
// by the updater's mutex (and the tree's). The commit call-backs run on the
// thread that called commitUpdates, after the commit, with no registry lock
// held, so they may read the tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf2v {

class RMVerUpd {
 public:
  // `objects[0..count-1]` (copied; the class definitions must outlive the
  // updater), the host, the cluster name handed to host->verUpdTree, and a
  // reserved argument that must be null. Object ids must be unique and each
  // class must have a non-empty name; a class with class attributes must have
  // a "Variety" row, one with resource attributes a "ResourceHandle" row of
  // type QN_RSRC_HANDLE_PTR. The tree must be mounted while the constructor
  // makes the tables; stored tables that do not fit the rows are refused
  // (RM_REG_SCHEMA, see RMCreateClassTable).
  RMVerUpd(const moxa_rmf::RMVerUpdObject* objects, uint32_t count, moxa_rmf::RMVerUpdHost* host,
           const char* clusterName, const void* reserved);
  ~RMVerUpd();
  RMVerUpd(const RMVerUpd&) = delete;
  RMVerUpd& operator=(const RMVerUpd&) = delete;

  // Staging. `objType` is an object id of the list; values are identified by
  // rm_attribute_id (row index of the class's persistent resource or class
  // attributes) and must have that row's data type, each id at most once.
  // addResource: the handle must be new (not stored, not staged); the key
  // column, when among the values, must equal `handle`. chgResource: the
  // handle must be stored or staged; the key column may not be changed.
  // delResource: the handle must be stored or staged. `options` is not read.
  void addResource(uint32_t objType, const qn_resource_handle* handle, const rm_attribute_value* values,
                   uint32_t count, const qn_structured_data* options = nullptr);
  void chgResource(uint32_t objType, const qn_resource_handle* handle, const rm_attribute_value* values,
                   uint32_t count, const qn_structured_data* options = nullptr);
  void delResource(uint32_t objType, const qn_resource_handle* handle,
                   const qn_structured_data* options = nullptr);
  void chgClass(uint32_t objType, const rm_attribute_value* values, uint32_t count,
                const qn_structured_data* options = nullptr);

  // Two uses, told apart by the state of the buffer getUpdates handed out:
  //  - once that buffer's change was committed or aborted here (the sender's
  //    clean-up after its protocol), clearUpdates drops that buffer and keeps
  //    what was staged since, which belongs to the next update;
  //  - otherwise (cancelling the update being staged) it drops the staged
  //    changes; a handed-out buffer still out with the peers stays valid.
  // So an update that stages while the previous one is still in its
  // protocol loses nothing when the previous one ends.
  void clearUpdates();

  // The staged changes as one buffer, based on the committed version; the
  // staged list is then empty. No staged change: *buffer null, *length 0
  // (a buffer handed out before stays as it is). The buffer belongs to the
  // updater and stays valid until the next getUpdates that returns one, or
  // until clearUpdates drops it (above).
  void getUpdates(const void** buffer, uint32_t* length);

  // Checks and applies a buffer (a change buffer or a whole configuration)
  // with the tree mounted; see above. A second apply before commit or abort
  // throws RM_REG_STATE. A change buffer whose base is not the committed
  // version throws RM_REG_STATE; a corrupt one RM_REG_CORRUPT.
  void applyUpdates(const void* buffer, uint32_t length);
  // Commits the applied change (RM_REG_STATE when none is applied). A commit
  // that fails leaves the store as it was and the change still applied.
  void commitUpdates();
  // Forgets the applied change; nothing applied is no error.
  void abortUpdates();

  // The whole configuration (every table of the object list and the
  // committed version) as a newly allocated buffer the caller frees with
  // free(). Built the same way on every store, so two stores with the same
  // committed contents build the same bytes.
  void bldChanges(void** buffer, uint32_t* length);

  uint64_t getAppliedVersion();
  uint64_t getCommittedVersion();
  // A digest (64-bit FNV-1a) of what bldChanges builds: the committed
  // version and every table. Two stores at the same version whose contents
  // differ (each side of a partition committed a change of its own) give
  // different digests, so a member that is stale at an equal version is
  // recognised when it joins. Reads like bldChanges; nothing is stored.
  uint64_t getCommittedDigest();
  // The digest the store will have once the applied change is committed
  // (the committed digest when none is applied), so a sender can name the
  // content of the version it announces before it commits. Nothing is
  // written: the change is tried in a transaction that is rolled back.
  uint64_t getAppliedDigest();

  // Number of exceptions that left a commit call-back.
  uint64_t getCallbackFailures();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxa_rmf2v
