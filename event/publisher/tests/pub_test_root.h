// A node's path root for the publisher tests: a temporary folder as
// QN_ROOT, the publisher configuration file written into it, the test
// plug-in copied into it (root's, mode 0755), and the system-log entries
// the framework writes, recorded by template number.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "publisher/pub_msg.h"
#include "morvane/shell/SysLog.h"

namespace pubtest {

inline std::mutex gLogLock;
inline std::vector<std::pair<int, std::string>> gLog;

inline void recordSysMsg(int err_idx, const char*, int, const char*, int, const void* detail, int len,
                         const char*) {
  std::lock_guard<std::mutex> g(gLogLock);
  std::string d;
  if (detail != nullptr)
    d.assign(static_cast<const char*>(detail),
             strnlen(static_cast<const char*>(detail), static_cast<std::size_t>(len)));
  gLog.emplace_back(err_idx, d);
}

inline int logged(int tmpl) {
  std::lock_guard<std::mutex> g(gLogLock);
  int n = 0;
  for (const auto& e : gLog) n += e.first == tmpl ? 1 : 0;
  return n;
}

inline std::string logText() {
  std::lock_guard<std::mutex> g(gLogLock);
  std::string out;
  for (const auto& e : gLog) out += std::to_string(e.first) + " " + e.second + "\n";
  return out;
}

class Root : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-pub-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    const char* old = std::getenv("QN_ROOT");
    oldRoot = old != nullptr ? old : "";
    hadRoot = old != nullptr;
    setenv("QN_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/etc/Sarvo/vek");
    std::filesystem::create_directories(root + "/lib");
    std::filesystem::create_directories(root + "/etc/plug");
    pluginLog = root + "/plugin.log";
    setenv("QN_PUB_TEST_PLUGIN_LOG", pluginLog.c_str(), 1);
    {
      std::lock_guard<std::mutex> g(gLogLock);
      gLog.clear();
    }
    publisher_setStdoutTrace(false);
    publisher_setSysMsgWriter(&recordSysMsg);
    doSysMsgLogging.store(true);
  }
  void TearDown() override {
    doSysMsgLogging.store(false);
    publisher_setSysMsgWriter(nullptr);
    publisher_setStdoutTrace(true);
    if (hadRoot)
      setenv("QN_ROOT", oldRoot.c_str(), 1);
    else
      unsetenv("QN_ROOT");
    unsetenv("QN_PUB_TEST_PLUGIN_LOG");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void writeFile(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const std::string p = root + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  void writeConfig(const std::string& text) { writeFile("/etc/Sarvo/vek/zalPublisher.conf", text); }
  // The test plug-in as /lib/<name>.so, and its own configuration file.
  std::string plugin(const std::string& name) {
    const std::string rel = "/lib/" + name + ".so";
    // A new file, never the old one rewritten: a library once loaded may
    // stay mapped after its close (the loader keeps one with unique
    // symbols), and writing over its pages breaks it at the process's exit.
    std::filesystem::remove(root + rel);
    std::filesystem::copy_file(QN_PUB_TEST_PLUGIN, root + rel);
    ::chmod((root + rel).c_str(), 0755);
    writeFile("/etc/plug/" + name + ".conf", "Key=value\n");
    return rel;
  }
  // A configuration section for the test plug-in named `name`.
  std::string section(const std::string& name) {
    return "Publisher=" + name + "\nLibraryPath=" + plugin(name) + "\nConfigPath=/etc/plug/" + name +
           ".conf\n";
  }
  std::vector<std::string> pluginLines() {
    std::ifstream in(pluginLog);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void setFailing(bool on) {
    if (on)
      std::ofstream(pluginLog + ".fail") << "x";
    else
      std::filesystem::remove(pluginLog + ".fail");
  }

  std::string root, oldRoot, pluginLog;
  bool hadRoot = false;
};

}  // namespace pubtest
