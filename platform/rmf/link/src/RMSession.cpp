#include "moxa_rmf/RMSession.h"

#include "tarn/ClientSession.h"
#include "tarn/TarnWire.h"

namespace moxa_rmf {

RMSession::RMSession()
    : QUIVSessionV1(std::make_unique<tarn::ClientSession>("", tarn::wire::kRoleClient, "rm")) {
  dispatcher_ = std::thread([this] {
    try {
      dispatchAndStay();
    } catch (const QUIVNoSessionV1&) {
      // The session ended: the answers were delivered; nothing more comes.
    }
  });
}

RMSession::~RMSession() {
  close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

}  // namespace moxa_rmf
