// The code-level migration state, in its least form: the installed code
// version only.
#pragma once

#include <cstdint>
#include <string>

class ZENORMigration {
 public:
  static constexpr std::uint32_t kBuiltInVersion = 0x03020203;
  static constexpr char kBuiltInVersionText[] = "3.2.2.3";

  ZENORMigration() : ZENORMigration(kBuiltInVersion, kBuiltInVersionText) {}
  ZENORMigration(std::uint32_t installedVersion, const char* text)
      : its_OurIVN(installedVersion), its_OurIVN_STR(text != nullptr ? text : "") {}

  std::uint32_t getZENORInstallVersionNum() const { return its_OurIVN; }
  const char* getZENOR_IVN_STR() const { return its_OurIVN_STR.c_str(); }
  int getZENOR_IVN_STRlen() const { return static_cast<int>(its_OurIVN_STR.size()); }

 private:
  std::uint32_t its_OurIVN;
  std::string its_OurIVN_STR;
};

extern ZENORMigration* gpZENORMigration;
