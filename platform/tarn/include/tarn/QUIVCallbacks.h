// Callbacks: completion of a command group, and events of registrations.
// All run on the session's dispatch thread, one at a time.
#pragma once

#include <cstdint>

#include "tarn/tn.h"

class QUIVResponseBaseV1;
class QUIVRequestRootV1;
class QUIVCommandGroupV1;

class QUIVCompletionCallbackV1 {
 public:
  virtual ~QUIVCompletionCallbackV1();
  // Runs once after every request of the group is answered; `response` is
  // the group itself (a QUIVCommandGroupV1, whose processResponse runs each
  // response's processResponse).
  virtual void handleCallback(QUIVResponseBaseV1* response) = 0;
  QUIVCommandGroupV1* getCommandGroup() const { return group_; }
  void setCommandGroup(QUIVCommandGroupV1* group) { group_ = group; }

 private:
  QUIVCommandGroupV1* group_ = nullptr;
};

// An event of a registration by handle or selection: `response` is a
// QUIVEventResponseV1 valid during the call. The callback must outlive its
// registration (until the unregistration's answer, or the session's end).
class QUIVEventCallbackV1 {
 public:
  virtual ~QUIVEventCallbackV1();
  virtual void handleCallback(QUIVResponseBaseV1* response) = 0;
  virtual void setRequest(QUIVRequestRootV1* request) { request_ = request; }
  virtual QUIVRequestRootV1* getRequest() { return request_; }
  // The attribute names the registration asked for (null when none).
  virtual const char* const* getPersistentAttributes(std::uint32_t* count);
  virtual const char* const* getDynamicAttributes(std::uint32_t* count);

 private:
  QUIVRequestRootV1* request_ = nullptr;
};

// An event of a class registration: `response` is a QUIVClassEventResponseV1.
class QUIVClassEventCallbackV1 {
 public:
  virtual ~QUIVClassEventCallbackV1();
  virtual void handleCallback(QUIVResponseBaseV1* response) = 0;
  virtual void setRequest(QUIVRequestRootV1* request) { request_ = request; }
  virtual QUIVRequestRootV1* getRequest() { return request_; }

 private:
  QUIVRequestRootV1* request_ = nullptr;
};
