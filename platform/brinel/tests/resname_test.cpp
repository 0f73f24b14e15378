/*
 * Pins down the two conversions between the engine's slash-separated resource names and the
 * colon-separated display form. One parameterized suite covers each direction and compares both
 * the return code and the text left in the buffer. Going to the display form, 0 means translated,
 * 1 means copied unchanged and -1 means a refused argument or a cut result. In the other
 * direction, names that are not display forms still give 0. The last suite also chains both
 * functions, feeding the display result back in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "ixo_resname.h"

namespace {

struct NameCase {
  const char* in;
  int rc;
  const char* out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. A failing case is then shown by its input.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class EngineResname : public ::testing::TestWithParam<NameCase> {};

TEST_P(EngineResname, GivesTheDisplayForm) {
  char out[256];
  EXPECT_EQ(ixo_translate_engine_resname(GetParam().in, out, sizeof out), GetParam().rc);
  EXPECT_STREQ(out, GetParam().out);
}

// In the first case the third part moves to the front, '?' in the first part becomes '/', "Fixed"
// is dropped and "node01" follows a second colon. Only the first slash after the class turns into
// a colon, hence "a:n/extra". Three parts alone are not enough for a 0, as
// "Unknown/Unknown/Unknown" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineResname,
    ::testing::Values(NameCase{"app?data/Fixed/Quor.Application/node01", 0,
                               "Quor.Application:app/data:node01"},
                      NameCase{"apache/Fixed/Quor.Application/alpha", 0, "Quor.Application:apache:alpha"},
                      NameCase{"rg1/ResGroup/Quor.ResourceGroup", 0, "Quor.ResourceGroup:rg1"},
                      NameCase{"ip?1/Float/Quor.ServiceIP", 0, "Quor.ServiceIP:ip/1"},
                      NameCase{"alpha/Node/Quor.PeerNode", 0, "Quor.PeerNode:alpha"},
                      NameCase{"fs/CleanupFix/Quor.AgFileSystem/beta", 0, "Quor.AgFileSystem:fs:beta"},
                      NameCase{"db/Concurrent/Quor.Application", 0, "Quor.Application:db"},
                      NameCase{"eq/Equivalency/Quor.Equivalency", 0, "Quor.Equivalency:eq"},
                      NameCase{"a/Fixed/Quor.Application/n/extra", 0, "Quor.Application:a:n/extra"},
                      NameCase{"ZENOR_Storage/Group", 1, "ZENOR_Storage/Group"},
                      NameCase{"/x/Fixed/Quor.Application", 1, "/x/Fixed/Quor.Application"},
                      NameCase{"Unknown/Unknown/Unknown", 1, "Unknown/Unknown/Unknown"},
                      NameCase{"web/ResGroup/", 1, "web/ResGroup/"}, NameCase{"Cluster", 1, "Cluster"},
                      NameCase{"", 1, ""},
                      NameCase{"Quor.Application:app/data:node01", 1, "Quor.Application:app/data:node01"}));

// Eight bytes hold seven characters and the terminator, so a cut result is still a valid string. A
// name that would be copied with 1 also gives -1 when it does not fit.
TEST(EngineResname, CutsAtTheBufferAndSaysSo) {
  char out[8];
  EXPECT_EQ(ixo_translate_engine_resname("apache/Fixed/Quor.Application/alpha", out, sizeof out), -1);
  EXPECT_STREQ(out, "Quor.Ap");
  EXPECT_EQ(ixo_translate_engine_resname("ZENOR_Storage/Group", out, sizeof out), -1);
  EXPECT_EQ(std::strlen(out), 7u);
  EXPECT_EQ(ixo_translate_engine_resname(nullptr, out, sizeof out), -1);
  EXPECT_EQ(ixo_translate_engine_resname("a/Fixed/C", nullptr, 4), -1);
  EXPECT_EQ(ixo_translate_engine_resname("a/Fixed/C", out, 0), -1);
}

class ZenorResname : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZenorResname, GivesTheEngineForm) {
  char out[256];
  EXPECT_EQ(ixo_translate_zenor_resname(GetParam().in, out, sizeof out), GetParam().rc);
  EXPECT_STREQ(out, GetParam().out);
}

// The display form lacks the middle part, so it has to follow from the class: "ResGroup" for
// Quor.ResourceGroup, "Float" for Quor.ServiceIP. A slash inside the resource name becomes '?',
// but a trailing "/vars" or "/hist" stays a separate part at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZenorResname,
    ::testing::Values(
        NameCase{"Cluster", 0, "Cluster"}, NameCase{"Cluster/vars", 0, "Cluster/vars"},
        NameCase{"ALL", 0, "all"}, NameCase{"All", 0, "all"}, NameCase{"ALL/all", 0, "all/all"},
        NameCase{"Quor.Application:apache:alpha", 0, "apache/Fixed/Quor.Application/alpha"},
        NameCase{"Quor.Application:app/data:node01", 0, "app?data/Fixed/Quor.Application/node01"},
        NameCase{"Quor.Application:app/data:node01/hist", 0, "app?data/Fixed/Quor.Application/node01/hist"},
        NameCase{"Quor.ResourceGroup:rg1/vars", 0, "rg1/ResGroup/Quor.ResourceGroup/vars"},
        NameCase{"Quor.Equivalency:eq", 0, "eq/Equivalency/Quor.Equivalency"},
        NameCase{"Quor.PeerNode:alpha", 0, "alpha/Node/Quor.PeerNode"},
        NameCase{"Quor.ServiceIP:ip/1", 0, "ip?1/Float/Quor.ServiceIP"},
        NameCase{"apache/Fixed/Quor.Application/alpha/hist", 0, "apache/Fixed/Quor.Application/alpha/hist"},
        NameCase{"ZENOR_Agent/AGT", 0, "ZENOR_Agent/AGT"}));

TEST(ZenorResname, DisplayFormsRoundTrip) {
  // A "Concurrent" name would not fit in this list: the display form does not carry that word, and
  // the Quor.Application cases above come back as "Fixed".
  const char* engineNames[] = {"app?data/Fixed/Quor.Application/node01", "rg1/ResGroup/Quor.ResourceGroup",
                               "alpha/Node/Quor.PeerNode", "ip?1/Float/Quor.ServiceIP",
                               "eq/Equivalency/Quor.Equivalency"};
  for (const char* name : engineNames) {
    char display[256], back[256];
    // ASSERT rather than EXPECT, because the next call reads the buffer this one fills.
    ASSERT_EQ(ixo_translate_engine_resname(name, display, sizeof display), 0) << name;
    ASSERT_EQ(ixo_translate_zenor_resname(display, back, sizeof back), 0) << display;
    EXPECT_STREQ(back, name);
  }
}

TEST(ZenorResname, RefusesBadArguments) {
  char out[4];
  EXPECT_EQ(ixo_translate_zenor_resname(nullptr, out, sizeof out), -1);
  EXPECT_EQ(ixo_translate_zenor_resname("Cluster", out, sizeof out), -1);
  EXPECT_STREQ(out, "Clu");
}

}  // namespace
