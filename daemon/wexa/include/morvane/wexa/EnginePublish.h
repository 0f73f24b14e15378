// The engine's event publishing on the master: the engine's publish_events
// callback hands every batch of event data to the publisher facade, whose
// thread runs the agent: the event filter, the built-in publisher "Tarn"
// (each object's automation details, written back through
// WexaQueue::processAutomationActions), then the configured plug-in
// publishers. The enabled publishers reach the facade through one list
// worker (the latest list wins); the facade is attached to the core's
// gpPubM meanwhile, so that list validations reach it.
//
// startEnginePublishing runs before the engine queue thread starts,
// stopEnginePublishing after it has ended: the queue thread is the only
// producer, so nothing is published before the publisher thread runs, and
// what was queued is published before the stop returns.
//
// Thread safety: start and stop are called by the thread that starts and
// stops the engine queue thread; publish_events and setEnginePublishers by
// the queue thread.
#pragma once

class WexaQueue;

// The engine's event callback: one batch of event data, valid during the
// call only (the publisher keeps a copy). Dropped while a simulation runs.
void publish_events(void* data);

// `enabledPublishers`: the blank-separated names enabled now (null: none).
void startEnginePublishing(WexaQueue* queue, const char* enabledPublishers, bool automationMode);
// A new list of enabled publishers (SET_PUBLISHER work).
void setEnginePublishers(const char* names, bool automationMode);
// Until the lists given so far have reached the facade (for tests).
void waitEnginePublishersApplied();
void stopEnginePublishing();
