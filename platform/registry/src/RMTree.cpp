#include "moxa_rmf/RMTree.h"

#include <string>

namespace moxa_rmf {

namespace {
std::string classPathBase(const std::string& className) {
  std::string base = "/" + className;
  const std::string::size_type dot = base.find('.');
  if (dot != std::string::npos) base[dot] = '/';
  return base;
}
}  // namespace

std::string RMClassTablePath(const std::string& className) {
  return classPathBase(className) + "/Class";
}

std::string RMResourceTablePath(const std::string& className) {
  return classPathBase(className) + "/Resources";
}

}  // namespace moxa_rmf
