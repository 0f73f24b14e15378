/*
 * Turns a registry error code into a fixed text and builds the exception that carries it: the
 * constructor hands code and detail to whatOf, which puts the table's text before the detail, and
 * also keeps both parts for the catcher.
 */
#include <string>

#include "moxa_rmf/RMTree.h"

namespace moxa_rmf {

namespace {
struct ErrText {
  int errc;
  const char* text;
};
// One table of every error the registry raises, pinned by a golden test.
constexpr ErrText kErrTexts[] = {
    {RM_REG_IO, "registry storage failed"},
    {RM_REG_BAD_ARGUMENT, "bad registry argument"},
    {RM_REG_NOT_FOUND, "registry entry not found"},
    {RM_REG_EXISTS, "registry entry already exists"},
    {RM_REG_BAD_SELECTION, "selection string refused"},
    {RM_REG_CORRUPT, "registry data failed its checks"},
    {RM_REG_STATE, "registry call out of order"},
    {RM_REG_SCHEMA, "stored table does not fit its attribute rows"},
};
constexpr const char* kUnknownErrText = "unknown registry error";
}  // namespace

const char* RMRegistryErrorText(int errc) {
  for (const ErrText& e : kErrTexts) {
    if (e.errc == errc) return e.text;
  }
  // A code missing from the table still gets a text, so the result is never null.
  return kUnknownErrText;
}

namespace {
// RM_REG_NOT_FOUND with the detail "no table x" gives "registry entry not found: no table x".
std::string whatOf(int errc, const std::string& detail) {
  std::string w(RMRegistryErrorText(errc));
  w.append(": ");
  w.append(detail);
  return w;
}
}  // namespace

RMRegistryError::RMRegistryError(int errc, const std::string& detail)
    : std::runtime_error(whatOf(errc, detail)), errc_(errc), detail_(detail) {}

}  // namespace moxa_rmf
