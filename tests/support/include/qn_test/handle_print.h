// A resource handle as GoogleTest prints it: its five words in hex, the
// way the trace shows a handle, instead of a dump of its bytes. Argument
// lookup finds it beside the handle's own (global) namespace.
#pragma once

#include <cstdio>
#include <ostream>

#include "cu_handle.h"

inline void PrintTo(const qn_resource_handle& h, std::ostream* os) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%x 0x%x 0x%x 0x%x 0x%x", h.header, h.id1, h.id2, h.id3, h.id4);
  *os << text;
}
