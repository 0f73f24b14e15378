// The event-server publisher's calls into the event-delivery client.
#include "pubvek/pub_oqa.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ed_timers.h"
#include "publisher/pub_msg.h"
#include "qn/root_path.h"
#include "vek_api.h"
#include "vek_buffer_settings.h"
#include "vek_config.h"

// Wraps the event-delivery client's calls behind a handle pointer that the caller keeps. Opening
// reads the configuration, removes the buffer file if asked, then creates a send handle;
// publishing puts one text and pauses; closing clears the caller's pointer. The buffer path
// depends on the configuration read last, so opening resolves it only after vek_agent_init
// succeeded.
std::string pub_oqa_bufferPath() {
  const char* configured = vek_agent_getenv("BufEvtPath");
  return qn::rootPath(configured != nullptr && *configured != '\0' ? configured : VEK_DEFAULT_BUFFER_PATH);
}

int pub_oqa_open(VekHandle** handle, const char* configPath, PubOqaBuffer buffer) {
  publisher_trace("pub_oqa_open(start)");
  if (handle == nullptr) return -1;
  const std::string config = qn::rootPath(configPath != nullptr ? configPath : "");
  if (config.empty() || vek_agent_init(config.c_str()) != 0) {
    publisher_trace("Error: vek_agent_init failed");
    return -1;
  }
  // Must precede vek_create_handle_c, because a new handle sends what the file holds. A missing
  // file (ENOENT) passes silently, and any other unlink failure is traced without failing the
  // open.
  if (buffer == PubOqaBuffer::kDropBuffer) {
    const std::string path = pub_oqa_bufferPath();
    if (!path.empty() && ::unlink(path.c_str()) == 0)
      publisher_tracef("pub_oqa_open() buffer file of an earlier run removed: %s", path.c_str());
    else if (!path.empty() && errno != ENOENT)
      publisher_tracef("pub_oqa_open() buffer file %s not removed: %s", path.c_str(), std::strerror(errno));
  }
  VekHandle* h = vek_create_handle_c(nullptr, nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
  if (h == nullptr) {
    publisher_trace("Error: vek_create_handle failed");
    return -1;
  }
  *handle = h;
  publisher_trace("pub_oqa_open(end)");
  return 0;
}

int pub_oqa_publish(VekHandle** handle, const char* text, std::chrono::milliseconds pause) {
  // Stays -1 without a handle or text, so these cases share the error exit of a refused put.
  int rc = -1;
  if (handle != nullptr && *handle != nullptr && text != nullptr) {
    if (publisher_tracing()) publisher_tracef("pub_oqa_publish() event: %s", text);
    rc = vek_put_event(*handle, text);
    // Runs after a refused put too. The check also keeps a negative pause from turning into a huge
    // unsigned one.
    if (pause.count() > 0) ed_sleep(0, static_cast<uint32_t>(pause.count()));
  }
  if (rc < 0) {
    publisher_trace("Error: vek_put_event failed");
    return -1;
  }
  return 0;
}

void pub_oqa_close(VekHandle** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  vek_destroy_handle(*handle);
  *handle = nullptr;
  publisher_trace("pub_oqa_close() vek_handle destroy done.");
}
