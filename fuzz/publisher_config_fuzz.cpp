// The publisher configuration file and a plug-in's own configuration file
// are read from disk, as the administrator wrote them: the input becomes
// both files below a private path root; the configuration is read (with
// and without the name check), the sections found are checked against the
// table bound, every key of the plug-in file is looked up, and the input is
// also read as a requested publisher list and validated against the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cu_error.h"
#include "publisher/PubConfig.h"
#include "publisher/PubError.h"
#include "publisher/PubModule.h"
#include "publisher/pub_msg.h"

namespace {

std::string makeRoot() {
  char tmpl[] = "/tmp/qn-pubcfg-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  setenv("QN_ROOT", tmpl, 1);
  std::filesystem::create_directories(std::string(tmpl) + "/etc/Sarvo/vek");
  return tmpl;
}

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = (publisher_setStdoutTrace(false), makeRoot());
  writeAll(root + "/etc/Sarvo/vek/zalPublisher.conf", data, size);
  writeAll(root + "/plugin.conf", data, size);
  for (int check : {0, 1}) {
    PubConfig config;
    PubPublisherList names;
    try {
      config.readFile(0, check, check != 0 ? &names : nullptr);
    } catch (const PubError& e) {
      if (e.getError() != nullptr) cu_rel_error(e.getError());
    }
    if (config.getNumberPublisher() > PubConfig::kMaxModules) std::abort();
    for (int i = 0; i < config.getNumberPublisher(); ++i)
      if (config.getPublisher(i)->getParamNumber() > PubModule::kMaxParams) std::abort();
  }
  for (const char* key : {"Host", "PASSWORD", "x"}) std::free(PubModule::readFileParam("/plugin.conf", key));
  const std::string requested(reinterpret_cast<const char*>(data), size);
  if (requested.find('\0') == std::string::npos) {
    PubConfig config;
    char* result = nullptr;
    if (cu_error_t* e = config.validatePublisherList(requested.c_str(), nullptr, &result, true))
      cu_rel_error(e);
    if (result == nullptr) std::abort();
    std::free(result);
  }
  return 0;
}
