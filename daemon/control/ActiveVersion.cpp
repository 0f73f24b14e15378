/*
 * Stores a changed active version together with the local time as one control class setting,
 * inside an update of the UpdController. replicateAVN opens the update, turns the number and the
 * time into text and has saveActiveVersion stage them. It then ends the update, or cancels it if
 * staging failed.
 */
#include "morvane/control/ActiveVersion.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/control/ControlCleanupList.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/update/UpdController.h"

namespace {

// The local time as the registry keeps it: UTF-8 whatever the locale.
std::string localTimeText() {
  char text[81] = {};
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  // strftime gives 0 when the text does not fit, and the time is then stored as empty.
  if (localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof text, "%c", &local) == 0) return {};
  std::string out = text;
  char* converted = nullptr;
  // If the conversion is not possible, the text stays in the locale's own encoding.
  if (pRmcp != nullptr && pRmcp->convSysToUtf8(text, &converted) == 0 && converted != nullptr) {
    out = converted;
    std::free(converted);
  }
  return out;
}

}  // namespace

std::string activeVersionText(std::uint32_t v) {
  if (v == kFirstVersion) return kFirstVersionText;
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xffu, (v >> 8) & 0xffu, v & 0xffu);
  return text;
}

bool saveActiveVersion(UpdController* ctl, const char* version, const char* time, ControlNotifier* notifier) {
  // Always both fields: a reader takes the version only from a value of
  // two, so a time that could not be had is stored as an empty text.
  qn_structured_data* sd = RMMakeSdImm(2, QN_CHAR_PTR, version, QN_CHAR_PTR, time != nullptr ? time : "");
  if (sd == nullptr) return false;
  rm_attribute_value v{};
  v.rm_attribute_id = kCtlActiveVersion;
  v.rm_data_type = QN_SD_PTR;
  v.rm_value.sd = sd;
  const bool staged = stageControlClassChange(ctl, v, notifier);
  std::free(sd);
  return staged;
}

int replicateAVN(UpdController* ctl, std::uint32_t active, std::uint32_t inRegistry,
                 ControlNotifier* notifier) {
  // Equal versions need no write, so no update object is made.
  if (ctl == nullptr || active == inRegistry) return UPD_INVALID_RC;
  UpdObj* u = ctl->newUpdObj(Tarn_UPD);
  int rc = ctl->bgnUpdate(u);
  // Staging happens only once the update is owned. With another result nothing is written, and the
  // caller gets that code.
  if (rc == UPD_OWNED_RC) {
    const std::string text = activeVersionText(active);
    const std::string time = localTimeText();
    if (saveActiveVersion(ctl, text.c_str(), time.c_str(), notifier)) {
      rc = ctl->endUpdate(u);
    } else {
      ctl->cancelUpd(u);
      rc = UPD_CANCEL_RC;
    }
  }
  tarnTrace(1, "active version %#x written: %s", active, updRcName(rc));
  ctl->deleteUpdObj(u);
  return rc;
}
