// The publisher configuration file and the publisher lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pub_test_root.h"
#include "publisher/PubConfig.h"
#include "publisher/PubError.h"

namespace {

using pubtest::Root;

// Tests of the parser, of the list rules and of module lifetime, run against files written below
// the base class's root.
class PubConfigTest : public Root {
 protected:
  // The code of the PubError the read throws, 0 without one; the section
  // names held afterwards into `names`.
  int read(const std::string& text, std::string* names, int check = 0) {
    writeConfig(text);
    // Declared outside the try block so that it survives a throw: the names collected below are
    // the sections accepted before the failure.
    PubConfig config;
    int code = 0;
    try {
      PubPublisherList list;
      // The list is handed over only when the name check is on; a plain read passes null.
      config.readFile(0, check, check != 0 ? &list : nullptr);
    } catch (const PubError& e) {
      code = e.getRetCodeReason();
      // Whoever catches a PubError has to release the error object it carries, which may be null.
      if (e.getError() != nullptr) cu_rel_error(e.getError());
    }
    names->clear();
    for (int i = 0; i < config.getNumberPublisher(); ++i) {
      if (i > 0) *names += ' ';
      *names += config.getPublisher(i)->getPublisherName();
    }
    return code;
  }
};

// Each text is parsed by a new PubConfig, so no section carries over from one row to the next.
TEST_F(PubConfigTest, ParseTable) {
  plugin("A");
  // Sections A and B both use this pair of paths, so a row that fails does so because of the line
  // it varies and not because of the paths.
  const std::string ok = "LibraryPath=/lib/A.so\nConfigPath=/etc/plug/A.conf\n";
  // Some limits are visible only by comparing rows. The stray line "ab" is skipped while "abc"
  // gives 126; a name of eight letters passes while nine, or a hyphen, give 133. A section that
  // fails is not kept, so `names` is mostly empty then, but the doubled name (129) leaves the
  // first A in place.
  struct Case {
    std::string text;
    int check;
    int code;
    std::string names;
  } cases[] = {
      {"", 0, 0, ""},
      {"# only a comment\n\n   \n", 0, 0, ""},
      {" publisher = Abc_1 \n" + ok, 0, 0, "Abc_1"},
      {"Publisher=A\n" + ok + "Publisher=B\n" + ok, 0, 0, "A B"},
      // '#' anywhere makes a comment: the section then lacks its ConfigPath.
      {"Publisher=A\nLibraryPath=/lib/A.so\nConfigPath=/etc/plug/#A.conf\n", 0, 128, ""},
      {"Publisher=A\nab\n" + ok, 0, 0, "A"},
      {"Publisher=A\nabc\n" + ok, 0, 126, ""},
      {"Publisher=\n", 0, 126, ""},
      {"Publisher=A\n=xyz\n", 0, 126, ""},
      {"Publisher=A\nKey=\n", 0, 126, ""},
      {"Publisher=ABCDEFGHI\n" + ok, 0, 133, ""},
      {"Publisher=AB-C\n" + ok, 0, 133, ""},
      {"Publisher=ABCDEFGH\n" + ok, 0, 0, "ABCDEFGH"},
      {"Publisher=A\nConfigPath=/etc/plug/A.conf\n", 0, 128, ""},
      {"Publisher=A\nLibraryPath=/lib/A.so\nConfigPath=/etc/plug/none.conf\n", 0, 127, ""},
      // A doubled name: dropped without the name check, refused with it.
      {"Publisher=A\n" + ok + "Publisher=A\n" + ok, 0, 0, "A"},
      {"Publisher=A\n" + ok + "Publisher=A\n" + ok, 1, 129, "A"},
      // Lines before the first section are ignored.
      {"Colour=blue\nPublisher=A\n" + ok, 0, 0, "A"},
  };
  for (const Case& c : cases) {
    std::string names;
    EXPECT_EQ(read(c.text, &names, c.check), c.code) << c.text;
    EXPECT_EQ(names, c.names) << c.text;
  }
}

// No configuration is written first, so the read has nothing to open. The failure must arrive both
// as the exception's code and as one log entry.
TEST_F(PubConfigTest, AMissingFileIs125) {
  PubConfig config;
  try {
    config.readFile(0, 0, nullptr);
    FAIL() << "no failure";
  } catch (const PubError& e) {
    EXPECT_EQ(e.getRetCodeReason(), 125);
    cu_rel_error(e.getError());
  }
  EXPECT_EQ(pubtest::logged(kPubTmplConfigMissing), 1);
}

TEST_F(PubConfigTest, AtMostSixteenModules) {
  std::string text;
  // Seventeen sections, P0 to P16: the last is the one over the limit.
  for (int i = 0; i < 17; ++i) text += section("P" + std::to_string(i));
  std::string names;
  EXPECT_EQ(read(text, &names), 130);
  // The sixteen sections before the failing one are kept. Ten names of two characters, six of
  // three and fifteen spaces make 53 characters.
  EXPECT_EQ(names.size(), std::string("P0 P1 P2 P3 P4 P5 P6 P7 P8 P9 P10 P11 P12 P13 P14 P15").size());
  // With the name check the sixteenth name is one too many.
  text.clear();
  for (int i = 0; i < 16; ++i) text += section("P" + std::to_string(i));
  EXPECT_EQ(read(text, &names, 1), 130);
}

// Splitting is on single spaces, with nothing trimmed: "A  B" has an empty name in the middle, "
// A" an empty one in front, and a tab is part of a name. A repeated name keeps its first place, so
// "A B A" becomes A, B. The empty names matter, since validation refuses them later.
TEST_F(PubConfigTest, CreatePublisherList) {
  struct Case {
    const char* text;
    PubPublisherList list;
  } cases[] = {{nullptr, {}},         {"", {}},          {"A  B", {"A", "", "B"}},
               {"A B A", {"A", "B"}}, {" A", {"", "A"}}, {"A\tB", {"A\tB"}}};
  for (const Case& c : cases)
    EXPECT_EQ(PubConfig::createPublisherList(c.text), c.list) << (c.text ? c.text : "null");
  EXPECT_EQ(PubConfig::listToString({"A", "B"}), "A B");
  EXPECT_EQ(PubConfig::listToString({}), "");
}

// "ALL" stands for the valid names except Tarn and RUK, which have to be asked for by name: "ALL
// RUK" over "A B RUK Tarn" gives "A B RUK". If nothing is left for it to stand for, the call
// fails.
TEST_F(PubConfigTest, ListResolutionTable) {
  // With rc 0, `result` is the resolved list, and names asked for singly keep the requested order
  // ("B A"). With rc 1 it is the name that was refused: C for "A C", and the empty name for "A
  // B".
  struct Case {
    const char* requested;
    const char* valid;
    int rc;
    const char* result;
  } cases[] = {
      {"ALL", "A B Tarn RUK", 0, "A B"},
      {"ALL RUK", "A B RUK Tarn", 0, "A B RUK"},
      {"ALL Tarn", "Tarn", 1, "ALL"},
      {"STOPALL Tarn", "A Tarn", 0, "Tarn"},
      {"STOPALL A", "A Tarn", 0, ""},
      {"STOPALL", "Tarn RUK", 1, "ALL"},
      {"Tarn", "Tarn", 0, "Tarn"},
      {"A C", "A B", 1, "C"},
      {"A  B", "A B", 1, ""},
      {"B A", "A B", 0, "B A"},
      {"", "A", 1, ""},
  };
  for (const Case& c : cases) {
    PubPublisherList out;
    EXPECT_EQ(PubConfig::validatePublisherList(PubConfig::createPublisherList(c.requested),
                                               PubConfig::createPublisherList(c.valid), &out),
              c.rc)
        << c.requested;
    EXPECT_EQ(PubConfig::listToString(out), c.result) << c.requested;
  }
}

TEST_F(PubConfigTest, ValidationAgainstTheFile) {
  writeConfig(section("A") + section("B") + section("RUK"));
  // Tarn is valid although the file has no section for it, whereas Nope, or the empty name in "A
  // B", is refused.
  struct Case {
    const char* requested;
    int msg;  // 0: valid
    const char* result;
  } cases[] = {{"Tarn", 0, "Tarn"},      {"ALL RUK", 0, "A B RUK"}, {"STOPALL Tarn", 0, "Tarn"},
               {"A Nope", 132, nullptr}, {"A  B", 132, nullptr},    {"B", 0, "B"}};
  for (const Case& c : cases) {
    PubConfig config;
    char* result = nullptr;
    cu_error_t* e = config.validatePublisherList(c.requested, nullptr, &result, true);
    // `result` is set on both outcomes: the resolved list on success, the message text on failure.
    // It belongs to the caller either way and is released with free.
    ASSERT_NE(result, nullptr);
    if (c.msg == 0) {
      EXPECT_EQ(e, nullptr) << c.requested;
      EXPECT_STREQ(result, c.result) << c.requested;
    } else {
      // The error comes back as a return value here, not as an exception, and needs its own
      // release besides that of `result`.
      ASSERT_NE(e, nullptr) << c.requested;
      EXPECT_NE(std::string(result).find("2621-323"), std::string::npos) << result;
      cu_rel_error(e);
    }
    std::free(result);
  }
  // Without plug-in sections "ALL" names none: message 134.
  writeConfig("# nothing\n");
  PubConfig config;
  char* result = nullptr;
  cu_error_t* e = config.validatePublisherList("ALL", nullptr, &result, true);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(result).find("2621-325"), std::string::npos) << result;
  cu_rel_error(e);
  std::free(result);
  // "Tarn" alone reads no file: valid even without one.
  std::filesystem::remove(root + "/etc/Sarvo/vek/zalPublisher.conf");
  EXPECT_EQ(config.validatePublisherList("Tarn", nullptr, &result, true), nullptr);
  EXPECT_STREQ(result, "Tarn");
  std::free(result);
}

TEST_F(PubConfigTest, AReloadKeepsAnUnchangedModuleAndReplacesAChangedOne) {
  writeConfig(section("A") + section("B"));
  PubConfig config;
  config.readFile(0, 0, nullptr);
  // The modules' addresses are their identity. After the reload `b` may only be compared, not
  // followed, because its module has been replaced.
  PubModule* a = config.getPublisher(0);
  PubModule* b = config.getPublisher(1);
  // The new library has to be in place before the reload reads the section that names it.
  plugin("B2");
  writeConfig(section("A") + "Publisher=B\nLibraryPath=/lib/B2.so\nConfigPath=/etc/plug/B.conf\n");
  config.readFile(1, 0, nullptr);
  ASSERT_EQ(config.getNumberPublisher(), 2);
  // Section A is the same text in both files, so its module object must survive, and with it any
  // state it holds. B differs only in its library path, which is enough for a new module.
  EXPECT_EQ(config.getPublisher(0), a);
  EXPECT_NE(config.getPublisher(1), b);
  // The file writes the key as "LibraryPath", and the module answers to the upper-case form.
  EXPECT_STREQ(config.getPublisher(1)->getParam("LIBRARYPATH"), "/lib/B2.so");
}

TEST_F(PubConfigTest, AConfigurationEndsItsEnabledModulesBeforeItGoes) {
  writeConfig(section("A") + section("B"));
  {
    PubConfig config;
    config.readFile(0, 0, nullptr);
    // Only A is started, so the single init and destroy pair expected below shows both that A was
    // ended and that B was left alone.
    config.getPublisher(0)->initDLL();
  }
  // A's plug-in was ended (its library closed); B was never started.
  EXPECT_EQ(pluginLines(), (std::vector<std::string>{"init", "destroy"}));
}

TEST_F(PubConfigTest, AFileWithASecretReadableByOthersIsWarnedAboutAndStillRead) {
  // A warning needs both a secret's key and a mode that lets others read: group read (0640) or
  // other read (0604) is enough, while 0644 with only a User key gives none.
  struct Case {
    const char* extra;
    mode_t mode;
    int warnings;
  } cases[] = {
      {"DB_Password=x\n", 0600, 0},
      {"DB_Password=x\n", 0640, 1},
      {"stash=x\n", 0604, 1},
      {"User=x\n", 0644, 0},
  };
  for (const Case& c : cases) {
    // The log grows over all the rows, so each row compares the count before and after its own
    // read.
    const int before = pubtest::logged(kPubTmplConfigProblem);
    writeFile("/etc/Sarvo/vek/zalPublisher.conf", section("A") + c.extra, c.mode);
    PubConfig config;
    config.readFile(0, 0, nullptr);
    EXPECT_EQ(config.getNumberPublisher(), 1) << c.extra;
    EXPECT_EQ(pubtest::logged(kPubTmplConfigProblem) - before, c.warnings) << c.extra << std::oct << c.mode;
  }
  // The warning names the key, never its value.
  EXPECT_EQ(pubtest::logText().find("=x"), std::string::npos) << pubtest::logText();
}

}  // namespace
