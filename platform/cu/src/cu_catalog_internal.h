// Lookups of catalogue texts for packaged errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qn::cu {

// The candidate paths of catalogue `name`, in the order they are tried; empty
// (errno EINVAL) when the name is refused.
std::vector<std::string> catalogCandidates(const char* name, int flag);

// A copy of the text of message `num` of set `set` in catalogue `name` for
// the messages locale, or nullopt when there is no catalogue or no message.
// Catalogues opened here stay open for the life of the process.
std::optional<std::string> catalogText(const char* name, int set, int num);

}  // namespace qn::cu
