// The event-server publisher's calls into the event-delivery client: open a
// send handle on the plug-in configuration file, put one event text, close.
//
// The client's buffer file ("BufEvtPath") holds the events a handle could
// not send yet; a new handle on the same file sends them first. Dropping it
// is the opener's choice (kDropBuffer): a publisher drops what an earlier run
// left behind once, at its first open, and keeps it at every later open, so
// that a reopen after a failed put loses nothing.
//
// Thread safety: a handle is used by one thread at a time.
#pragma once

#include <chrono>
#include <string>

#include "vek_handle.h"

enum class PubOqaBuffer { kKeep, kDropBuffer };

// The pause after every put: the event server reads events one at a time.
inline constexpr std::chrono::milliseconds kPubOqaPutPause{2};

// 0 with *handle open, or -1 (traced). `configPath` is a configuration path
// (below the path root).
int pub_oqa_open(VekHandle** handle, const char* configPath, PubOqaBuffer buffer);
// 0, or -1 when there is no handle or the client refused the text. Each put
// is followed by `pause`.
int pub_oqa_publish(VekHandle** handle, const char* text, std::chrono::milliseconds pause = kPubOqaPutPause);
void pub_oqa_close(VekHandle** handle);
// The client's buffer file for the configuration read last (vek_agent_init),
// resolved below the path root; empty when it cannot be resolved.
std::string pub_oqa_bufferPath();
