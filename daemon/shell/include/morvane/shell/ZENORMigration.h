// The code-level migration state, in its least form: the installed code
// version only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class ZENORMigration {
 public:
  static constexpr std::uint32_t kBuiltInVersion = 0x03020203;
  static constexpr char kBuiltInVersionText[] = "3.2.2.3";

  ZENORMigration() : ZENORMigration(kBuiltInVersion, kBuiltInVersionText) {}
  ZENORMigration(std::uint32_t installedVersion, const char* text)
      : its_OurIVN(installedVersion), its_OurIVN_STR(text != nullptr ? text : "") {}

  // The text of a packed version v.r.m.f (v<<24 | r<<16 | m<<8 | f):
  // "v.r.m.f", except the first active version 0x01010100, "1.1". The one
  // spelling of versions in the system log, the status and the registry.
  static std::string versionText(std::uint32_t v) {
    if (v == 0x01010100u) return "1.1";
    char buf[24];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xffu, (v >> 8) & 0xffu, v & 0xffu);
    return buf;
  }

  std::uint32_t getZENORInstallVersionNum() const { return its_OurIVN; }
  const char* getZENOR_IVN_STR() const { return its_OurIVN_STR.c_str(); }
  int getZENOR_IVN_STRlen() const { return static_cast<int>(its_OurIVN_STR.size()); }

 private:
  std::uint32_t its_OurIVN;
  std::string its_OurIVN_STR;
};

extern ZENORMigration* gpZENORMigration;
