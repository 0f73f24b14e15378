/*
 * Turns a failure into a log entry followed by a thrown PubError: pubThrow logs through pubLog and
 * then throws, while pubReport closes a failure that was caught, tracing it and releasing its
 * package.
 */
#include "pub_fail.h"

#include <cstdarg>
#include <cstdio>

#include "publisher/PubError.h"
#include "publisher/pub_msg.h"
#include "qn/root_path.h"

std::string pubConfigFilePath() { return qn::rootPath(kPubConfigFile); }

void pubLog(int tmpl, const std::string& detail) {
  publisher_sysmsg(tmpl, __FILE__, __LINE__, "1.0", 1, detail.c_str(), static_cast<int>(detail.size() + 1),
                   nullptr);
}

void pubThrow(int tmpl, const std::string& detail, int code, const std::string& details, cu_error_t* error) {
  pubLog(tmpl, detail);
  throw PubError(code, details.c_str(), error);
}

std::string pubMsgText(int msgId, ...) {
  char text[1024];
  va_list args;
  va_start(args, msgId);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The result holds at most 1023 bytes; vsnprintf cuts a longer text.
  std::vsnprintf(text, sizeof text, publisher_msg(msgId), args);
#pragma GCC diagnostic pop
  va_end(args);
  return text;
}

// Call it once for a failure: the error object keeps its pointer after the release.
void pubReport(const PubError& error) {
  publisher_syslog(error);
  if (error.getError() != nullptr) cu_rel_error(error.getError());
}

bool pubOpensForReading(const char* path) {
  if (path == nullptr) return false;
  FILE* f = std::fopen(qn::rootPath(path).c_str(), "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}
