// The synchronous removal of one event registration (the core object's,
// at start-up and when it reconfigures).
#pragma once

#include <cstdint>

typedef std::uint32_t tn_registration_id_t;

// Removes one event registration and waits for Tarn's answer, at most
// kUnregisterWaitSeconds. True when Tarn confirmed it; false on an error
// answer, no answer in time, no session, or a client-layer error (each
// traced). The answer comes on the session's dispatch thread: never call
// this there (a resource's teardown uses ResBase::unreg, which does not
// wait).
bool unregisterAndWait(tn_registration_id_t registrationId);
inline constexpr int kUnregisterWaitSeconds = 60;
