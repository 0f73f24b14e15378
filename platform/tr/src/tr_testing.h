// Test hooks of the trace library (not for programs).
#pragma once

namespace moxa_base::tr_detail {

// Deletes every component and forgets every file, map and level setting, as
// in a fresh process. Only while no other thread traces.
void resetForTests();

}  // namespace moxa_base::tr_detail
