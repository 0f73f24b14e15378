// moxad's hand-over of the nodes it authenticated to the group-services
// clients on its node: this node alone until other nodes can be asked,
// each change published, this node alone again when moxad ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/GSAdmittedNodes.h"
#include "moxad/AuthenticatedNodes.h"

namespace {

using namespace std::chrono_literals;

class AuthenticatedNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char d[] = "/tmp/moxad_admitted_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(d));
    dir_ = d;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  moxad::AuthenticatedNodesOptions options() {
    moxad::AuthenticatedNodesOptions o;
    o.path = dir_ + "/run/moxad/admitted-nodes";  // the folder is made
    o.localNode = 2;
    o.otherNodes = {1, 2, 3, 4};
    o.answers = [this](std::uint32_t n) { return (answering_.load() >> n & 1u) != 0; };
    o.poll = 10ms;
    return o;
  }
  std::vector<std::uint32_t> file(const moxad::AuthenticatedNodesOptions& o) {
    const auto f = moxa_gscl::readAdmittedNodesFile(o.path);
    EXPECT_EQ(moxa_gscl::AdmittedNodesStatus::Read, f.status) << f.why;
    return f.nodes;
  }
  // Until the file holds `want` (bounded in real time).
  bool until(const moxad::AuthenticatedNodesOptions& o, const std::vector<std::uint32_t>& want) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      const auto f = moxa_gscl::readAdmittedNodesFile(o.path);
      if (f.status == moxa_gscl::AdmittedNodesStatus::Read && f.nodes == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string dir_;
  std::atomic<unsigned> answering_{0};
};

TEST_F(AuthenticatedNodesTest, ThisNodeAloneUntilOthersAnswerThenEachChange) {
  const auto o = options();
  // A set of an earlier moxad is not what a client finds after start.
  std::filesystem::create_directories(std::filesystem::path(o.path).parent_path());
  std::string why;
  ASSERT_TRUE(moxa_gscl::writeAdmittedNodesFile(o.path, {1, 2, 3, 4}, &why)) << why;
  moxad::AuthenticatedNodes a(o);
  ASSERT_TRUE(a.start(&why)) << why;
  EXPECT_EQ(std::vector<std::uint32_t>{2}, file(o)) << "at once after start";
  answering_ = 1u << 1 | 1u << 4;
  EXPECT_TRUE(until(o, {1, 2, 4}));
  // Node 4's link is refused (or gone): it is no longer admitted.
  answering_ = 1u << 1;
  EXPECT_TRUE(until(o, {1, 2}));
  a.stop();
  EXPECT_EQ(std::vector<std::uint32_t>{2}, file(o)) << "after moxad ended";
}

TEST_F(AuthenticatedNodesTest, AFailedWriteIsSaidOnceAndTriedAgain) {
  auto o = options();
  std::vector<std::string> lines;
  o.log = [&](int, const std::string& line) {
    if (line.find("cannot hand") != std::string::npos) lines.push_back(line);
  };
  // The file's folder is a file: nothing can be written there.
  const std::filesystem::path folder = std::filesystem::path(o.path).parent_path();
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder.string()) << "x"; }
  moxad::AuthenticatedNodes a(o);
  for (unsigned look = 0; look < 10; ++look) {
    answering_ = (look & 1u) << 3;  // a new set at every look
    std::string why;
    EXPECT_FALSE(a.publishIfChanged(&why));
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(1u, lines.size());
  std::filesystem::remove(folder);
  std::string why;
  ASSERT_TRUE(a.publishIfChanged(&why)) << why;
  EXPECT_EQ((std::vector<std::uint32_t>{2, 3}), file(o));
}

}  // namespace
