// The start-up rebuild of managed resources (ManagedResourceRccp::
// createRsrc): one Resource for every stored membership of the table
// "/Quor/ManagedResource/Resources".
//
// Phases, as the trace names them: "Validation Started" (the owned
// resources of other resource managers are validated in one request on
// the subscriber worker), "Validation Done", "Subscription Started" (each
// existing one is made and registered for its events, one work item each),
// "Subscription Done", "Verification Started" (each validated membership
// is checked and linked into its group), "Resources verified" (the stored
// memberships of the daemon's own classes, nested groups among them),
// "Groups verified".
//
// Decisions:
//  - a stored membership is deleted only by the master inside the load's
//    update, only its own row, and only when its owned resource was
//    answered as not existing; no answer keeps the row and builds the
//    membership;
//  - the working state is shared with the work items (a validation or
//    registration that ends after the rebuild writes into state that still
//    lives) and goes with the last of them;
//  - the rebuild waits for validation and for registrations with back-off
//    up to the configured limit, then goes on with what it has (traced);
//    it never ends the daemon.
//
// Failures reach the trace; a row that cannot be read or built is passed
// over. Thread safety: the rebuild runs on the worker that loads the
// configuration; the work items on the subscriber worker.
#pragma once

#include <cstdint>
#include <functional>

#include "cu_handle.h"

class Resource;

namespace morvane_rsrc {

struct ManagedResourceRebuildHooks {
  // Runs `task` on the subscriber worker (empty: gpSubscriberThread, or at
  // once when there is none).
  std::function<void(std::function<void()> task)> schedule;
  // Validates `count` handles, writing 1 (exists), -1 (does not) or 0 (no
  // answer) into each state (empty: the Tarn layer's validateRsrcRH).
  std::function<void(const qn_resource_handle* handles, std::int32_t* states, std::uint32_t count)> validate;
  // Registers one resource's events (empty: the Tarn layer's regRsrcEvnt).
  std::function<void(Resource* resource)> registerEvents;
  // Sleeps between two polls (empty: the process clock's sleep).
  std::function<void(int ms)> pause;
  // The longest wait for validation, and for registrations, in ms.
  int waitLimitMs = 120000;
};

// Replaces the hooks of the process (default-constructed: the daemon's).
void setManagedResourceRebuildHooks(ManagedResourceRebuildHooks hooks);

}  // namespace morvane_rsrc
