// Attribute names that more than one room spells: the framework's dynamic
// attributes, read by the Tarn server, the resource managers and the
// recovery daemon alike. Each is defined once here; a room that needs a name
// only it uses keeps it in its own headers.
#pragma once

namespace qn::attr {

inline constexpr char kOpState[] = "OpState";

}  // namespace qn::attr
