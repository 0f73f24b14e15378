// Commands whose files someone other than root and the run-as user may
// change: the walk over a tree of modes, owners and links, and the refusal
// at definition, at a change and before a run.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessaly/CommandFileGuard.h"
#include "tessaly_fixture.h"

namespace tessaly_test {
namespace {

constexpr uid_t kOther = 65534;  // a user that is neither root nor the run-as user

// A folder of the tree: its mode and owner.
struct Folder {
  const char* path;
  mode_t mode;
  uid_t owner;
};
// A file of the tree.
struct File {
  const char* path;
  mode_t mode;
  uid_t owner;
};
struct Link {
  const char* path;
  const char* target;
};

class CommandFileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners other than this process's need root";
    char tmpl[] = "/tmp/tessaly_command_file.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const Folder folders[] = {
        {"safe", 0755, 0},        {"open", 0777, 0},
        {"group", 0775, 0},       {"sticky", 01777, 0},
        {"setgid", 02775, 0},     {"theirs", 0755, kOther},
        {"safe/deeper", 0755, 0}, {"open/inner", 0755, 0},
        {"stickyopen", 01777, 0}, {"sticky/theirsub", 0755, kOther},
        {"app", 0755, 0},         {"app/own", 0700, kOther},
    };
    for (const Folder& f : folders) {
      const std::string p = root_ + "/" + f.path;
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
      ASSERT_EQ(::chown(p.c_str(), f.owner, 0), 0);
      ASSERT_EQ(::chmod(p.c_str(), f.mode), 0);
    }
    const File files[] = {
        {"safe/run", 0755, 0},           {"safe/anyone", 0777, 0},         {"safe/groupw", 0775, 0},
        {"safe/deeper/run", 0755, 0},    {"safe/theirs", 0755, kOther},    {"open/run", 0755, 0},
        {"open/inner/run", 0755, 0},     {"group/run", 0755, 0},           {"sticky/run", 0755, 0},
        {"sticky/theirs", 0755, kOther}, {"setgid/run", 0755, 0},          {"theirs/run", 0755, 0},
        {"stickyopen/run", 0777, 0},     {"sticky/theirsub/run", 0755, 0}, {"safe/script", 0644, 0},
        {"safe/anyscript", 0666, 0},     {"app/own/run", 0755, kOther},
    };
    for (const File& f : files) {
      const std::string p = root_ + "/" + f.path;
      std::ofstream(p) << "#!/bin/sh\nexit 0\n";
      ASSERT_EQ(::chown(p.c_str(), f.owner, 0), 0);
      ASSERT_EQ(::chmod(p.c_str(), f.mode), 0);
    }
    const Link links[] = {
        {"safe/to-open", "../open/run"},   // a safe link to an open folder's file
        {"open/to-safe", "../safe/run"},   // a link anyone may replace
        {"safe/abs", nullptr},             // absolute, to safe/deeper/run (made below)
        {"safe/chain", "to-safe-deeper"},  // a link to a link
        {"safe/to-safe-deeper", "deeper/run"},
        {"sticky/link-theirs", "../safe/run"},  // their link in a sticky folder (made below)
        {"safe/loop", "loop"},
    };
    for (const Link& l : links) {
      const std::string p = root_ + "/" + l.path;
      const std::string target = l.target != nullptr ? l.target : root_ + "/safe/deeper/run";
      ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    }
    ASSERT_EQ(::lchown((root_ + "/sticky/link-theirs").c_str(), kOther, 0), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

// Each case: the path, the run-as user, and the file or folder refused
// (relative to the tree; "" none) with its mode.
TEST_F(CommandFileTree, EveryFileAndFolderOnTheWayCounts) {
  struct Case {
    const char* path;
    uid_t runAs;
    const char* refused;
    mode_t mode;
  };
  const Case cases[] = {
      {"safe/run", 0, "", 0},
      {"safe/deeper/run", 0, "", 0},
      {"safe/anyone", 0, "safe/anyone", 0777},
      {"safe/groupw", 0, "safe/groupw", 0775},
      {"open/run", 0, "open", 0777},
      {"open/inner/run", 0, "open", 0777},
      {"group/run", 0, "group", 0775},
      {"setgid/run", 0, "setgid", 02775},
      // A sticky folder: only an entry's owner may replace it.
      {"sticky/run", 0, "", 0},
      {"sticky/theirs", 0, "sticky/theirs", 0755},
      {"sticky/theirs", kOther, "", 0},
      {"sticky/theirsub/run", 0, "sticky/theirsub", 0755},
      {"stickyopen/run", 0, "stickyopen/run", 0777},  // the case: 0777 in 1777
      // An owner other than root and the user may change the mode.
      {"safe/theirs", 0, "safe/theirs", 0755},
      {"safe/theirs", kOther, "", 0},
      {"theirs/run", 0, "theirs", 0755},
      {"app/own/run", kOther, "", 0},
      {"app/own/run", 0, "app/own", 0700},
      // Links: where they lie and where they lead.
      {"safe/to-open", 0, "open", 0777},
      {"open/to-safe", 0, "open", 0777},
      {"safe/abs", 0, "", 0},
      {"safe/chain", 0, "", 0},
      {"sticky/link-theirs", 0, "sticky/link-theirs", 0777},
      // The tree's own folder, reached again from below.
      {"safe/deeper/../run", 0, "", 0},
  };
  for (const Case& c : cases) {
    const tessaly::CommandFileRefusal r = tessaly::findChangeableByOthers(root_ + "/" + c.path, c.runAs);
    const std::string want = *c.refused != '\0' ? root_ + "/" + c.refused : "";
    EXPECT_EQ(r.refused ? r.path : "", want) << c.path << " as " << c.runAs;
    EXPECT_EQ(r.error, 0) << c.path;
    // A link's own mode is always 0777: for one, its place is what counts.
    if (r.refused) {
      EXPECT_EQ(r.mode, c.mode) << c.path;
    }
  }
  const tessaly::CommandFileRefusal loop = tessaly::findChangeableByOthers(root_ + "/safe/loop", 0);
  EXPECT_TRUE(loop.refused);
  EXPECT_EQ(loop.error, ELOOP);
  const tessaly::CommandFileRefusal missing = tessaly::findChangeableByOthers(root_ + "/safe/none", 0);
  EXPECT_TRUE(missing.refused);
  EXPECT_EQ(missing.error, ENOENT);
}

// A line's files: the program, the shell for a shell line, an
// interpreter's script and the further programs of a shell line.
TEST_F(CommandFileTree, TheFilesOfACommandLine) {
  const std::string safe = root_ + "/safe/run", open = root_ + "/open/run";
  const std::string script = root_ + "/safe/script", anyScript = root_ + "/safe/anyscript";
  struct Case {
    std::string line;
    std::string refused;  // "" none
  };
  const std::vector<Case> cases = {
      {safe + " start", ""},
      // The first argument is the script an interpreter would read.
      {safe + " " + open, root_ + "/open"},
      // A later one counts when it may run (it is executable), a folder not.
      {safe + " start " + open, root_ + "/open"},
      {safe + " start " + root_ + "/open", ""},
      {safe + " > /dev/null 2>&1", ""},
      {safe + " && " + open, root_ + "/open"},
      {safe + " ; " + open + " x", root_ + "/open"},
      {"/bin/sh " + anyScript, anyScript},
      {"/bin/sh " + script + " start", ""},
      {open + " start", root_ + "/open"},
  };
  for (const Case& c : cases) {
    const tessaly::CommandFileRefusal r = tessaly::findChangeableCommandFile(c.line, 0);
    EXPECT_EQ(r.refused ? r.path : "", c.refused) << c.line;
  }
  EXPECT_EQ(tessaly::commandFilesOf(safe + " | " + safe), (std::vector<std::string>{safe, "/bin/sh"}));
  // Blanks of any kind before the program: it is still the first word
  // (and the runner hands a line that begins with one to the shell).
  EXPECT_EQ(tessaly::commandFilesOf("\v\t" + safe + " x"), (std::vector<std::string>{safe, "/bin/sh"}));
  EXPECT_TRUE(tessaly::commandFilesOf(" \n ").empty());
}

class TessalyCommandFiles : public TessalyFixture {
 protected:
  cu_error_t* online(const qn_resource_handle& h) {
    RMSimpleResponse r;
    d().online(&h, nullptr, 0, nullptr, &r);
    settle(r);
    return r.getError();
  }
};

// The probe: a start script of mode 0777 in a folder of mode 1777,
// for UserName root. Refused when defined, naming the file and its mode;
// the monitor, health and cleanup commands the same.
TEST_F(TessalyCommandFiles, AChangeableCommandIsRefusedAtDefinition) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string folder = root_ + "/shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string start = folder + "/start";
  std::ofstream(start) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(start.c_str(), 0777), 0);
  for (rm_attribute_id_t id :
       {kAttrStartCommand, kAttrStopCommand, kAttrMonitorCommand, kAttrHealthCommand, kAttrCleanupCommand}) {
    cu_error_t* e = nullptr;
    define(fixedApp(("app" + std::to_string(id)).c_str(), kNode1, {text(id, start.c_str())}), &e);
    const std::string said = textOfError(e);
    EXPECT_EQ(msgOf(e), kMsgCommandWritable) << id << ": " << said;
    EXPECT_NE(said.find("2661-066"), std::string::npos) << said;
    EXPECT_NE(said.find("\"" + start + "\" (mode 0777"), std::string::npos) << said;
  }
  // Made safe, it is taken; a change back to a changeable file is refused.
  ASSERT_EQ(::chmod(start.c_str(), 0755), 0);
  const qn_resource_handle h = define(fixedApp("safe", kNode1, {text(kAttrStartCommand, start.c_str())}));
  ASSERT_NE(rcp(h), nullptr);
  const std::string other = folder + "/other";
  std::ofstream(other) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(other.c_str(), 0757), 0);
  EXPECT_EQ(msgOf(set(h, {text(kAttrStopCommand, other.c_str())})), kMsgCommandWritable);
}

// Changed after its definition, the file is refused before the run: the
// start never runs and the online request carries the refusal.
TEST_F(TessalyCommandFiles, AFileOpenedToOthersAfterItsDefinitionDoesNotRun) {
  const std::string ran = root_ + "/ran";
  const std::string start = script("start", "touch " + ran + "\nexit 0\n");
  const qn_resource_handle h = define(
      fixedApp("later", kNode1, {text(kAttrStartCommand, start.c_str()), u32(kAttrRunCommandsSync, 0)}));
  ASSERT_NE(rcp(h), nullptr);
  ASSERT_EQ(::chmod(start.c_str(), 0777), 0);
  cu_error_t* e = online(h);
  const std::string said = textOfError(e);
  EXPECT_EQ(msgOf(e), kMsgCommandWritable) << said;
  EXPECT_NE(said.find("StartCommand"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(ran));
  // Mended, it runs.
  ASSERT_EQ(::chmod(start.c_str(), 0755), 0);
  EXPECT_EQ(msgOf(online(h)), 0);
  EXPECT_TRUE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace tessaly_test
