// How the configuration, module and plug-in code report a failure: one
// system-log entry with its detail text, then a PubError carrying the
// packaged error of a catalogue message.
#pragma once

#include <string>

#include "cu_error.h"

// The publisher configuration file as the messages name it, and where it is
// read (below the node's path root).
inline constexpr char kPubConfigFile[] = "/etc/Sarvo/vek/zalPublisher.conf";
std::string pubConfigFilePath();

void pubLog(int tmpl, const std::string& detail);
[[noreturn]] void pubThrow(int tmpl, const std::string& detail, int code, const std::string& details,
                           cu_error_t* error);
// The default text of message `msgId` filled in (a compiled text, so a
// printf format of ours).
std::string pubMsgText(int msgId, ...);
class PubError;
// Records a failure that is handled here, and releases its packaged error.
void pubReport(const PubError& error);
// A text that may be missing, as a string (missing: empty).
inline std::string pubText(const char* s) { return s != nullptr ? s : ""; }
// Whether the file (below the path root) opens for reading.
bool pubOpensForReading(const char* path);
