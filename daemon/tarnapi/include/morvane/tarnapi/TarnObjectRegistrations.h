// The Tarn client layer's side of the object model's registrations
// (ObjectRegistrations): unregistrations go out through the session's port
// and their answers free the callbacks. Installed by
// installTarnObjectRegistrations (idempotent), which the layer's port and
// callback files call when the program starts.
#pragma once

#include "morvane/objects/ObjectRegistrations.h"

class TarnObjectRegistrations final : public ObjectRegistrations {
 public:
  bool unreg(ResBase& obj, bool deleteWhenDone) override;
  void detachSelectionCallbacks(ResBase& obj) override;
  void releaseRegistrationsDetached(ResBase& obj) override;
  bool regConstituents(Resource& res, const char* selection, const char* className) override;
};

void installTarnObjectRegistrations();
