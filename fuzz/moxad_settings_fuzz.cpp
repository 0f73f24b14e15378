// moxad's node settings file: any text is parsed; a text that parses names
// a known membership mode, and a refused text leaves the settings as they
// were, with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "moxad/MoxadSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  moxad::MoxadSettings settings;
  settings.membership = moxad::MembershipMode::PeerLink;
  std::string error;
  if (moxad::parseSettings(text, &settings, &error)) {
    const char* name = moxad::membershipModeName(settings.membership);
    if (name == nullptr || std::strlen(name) == 0) std::abort();
    // The value written back alone parses to the same mode.
    moxad::MoxadSettings again;
    std::string why;
    if (!moxad::parseSettings(std::string(moxad::kMembershipKey) + " " + name + "\n", &again, &why) ||
        again.membership != settings.membership)
      std::abort();
  } else if (error.empty() || settings.membership != moxad::MembershipMode::PeerLink) {
    std::abort();
  }
  return 0;
}
