// What the object model asks of the Tarn client layer for the event and
// selection registrations an object holds in its slots (ResBase::unreg and
// the release when an object is destroyed), and for the registration of an
// aggregate's constituents.
//
// The Tarn client layer implements it and installs itself as soon as it is
// in the program (before main: every file of that layer that makes a
// session or a callback installs it), so the object model neither includes
// nor links that layer. Without it, no callback of that layer can be in a
// slot and no session exists: the object model lets the slots go itself.
//
// Thread safety: objectRegistrations() and setObjectRegistrations() may be
// called from any thread.
#pragma once

class ResBase;
class Resource;

class ObjectRegistrations {
 public:
  virtual ~ObjectRegistrations() = default;
  // The contract of ResBase::unreg.
  virtual bool unreg(ResBase& obj, bool deleteWhenDone) = 0;
  // The contract of ResBase::detachSelectionCallbacks.
  virtual void detachSelectionCallbacks(ResBase& obj) = 0;
  // The contract of ResBase::releaseRegistrationsDetached.
  virtual void releaseRegistrationsDetached(ResBase& obj) = 0;
  // The contract of Resource::regConstituents.
  virtual bool regConstituents(Resource& res, const char* selection, const char* className) = 0;
};

// The installed layer (null while there is none).
ObjectRegistrations* objectRegistrations();
void setObjectRegistrations(ObjectRegistrations* registrations);
