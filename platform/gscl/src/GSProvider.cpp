/*
 * Gives group members their public interface and leaves the work to a GSGroupEngine. Each request
 * is forwarded to the engine and its result returned unchanged, so the checks and the protocol
 * state live there. The engine receives a pointer to this provider at construction and is detached
 * from it in the destructor. The notification callbacks have empty bodies here.
 */
#include "moxa_gscl/GSProvider.h"

#include "GSControllerImpl.h"
#include "GSGroupEngine.h"
#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSSubscriber.h"

namespace moxa_gscl_V1 {

// Null names become empty strings, and a null controller reaches the engine as a null pointer. The
// engine's name is built from groupName_, which therefore must be declared before engine_. The
// host membership group's name is replaced by an empty one for the engine, while groupName_ keeps
// what the caller gave.
GSProvider::GSProvider(GSController* controller, const char* groupName, std::uint32_t /*clientVersion*/,
                       const char* localName)
    : controller_(controller),
      groupName_(groupName ? groupName : ""),
      localName_(localName ? localName : ""),
      engine_(std::make_shared<GSGroupEngine>(
          controller ? &controller->impl() : nullptr, this,
          groupName_ == kGSHostMembershipGroup ? std::string() : groupName_)) {}

GSProvider::~GSProvider() { engine_->detach(); }

int GSProvider::setGroupAttributes(const GSGroupAttributes& a) { return engine_->setAttributes(a); }
int GSProvider::setProviderId(std::uint32_t id) { return engine_->setProviderId(id); }
std::uint32_t GSProvider::getProviderId() const { return engine_->providerId(); }

int GSProvider::joinGroup(const void* state, std::size_t stateLength, const void* message,
                          std::size_t messageLength) {
  return engine_->join(state, stateLength, message, messageLength);
}
int GSProvider::leaveGroup(std::uint32_t code, int phases, std::uint32_t timeLimit) {
  return engine_->leave(code, phases, timeLimit);
}
int GSProvider::expelMembers(const GSExpelRequest& r) { return engine_->expel(r); }
int GSProvider::send_message(const void* m, std::size_t n, int phases, std::uint32_t timeLimit) {
  return engine_->message(m, n, phases, timeLimit);
}
int GSProvider::changeStateValue(const void* s, std::size_t n, int phases, std::uint32_t timeLimit) {
  return engine_->changeState(s, n, phases, timeLimit);
}
int GSProvider::vote(int v, int d, const void* s, std::size_t sn, const void* g, std::size_t gn) {
  return engine_->vote(v, d, s, sn, g, gn);
}
int GSProvider::goodbyeGroup() { return engine_->goodbye(); }
bool GSProvider::isJoined() const { return engine_->joined(); }
bool GSProvider::protocolRunning() const { return engine_->protocolRunning(); }

// Empty defaults, so a derived class overrides just the notifications it needs.
void GSProvider::delayedErrorCb(const GSNotification&) {}
void GSProvider::nPhaseCb(const GSNotification&) {}
void GSProvider::approvedCb(const GSNotification&) {}
void GSProvider::rejectedCb(const GSNotification&) {}
void GSProvider::announcementCb(const GSNotification&) {}
void GSProvider::mergeCb(const GSNotification&) {}

}  // namespace moxa_gscl_V1
