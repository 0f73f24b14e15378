// Request 777 on the daemon's control point, answered by the engine bridge:
// the dump of every engine resource lands in the named file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "mirror_fixture.h"
#include "moxa_base/CDaemon.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/WEXAQ.h"

namespace fs = std::filesystem;

namespace {

// Pieces of a reply are appended with no separator, so a test compares the whole answer no matter
// how many calls delivered it.
class Sink : public moxa_base::DaeReplySink {
 public:
  bool reply(std::string_view text) override {
    text_.append(text);
    return true;
  }
  std::string text_;
};

// Stub of the core's state: joined, no provider, both lock holders 0 and no dump entries. Only the
// master flag varies, and a test may change it after SetUp because the daemon side sees this same
// object through gpZenorCore.
class MasterView : public ZenorCoreView {
 public:
  bool isJoined() const override { return true; }
  Provider* getProvider() override { return nullptr; }
  bool isMaster() const override { return master; }
  pthread_t zenorLockHolder() const override { return 0; }
  pthread_t objectLockHolder() const override { return 0; }
  std::vector<DumpEntry> dumpEntries(DumpList) const override { return {}; }
  bool master = true;
};

class DiagnosisRequestTest : public wexa_test::MirrorFixture {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qn-diag-request.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Set before the base fixture and the daemon are built, so that a lookup of QN_ROOT during
    // their setup already finds the temporary directory.
    setenv("QN_ROOT", root_.c_str(), 1);
    MirrorFixture::SetUp();
    daemon_ = std::make_unique<MorvaneDaemon>("Quor.Morvane", 0x10000, 0x20000, "", "");
    gpZenorCore.store(&view_);
    gpWEXA = &bridge;
    // Raised last, once the view and the bridge pointers are both in place; TearDown lowers it
    // first, before either pointer is cleared.
    gWEXAQ.store(true);
  }
  void TearDown() override {
    gWEXAQ.store(false);
    gpWEXA = nullptr;
    gpZenorCore.store(nullptr);
    daemon_.reset();
    MirrorFixture::TearDown();
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  std::string request(const std::string& path) {
    Sink sink;
    moxa_base::DaeRequest r;
    r.request = MorvaneDaemon::kRequestDiagnosis;
    r.parm3 = path.c_str();
    r.parm3Size = static_cast<std::int32_t>(path.size());
    EXPECT_EQ(daemon_->dispatchRequest(r, sink), 0);
    return sink.text_;
  }
  std::string root_;
  MasterView view_;
  std::unique_ptr<MorvaneDaemon> daemon_;
};

TEST_F(DiagnosisRequestTest, TheMasterStoresTheDiagnosisOfEveryResource) {
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
  add(web, fixed("apache", alpha));
  bridge.defineResource(web);
  push();
  const std::string path = root_ + "/diag";
  EXPECT_EQ(request(path),
            "Query all engine resources and store result in file [" + path + "]\nResults stored");
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  const std::string text = got.str();
  // The position of web's heading is the start of the next search, so the request must be listed
  // after it. If the heading is absent, at is npos and that search fails too.
  const auto at =
      text.find("\n\nDiagnostic: web/ResGroup/Quor.ResourceGroup\n\n      type: ZENOR Resource Group\n");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("Requests:\n\n     Type: desiredStatus\n", at), std::string::npos);
  EXPECT_NE(text.find("      type: Fixed Resource\n"), std::string::npos);
  EXPECT_NE(text.find("      type: Node\n"), std::string::npos);
  EXPECT_EQ(text.find("Diagnostic: ZENOR_Agent/AGT"), std::string::npos);
  EXPECT_EQ(text.find("Last Binder"), std::string::npos);
}

TEST_F(DiagnosisRequestTest, AnotherNodeAnswersThatOnlyTheMasterCan) {
  view_.master = false;
  const std::string path = root_ + "/diag";
  EXPECT_EQ(request(path), "Command can be run only on ZAL master node\n");
  // A refused request must not even create an empty file.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
