// What the update controller needs of the daemon around it: the core
// object's answers (master, updates allowed), the peer group (members,
// the join hold, state and message proposals), the timer worker, the
// saved-configuration file name and the system log. The daemon's adapter
// (PeerUpdHost) maps these onto the core object and the peer protocol;
// tests put fakes in.
//
// Thread safety: called from command threads, the timer worker and the
// group-services callback threads; implementations guard their own state.
// The controller calls none of these with its update lock held, except
// scheduleWork (which only queues) and the answers of isMaster,
// updAllowed, inConfigQuorum and getUpdInvalid (which only read).
#pragma once

#include <cstdint>
#include <string>

class WorkBlock;

class UpdHost {
 public:
  virtual ~UpdHost() = default;

  virtual bool isMaster() = 0;
  // Whether updates may be made now; `internal` for the daemon's own ones
  // when they would be sent.
  virtual bool updAllowed(bool internal) = 0;
  // Whether the peer group holds the configuration quorum (enough members
  // of the domain's daemons). Without it nothing is committed: the other
  // side of a partition may hold the quorum and commit, and what this side
  // committed alone would be lost or, worse, win a tie at the heal.
  virtual bool inConfigQuorum() { return true; }
  // The core object's own mark that replication failed.
  virtual bool getUpdInvalid() = 0;
  // Members of the peer group as this node counts them (itself included).
  virtual int providerCount() = 0;
  // True when no join is under way; joins are then held off until
  // allowJoin. False leaves nothing held.
  virtual bool preventJoin() = 0;
  virtual void allowJoin() = 0;
  // A one-phase state proposal announcing the committed version.
  virtual void sendState(std::uint64_t version) = 0;
  // Proposes the staged changes to every peer as one message (the bytes are
  // copied); false when the proposal could not be made.
  virtual bool sendDeltas(const void* data, std::uint32_t length) = 0;
  // Queues a work item of an update on the timer worker.
  virtual void scheduleWork(WorkBlock* work) = 0;
  // The base name of the saved old configurations ("" for none).
  virtual std::string savedConfigBase() = 0;
  // Writes the system-log entry of a failed registry operation; `cause`
  // names what failed.
  virtual void logRegistryFailure(const std::string& cause) = 0;
};
