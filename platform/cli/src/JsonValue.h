// Values of the framework as --json shows them.
#pragma once

#include "Json.h"
#include "tarn/tn.h"

namespace moxa_cli {

// Numbers as numbers (a float that is not finite as null), text as a
// string, structured values and arrays as arrays, handles and binaries as
// the strings formatValue gives them.
Json jsonValueOf(qn_data_type_t type, const qn_value_t& value);

}  // namespace moxa_cli
