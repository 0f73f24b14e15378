// The answers of the start-up configuration's own requests: the peer
// nodes' quorum type and protection method, and the node and peer-domain
// event registrations.
//
// Both follow the release protocol of SyncResponse (the requester releases
// with deleteSelf, the dispatch thread answers; the second deletes) and
// signal slot 0 of the requester's bundle unless told not to.
//
// Thread safety: processAnswer runs on the session dispatch thread; the
// getters are read by the requester under the bundle's mutex after the
// answer has signalled.
#pragma once

#include <atomic>
#include <cstdint>

#include "morvane/tarnapi/TarnResponses.h"

class StartupEventCallback;

inline constexpr char kAttrQuorumType[] = "QuorumType";
inline constexpr char kAttrCritRsrcProtMethod[] = "CritRsrcProtMethod";

// The peer nodes' class attributes "QuorumType" and "CritRsrcProtMethod";
// an error answer or a missing attribute keeps the defaults (NORMAL_MODE,
// HARD_RESET_MODE). Slot 0 is lowered by 1.
class QuorumTypeEvntRgstrResp final : public QUIVQueryResourceClassResponseV1, public SyncResponse {
 public:
  explicit QuorumTypeEvntRgstrResp(ConditionBundle* bundle) : SyncResponse(bundle, 1) {}
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  std::uint32_t quorumType() const { return quorumType_.load(); }
  std::uint32_t critRsrcProtMethod() const { return protMethod_.load(); }
  bool failed() const { return failed_.load(); }
  static void deleteSelf(QuorumTypeEvntRgstrResp* r);

 private:
  ~QuorumTypeEvntRgstrResp() override = default;
  std::atomic<std::uint32_t> quorumType_{0};
  std::atomic<std::uint32_t> protMethod_{1};
  std::atomic<bool> failed_{false};
};

// A start-up event registration by selection (peer nodes, peer domain).
// Its answer lowers slot 0 by 1; a refusal also lowers it for the first
// event that will then never come, unless the callback has had it already.
class StartupRgstrResp final : public QUIVRegistrationResponseV1, public SyncResponse {
 public:
  StartupRgstrResp(ConditionBundle* bundle, StartupEventCallback* cb) : SyncResponse(bundle, 1), cb_(cb) {}
  int processResponse() override;
  int processAnswer(const void* records, std::uint32_t count) override;
  tn_registration_id_t getRegID() const { return id_.load(); }
  bool refused() const { return refused_.load(); }
  bool answered() const { return answered_.load(); }
  static void deleteSelf(StartupRgstrResp* r);

 private:
  ~StartupRgstrResp() override = default;
  StartupEventCallback* const cb_;
  std::atomic<tn_registration_id_t> id_{0};
  std::atomic<bool> refused_{false};
  std::atomic<bool> answered_{false};
};
