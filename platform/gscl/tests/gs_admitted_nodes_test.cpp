// The admitted-nodes file moxad hands the group-services clients: its text
// and the checks that keep a file moxad did not write from being used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "moxa_gscl/GSAdmittedNodes.h"

namespace {

using moxa_gscl::AdmittedNodesStatus;

// Each row goes through the parser on its own. An accepted row must yield exactly its ids, and a
// refused one must leave the caller's vector alone and give a reason.
TEST(AdmittedNodes, OnlyTheExactFormIsRead) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::uint32_t> ids;
  };
  // Rows built on this have a valid first line, so a refusal can only come from what follows it;
  // the rows about the first line spell out their whole text.
  const std::string head = "admitted-nodes 1\n";
  const Case cases[] = {
      {"one node", head + "nodes 1\n", true, {1}},
      {"several", head + "nodes 1 2 5 4294967295\n", true, {1, 2, 5, 4294967295u}},
      {"none", head + "nodes\n", true, {}},
      {"another form", "admitted-nodes 2\nnodes 1\n", false, {}},
      {"no first line", "nodes 1\n", false, {}},
      {"no end of line", head + "nodes 1", false, {}},
      {"more after", head + "nodes 1\nnodes 2\n", false, {}},
      {"a descending pair", head + "nodes 2 1\n", false, {}},
      {"a repeat", head + "nodes 1 1\n", false, {}},
      {"zero", head + "nodes 0 1\n", false, {}},
      {"a leading zero", head + "nodes 01\n", false, {}},
      {"past 32 bits", head + "nodes 4294967296\n", false, {}},
      {"two spaces", head + "nodes 1  2\n", false, {}},
      {"a sign", head + "nodes +1\n", false, {}},
      {"a tab", head + "nodes\t1\n", false, {}},
      {"carriage return", head + "nodes 1\r\n", false, {}},
      {"a NUL", head + std::string("nodes 1\0\n", 9), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 99, so it shows both outcomes: "none" must replace it with an empty set, and
    // a refused text must leave it in place.
    std::vector<std::uint32_t> ids{99};
    std::string why;
    EXPECT_EQ(c.ok, moxa_gscl::parseAdmittedNodes(c.text, &ids, &why));
    if (c.ok) {
      EXPECT_EQ(c.ids, ids);
    } else {
      EXPECT_EQ(std::vector<std::uint32_t>{99}, ids) << "a refused text changed the set";
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(AdmittedNodes, WhatIsWrittenIsReadBackSortedWithoutRepeats) {
  // The 0 has to be dropped as well as the second 5, since the parser refuses a zero: {5, 1, 5, 0,
  // 3} comes back as {1, 3, 5}.
  const std::string text = moxa_gscl::formatAdmittedNodes({5, 1, 5, 0, 3});
  std::vector<std::uint32_t> ids;
  std::string why;
  ASSERT_TRUE(moxa_gscl::parseAdmittedNodes(text, &ids, &why)) << why << ": " << text;
  EXPECT_EQ((std::vector<std::uint32_t>{1, 3, 5}), ids);
}

class AdmittedNodesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char d[] = "/tmp/gs_admitted_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(d));
    dir_ = d;
    file_ = dir_ + "/admitted-nodes";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, file_;
};

TEST_F(AdmittedNodesFileTest, ReadAsWrittenAndAbsentIsNotAnError) {
  // This has to come before the write, while the fixture has only named the file.
  EXPECT_EQ(AdmittedNodesStatus::Absent, moxa_gscl::readAdmittedNodesFile(file_).status);
  std::string why;
  ASSERT_TRUE(moxa_gscl::writeAdmittedNodesFile(file_, {2, 1}, &why)) << why;
  const auto f = moxa_gscl::readAdmittedNodesFile(file_);
  ASSERT_EQ(AdmittedNodesStatus::Read, f.status) << f.why;
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), f.nodes);
  struct stat st {};
  ASSERT_EQ(0, ::stat(file_.c_str(), &st));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an extra one of
  // those fails too.
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_FALSE(std::filesystem::exists(file_ + ".new"));
}

// A file that anybody else could have written, or a link to one, is not
// moxad's word.
TEST_F(AdmittedNodesFileTest, AFileOthersCouldWriteIsNotUsed) {
  // Its content is acceptable, so a copy or link of it can be refused only for its mode or its
  // kind.
  const std::string good = dir_ + "/good";
  std::string why;
  ASSERT_TRUE(moxa_gscl::writeAdmittedNodesFile(good, {1, 9}, &why)) << why;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"writable by others",
       [&] {
         // The mode is set after the copy, so the umask has no part in it: 0646 is 0644 plus write
         // for others.
         std::filesystem::copy_file(good, file_);
         ::chmod(file_.c_str(), 0646);
       }},
      {"writable by the group",
       [&] {
         std::filesystem::copy_file(good, file_);
         ::chmod(file_.c_str(), 0664);
       }},
      {"a link", [&] { std::filesystem::create_symlink(good, file_); }},
      {"a folder", [&] { std::filesystem::create_directory(file_); }},
      {"damaged",
       [&] {
         // The temporary stream closes at the end of this statement, so the text is on file before
         // the read. With mode 0644, only the "x" is left to refuse.
         std::ofstream(file_) << "admitted-nodes 1\nnodes 1 x\n";
         ::chmod(file_.c_str(), 0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // copy_file and create_symlink fail on an existing target, so the previous row's entry must
    // go. For the link row this removes the link itself, not the good file.
    std::filesystem::remove_all(file_);
    c.make();
    const auto f = moxa_gscl::readAdmittedNodesFile(file_);
    EXPECT_EQ(AdmittedNodesStatus::Unusable, f.status);
    EXPECT_FALSE(f.why.empty());
  }
}

}  // namespace
