// The daemon's provider: hands every protocol callback to the peer
// protocol (PeerCallbacks), which the core object's peer-group code
// implements.
//
// Thread safety: as GroupProvider; the callbacks run one at a time.
#pragma once

#include <memory>

#include "morvane/peer/GroupProvider.h"

class PeerCallbacks {
 public:
  virtual void JoinCallback(std::unique_ptr<Proposal> p, int protocol) = 0;
  virtual void LeaveCallback(std::unique_ptr<Proposal> p, int protocol) = 0;
  virtual void MsgCallback(std::unique_ptr<Proposal> p, int protocol) = 0;
  virtual void StateCallback(std::unique_ptr<Proposal> p, int protocol) = 0;
  virtual void ErrorCallback(std::unique_ptr<Proposal> p, bool error, int protocol) = 0;
  virtual void ExpelCallback(std::unique_ptr<Proposal> p, int protocol) = 0;

 protected:
  virtual ~PeerCallbacks() = default;
};

class ZENORProvider : public GroupProvider {
 public:
  // `protocol` must outlive the provider.
  ZENORProvider(moxa_gscl_V1::GSController* controller, const Attr& attr, PeerCallbacks* protocol)
      : GroupProvider(controller, attr), protocol_(protocol) {}

 protected:
  void JoinCB(std::unique_ptr<Proposal> p, int protocol) override {
    protocol_->JoinCallback(std::move(p), protocol);
  }
  void LeaveCB(std::unique_ptr<Proposal> p, int protocol) override {
    protocol_->LeaveCallback(std::move(p), protocol);
  }
  void MessageCB(std::unique_ptr<Proposal> p, int protocol) override {
    protocol_->MsgCallback(std::move(p), protocol);
  }
  void StateCB(std::unique_ptr<Proposal> p, int protocol) override {
    protocol_->StateCallback(std::move(p), protocol);
  }
  void ErrorCB(std::unique_ptr<Proposal> p, bool error, int protocol) override {
    protocol_->ErrorCallback(std::move(p), error, protocol);
  }
  void ExpelCB(std::unique_ptr<Proposal> p, int protocol) override {
    protocol_->ExpelCallback(std::move(p), protocol);
  }

 private:
  PeerCallbacks* protocol_;
};
