// The trace entries the rules engine calls back into the daemon with: each
// records in the daemon's trace component (pTrace) under the engine's
// category and level. installWexaBridge registers them with the engine
// (IXOregisterDaemonCallbacks).
//
// Thread safety: called on the thread that holds the engine lock; the trace
// component serialises its own records. Without a trace component they do
// nothing.
#pragma once

// The text at the daemon's own trace point for engine texts.
void zenor_daemon_wexae_trace(unsigned category, unsigned level, const char* text);
// One number at the engine's trace point.
void zenor_daemon_wexae_trace_temp(unsigned category, unsigned level, unsigned point, unsigned value);
// Both texts at the engine's trace point when the first is given, else the
// second alone.
void zenor_daemon_wexae_trace_temps(unsigned category, unsigned level, unsigned point, const char* first,
                                    const char* second);

// Registers the three with the engine; the engine's other callbacks stay
// unset until the publisher and the engine-made requests are built.
void registerEngineTrace();
