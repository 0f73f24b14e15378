/*
 * Records what the daemon is told and lets a test script the bridge's answers. The host's lists
 * here are filled and copied out under one mutex, so the queue's thread can write while a test
 * reads. The bridge overrides still run the real step and change at most the answer.
 */
#include "wexa_test_support.h"

#include "IString.h"
#include "morvane/wexa/EngineNames.h"

namespace wexa_test {

std::string caseName(const char* what) {
  std::string n = what;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

void RecordingHost::log(const char* line) {
  std::lock_guard<std::mutex> g(m_);
  lines_.emplace_back(line);
}

void RecordingHost::auditlog(const char* line) {
  std::lock_guard<std::mutex> g(m_);
  audits_.emplace_back(line);
}

void RecordingHost::badEngineAnswer(const char* detail) {
  std::lock_guard<std::mutex> g(m_);
  bad_.emplace_back(detail != nullptr ? detail : "");
}

// Returns after recording, so a test carries on past a fatal stop.
void RecordingHost::fatalStop(int code, const char* /*text*/) {
  std::lock_guard<std::mutex> g(m_);
  fatal_.push_back(code);
}

int RecordingHost::count(const std::string& prefix) {
  std::lock_guard<std::mutex> g(m_);
  int n = 0;
  // Searching backwards from position 0 can match only at the line's start.
  for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::vector<std::string> RecordingHost::audits() {
  std::lock_guard<std::mutex> g(m_);
  return audits_;
}

std::vector<std::string> RecordingHost::badAnswers() {
  std::lock_guard<std::mutex> g(m_);
  return bad_;
}

std::vector<int> RecordingHost::fatalCodes() {
  std::lock_guard<std::mutex> g(m_);
  return fatal_;
}

void RecordingHost::systemLog(int entry) {
  std::lock_guard<std::mutex> g(m_);
  syslog_.push_back(entry);
}

std::vector<int> RecordingHost::systemLogEntries() {
  std::lock_guard<std::mutex> g(m_);
  return syslog_;
}

int CountingBridge::endWorkitem(char** output) {
  ends.fetch_add(1);
  int answer = 0;
  if (!endAnswers.empty()) {
    answer = endAnswers.front();
    endAnswers.erase(endAnswers.begin());
  }
  // The real end runs even when a code is scripted; with {4}, the first call answers 4 and later
  // ones this result.
  int rc = WexaBridge::endWorkitem(output);
  return answer != 0 ? answer : rc;
}

bool CountingBridge::getActions(ActionList* actions) {
  WexaBridge::getActions(actions);
  // The base's own answer is dropped: redos of 2 gives true twice, then false.
  if (redos == 0) return false;
  --redos;
  return true;
}

void CountingBridge::makeResource(ResBase* obj, const NodeMask& mask, const std::string& name) {
  made.push_back(name);
  WexaBridge::makeResource(obj, mask, name);
}

}  // namespace wexa_test
