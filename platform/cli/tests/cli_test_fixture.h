// What the moxa command tests share: a temporary root (QN_ROOT) made for
// each test and removed after it, a command run in the test process with
// its output and error text caught, and a bounded wait for a file that
// another process makes.
//
// Not thread safe: set-up and tear-down run on the test's thread, before
// and after any thread the test starts.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace moxa_cli::clitest {

struct CommandResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads `f` from its start and closes it.
inline std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Runs a command's entry point (runRsrc, runCtl, ...) as moxa would, with
// its output and error text caught in temporary files.
template <class Fn>
CommandResult runInProcess(Fn fn, const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CommandResult r;
  r.code = fn(args, out, err);
  r.out = readAll(out);
  r.err = readAll(err);
  return r;
}

// Runs a command's entry point in a child process, with its output and
// error text caught: first `prepare` (in the child: another user, a mount
// namespace ...), which when false ends the child with 97 before anything
// runs. The test process must have no other thread (fork).
template <class Prepare, class Fn>
CommandResult runInChild(Prepare prepare, Fn fn, const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CommandResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!prepare()) ::_exit(97);
    const int code = fn(args, out, err);
    std::fflush(out);
    std::fflush(err);
    ::_exit(code);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = readAll(out);
  r.err = readAll(err);
  return r;
}

// Waits in real time, at most `bound`, until `path` exists (made by a
// process the test started).
inline bool waitForPath(const std::string& path, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A readable, unique name for case `index` of a table of parameterised
// cases: its number and `text` with every character that a test name may
// not hold made '_'.
inline std::string caseName(std::size_t index, const std::string& text) {
  std::string name = "Case" + std::to_string(index);
  if (!text.empty()) name += '_';
  for (const char c : text) {
    name += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  }
  return name;
}

// A fresh root below /tmp for each test, named after `prefix`.
class TempRootTest : public ::testing::Test {
 protected:
  explicit TempRootTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("QN_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/var/qn/cfg");
  }
  void TearDown() override {
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Writes `text` to `relative` below the root, making its folders.
  void writeFile(const std::string& relative, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p);
    f << text;
    ASSERT_TRUE(f.good()) << p;
  }

  std::string root_;

 private:
  const std::string prefix_;
};

}  // namespace moxa_cli::clitest
