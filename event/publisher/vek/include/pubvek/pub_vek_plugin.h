// What the event-server plug-in's entry points need of the side they run
// on: inside the program VEKPublisher they make the publisher PubVEK; the
// plug-in library the daemon loads makes none (it starts the program
// instead, and carries no event-delivery client).
#pragma once

class PubPublisher;

// A new publisher for the plug-in configuration `configPath` (a
// configuration path) and the publisher name, or null on the side that
// makes none.
PubPublisher* pubVekNewPublisher(const char* configPath, const char* name);
