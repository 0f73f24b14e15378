// The interface of every publisher a queue consumer drives: init once
// before the first event, publish once per event (the publisher then owns
// the event), destroy once at the end. The base versions do nothing; a
// failure is a thrown PubError.
#pragma once

class PubPublisher {
 public:
  PubPublisher() = default;
  virtual ~PubPublisher() = default;
  PubPublisher(const PubPublisher&) = delete;
  PubPublisher& operator=(const PubPublisher&) = delete;

  virtual void init() {}
  virtual void destroy() {}
  virtual void publish(void* /*event*/) {}
};
