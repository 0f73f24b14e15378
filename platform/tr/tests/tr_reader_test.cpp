/*
 * Checks that the trace reader returns the older half, kept under the name with ".1" added, and
 * then the current file, in whole lines. Tests place files under the per-test root, or let the
 * trace writer make them, then open the system path and collect what forEachLine hands over. Lines
 * are asked for only after open has succeeded.
 */
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "moxa_base/CTraceReader.h"
#include "tr_test_util.h"

namespace {

using moxa_base::CTraceComponent;
using moxa_base::CTraceManager;
using moxa_base::CTraceReader;

constexpr const char* kTrace = "/var/qn/IW/log/tn/Quor.Morvane/trace";

class TraceReading : public trtest::TraceTest {
 protected:
  void put(const std::string& systemPath, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(real(systemPath)).parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a reader opens the file.
    std::ofstream(real(systemPath), std::ios::binary) << content;
  }
  // Everything the reader hands on, joined; `rc` its open result.
  std::string readAll(int* rc, const char* path = kTrace) {
    CTraceReader reader;
    *rc = reader.open(path);
    std::string out;
    if (*rc == TR_OK) {
      EXPECT_TRUE(reader.forEachLine([&](std::string_view line) {
        EXPECT_EQ(line.back(), '\n');
        out.append(line);
        return true;
      }));
    }
    return out;
  }
};

struct HalvesCase {
  const char* name;
  // Unset means the file is not created, while an empty string creates an empty one: two empty
  // files open with TR_OK, two missing ones give TR_E_FILE.
  std::optional<std::string> older, current;
  std::string lines;
  int rc = TR_OK;
};
void PrintTo(const HalvesCase& c, std::ostream* os) { *os << c.name; }

class TraceHalves : public TraceReading, public ::testing::WithParamInterface<HalvesCase> {};

TEST_P(TraceHalves, OlderHalfFirstThenTheFileInWholeLines) {
  const HalvesCase& c = GetParam();
  if (c.older) put(std::string(kTrace) + ".1", *c.older);
  if (c.current) put(kTrace, *c.current);
  int rc = -1;
  EXPECT_EQ(readAll(&rc), c.lines);
  EXPECT_EQ(rc, c.rc);
}

// An unfinished last line is dropped in either half: "o2 half" is not joined to the "r1" that
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceHalves,
    ::testing::Values(HalvesCase{"unwrapped", std::nullopt, "# note\nr1\nr2\n", "# note\nr1\nr2\n"},
                      HalvesCase{"wrapped", "# note\no1\no2\n", "# note\nr1\n",
                                 "# note\no1\no2\n# note\nr1\n"},
                      HalvesCase{"tornOlderTail", "o1\no2 half", "r1\n", "o1\nr1\n"},
                      HalvesCase{"tornCurrentTail", "o1\n", "r1\nr2 half", "o1\nr1\n"},
                      HalvesCase{"emptyHalves", "", "", ""},
                      HalvesCase{"onlyTheOlderHalf", "o1\n", std::nullopt, "o1\n"},
                      HalvesCase{"neither", std::nullopt, std::nullopt, "", TR_E_FILE}),
    [](const ::testing::TestParamInfo<HalvesCase>& info) { return std::string(info.param.name); });

TEST_F(TraceReading, AWrapBetweenTheTwoOpensReadsTheFileOnce) {
  put(kTrace, "r1\nr2\n");
  // Both names on one file: what a wrap between the opens leaves.
  ASSERT_EQ(::link(real(kTrace).c_str(), (real(kTrace) + ".1").c_str()), 0);
  CTraceReader reader;
  ASSERT_EQ(reader.open(kTrace), TR_OK);
  // Taking the second name for an older half would return r1 and r2 twice.
  EXPECT_FALSE(reader.hasOlderHalf());
  std::string out;
  EXPECT_TRUE(reader.forEachLine([&](std::string_view line) { return out.append(line), true; }));
  EXPECT_EQ(out, "r1\nr2\n");
}

TEST_F(TraceReading, WhatTheWriterWroteAcrossWrapsComesBackInOrder) {
  ASSERT_EQ(tr_set_size(TR_MIN_FILE_SIZE), TR_OK);
  ASSERT_EQ(tr_set_filename(kTrace), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", trtest::kMvdRows, 5);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 2000; ++i) c->recordString(trtest::kInfo, 1, 1, "seq %06d", i);
  int rc = -1;
  const std::string text = readAll(&rc);
  ASSERT_EQ(rc, TR_OK);
  // Notes are compared too, since slurp takes whole files. Below, only the newest sequence number
  // is looked for; how far back the two files reach is left open.
  EXPECT_EQ(text, slurp(real(kTrace) + ".1") + slurp(real(kTrace)));
  EXPECT_NE(text.find("text seq 001999\n"), std::string::npos);
}

TEST_F(TraceReading, AnOverlongLineIsCutAtACharacterAndMarked) {
  // "é" is two bytes; the cut must not fall between them.
  std::string longLine = "x";
  while (longLine.size() < CTraceReader::kMaxLine + 10) longLine += "\xC3\xA9";
  // The leading x puts each two-byte character at an odd offset, so a cut at an even kMaxLine
  // would split one; the expected text therefore keeps kMaxLine - 1 bytes.
  put(kTrace, "r1\n" + longLine + "\nr2\n");
  int rc = -1;
  const std::string text = readAll(&rc);
  ASSERT_EQ(rc, TR_OK);
  EXPECT_EQ(text, "r1\n" + longLine.substr(0, CTraceReader::kMaxLine - 1) + " [cut]\nr2\n");
}

TEST_F(TraceReading, RefusesLinksBadPathsAndStopsWhenAsked) {
  put("/var/qn/other", "secret\n");
  std::filesystem::create_directories(std::filesystem::path(real(kTrace)).parent_path());
  // The target exists, so the refusal below is due to the link itself.
  ASSERT_EQ(::symlink(real("/var/qn/other").c_str(), real(kTrace).c_str()), 0);
  CTraceReader linked;
  EXPECT_EQ(linked.open(kTrace), TR_E_FILE);
  EXPECT_EQ(linked.error(), ELOOP);
  CTraceReader relative;
  EXPECT_EQ(relative.open("var/qn/trace"), TR_E_ARGUMENT);

  // The file written at the start now gets an older half. Returning false after "o1" ends the
  // reading, so neither "o2" nor the current file is handed over.
  put("/var/qn/other.1", "o1\no2\n");
  CTraceReader reader;
  ASSERT_EQ(reader.open("/var/qn/other"), TR_OK);
  std::string out;
  EXPECT_FALSE(reader.forEachLine([&](std::string_view line) {
    out.append(line);
    return false;
  }));
  EXPECT_EQ(out, "o1\n");
}

}  // namespace
