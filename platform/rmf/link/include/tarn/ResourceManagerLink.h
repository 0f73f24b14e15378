// The resource managers' side of the Tarn link is the framework's
// (moxa_rmf/ResourceManagerLink.h, library qn_rmf_link); this name stays for
// the code that includes it under the Tarn prefix.
#pragma once

#include "moxa_rmf/ResourceManagerLink.h"
