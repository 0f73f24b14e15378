// The engine's event publishing on the master: the engine's publish_events
// callback hands every batch of event data to the publisher thread, whose
// event filter and built-in publisher "Tarn" write each object's
// automation details back through WexaQueue::processAutomationActions
// (until the publisher facade with its plug-ins takes this place).
//
// startEnginePublishing runs before the engine queue thread starts,
// stopEnginePublishing after it has ended: the queue thread is the only
// producer, so nothing is published before the publisher thread runs, and
// what was queued is published before the stop returns.
//
// Thread safety: start and stop are called by the thread that starts and
// stops the engine queue thread; publish_events by the queue thread.
#pragma once

class WexaQueue;

// The engine's event callback: one batch of event data, valid during the
// call only (the publisher keeps a copy).
void publish_events(void* data);

void startEnginePublishing(WexaQueue* queue);
void stopEnginePublishing();
