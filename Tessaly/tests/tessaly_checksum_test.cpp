// The start script's checksum file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tessaly/ScriptChecksum.h"
#include "tessaly/TessalyMessages.h"

namespace {

using namespace tessaly;

// Checks a start script against the byte sum stored in a .crc file beside it, first through
// checkStartScript as a whole, then through the functions that derive the file's name, read the
// stored number and add up the script. Each test writes its files into a fresh folder that is
// removed afterwards.
class TessalyChecksum : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tessaly_crc_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    makeTessalyTrace();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw when the removal fails.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::int32_t sumOf(const std::string& s) {
    std::int32_t sum = 0;
    // Bytes are added unsigned, so those above 127 do not lower the sum.
    for (unsigned char c : s) sum += c;
    return sum;
  }
  std::string dir_;
};

TEST_F(TessalyChecksum, AMatchingScriptAndThenAChangedOne) {
  const std::string body = "#!/bin/sh\necho start\n";
  const std::string script = write("app.sh", body);
  write("app.crc", std::to_string(sumOf(body)) + "\nignored\n");
  const std::string command = script + " --now";
  EXPECT_EQ(checkStartScript(command.c_str(), "app"), ScriptCheck::kMatch);
  // One letter changes from a to A, which lowers the sum by 32; merely swapping letters would
  // leave it equal.
  write("app.sh", "#!/bin/sh\necho stArt\n");
  EXPECT_EQ(checkStartScript(command.c_str(), "app"), ScriptCheck::kMismatch);
}

TEST_F(TessalyChecksum, NoChecksumFileNoCheck) {
  const std::string script = write("solo.sh", "x");
  EXPECT_EQ(checkStartScript(script.c_str(), "app"), ScriptCheck::kNoChecksumFile);
  EXPECT_EQ(checkStartScript("", "app"), ScriptCheck::kNoCommand);
  EXPECT_EQ(checkStartScript(nullptr, "app"), ScriptCheck::kNoCommand);
}

TEST_F(TessalyChecksum, TheChecksumFileName) {
  // Arguments are cut off first, then the extension is replaced; without one, .crc is appended.
  EXPECT_EQ(checksumFileOf("/opt/app/start.sh arg"), "/opt/app/start.crc");
  EXPECT_EQ(checksumFileOf("/opt/app/start"), "/opt/app/start.crc");
  // A point only in a folder name: cut there.
  EXPECT_EQ(checksumFileOf("/opt/app.d/start"), "/opt/app.crc");
  EXPECT_EQ(checksumFileOf(""), "");
}

TEST_F(TessalyChecksum, TheFileFunctions) {
  // Starts away from 0 so that the 0 expected below must have been written by the call.
  std::int32_t v = 7;
  EXPECT_EQ(getStoredChecksumFromFile(write("empty-line.crc", "\n").c_str(), &v), 0);
  EXPECT_EQ(v, 0);  // an empty first line holds 0
  EXPECT_EQ(getStoredChecksumFromFile(write("empty.crc", "").c_str(), &v), -1);
  // Leading blanks are skipped, and the number ends at the first character that is no digit.
  EXPECT_EQ(getStoredChecksumFromFile(write("signed.crc", "  -12abc\n").c_str(), &v), 0);
  EXPECT_EQ(v, -12);
  // Past the int range: the low 32 bits, as a sum that wrapped has them.
  EXPECT_EQ(getStoredChecksumFromFile(write("wrapped.crc", "3000000000\n").c_str(), &v), 0);
  // 3000000000 less 2^32 is -1294967296.
  EXPECT_EQ(v, static_cast<std::int32_t>(3000000000u));
  EXPECT_EQ(getStoredChecksumFromFile((dir_ + "/missing").c_str(), &v), ENOENT);
  std::int32_t sum = 0;
  // Bytes after a zero byte in the same line are not counted.
  EXPECT_EQ(calcChecksumFromFile(write("zero.sh", std::string("ab\0cd\nef", 8)).c_str(), &sum), 0);
  EXPECT_EQ(sum, 'a' + 'b' + 'e' + 'f');
  EXPECT_EQ(calcChecksumFromFile((dir_ + "/missing").c_str(), &sum), ENOENT);
}

}  // namespace
