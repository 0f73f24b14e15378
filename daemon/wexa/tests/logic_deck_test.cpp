// The checks of a work item, the logic deck's load and what a refused deck
// leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ixo_qxt.h"
#include "morvane/shell/MorvanePaths.h"
#include "morvane/wexa/CoreWexaHost.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EngineStart.h"
#include "morvane/wexa/WexaQueue.h"
#include "qn/root_path.h"
#include "wexa_test_support.h"
#include "wexae.h"
#include "qn_test/case_print.h"

namespace {

namespace fs = std::filesystem;

// A command buffer with the given commands, little-endian.
std::vector<unsigned char> commandBuffer(std::initializer_list<const char*> commands) {
  // An empty list still gives a well-formed buffer, of 28 bytes. The finished block belongs to the
  // engine's library, so it is copied into the vector and returned through ixo_free, not free.
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(IXO_QXT_KIND_COMMAND_BUFFER, IXO_BYTE_ORDER_LITTLE);
  for (const char* c : commands) ixo_qxt_addTextSection(w, IXO_QXT_SEC_COMMAND, c);
  void* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(ixo_qxt_finish(w, &out, &n), 0);
  ixo_qxt_deleteWriter(w);
  std::vector<unsigned char> v(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + n);
  ixo_free(out);
  return v;
}

// Puts the lowest byte first whatever the machine's own order: 9 becomes 09 00 00 00. The caller
// must see to it that four bytes exist at the offset; nothing is checked here.
void storeLe32(std::vector<unsigned char>& b, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

struct ItemCase {
  const char* what;
  // A function rather than the bytes, so that each buffer is built while its test runs and a
  // failure in commandBuffer counts against that test.
  std::function<std::vector<unsigned char>()> make;
  WEXA_RC rc;
  const char* place;  // the error text's start; "" for none
  bool runs;          // the engine answered
};

void PrintTo(const ItemCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "rc", c.rc, "place", c.place, "runs", c.runs);
}

class WorkItemTest : public ::testing::TestWithParam<ItemCase> {
 protected:
  void SetUp() override { installEngineNamer(); }
  wexa_test::RecordingHost host;
  WexaBridge bridge{host};
};

// Runs each item straight on a bridge, without a queue. The error text tells which check refused
// the item, so a row fails if another check than the expected one speaks first.
TEST_P(WorkItemTest, ChecksAWorkItemBeforeItRuns) {
  const ItemCase& c = GetParam();
  std::vector<unsigned char> item = c.make();
  char* output = nullptr;
  unsigned length = 0;
  EXPECT_EQ(bridge.executeWorkitem(item.data(), static_cast<long>(item.size()), nullptr, &output, &length),
            c.rc)
      << c.what;
  EXPECT_EQ(output != nullptr, c.runs) << c.what;
  // rfind at position 0 is a test for a prefix. An empty place matches whatever text there is, so
  // the good rows say nothing about the error text.
  EXPECT_EQ(std::string(bridge.errorText()).rfind(c.place, 0), 0u) << c.what << ": " << bridge.errorText();
  // The engine lock must be free again on every path, including those that refuse the item early.
  EXPECT_EQ(bridge.engineLock()->getDepth(), 0u);
  // Output is the caller's to free; for a refused item it is null, which free accepts.
  std::free(output);
}

INSTANTIATE_TEST_SUITE_P(
    Items, WorkItemTest,
    ::testing::Values(ItemCase{"exactly 28 bytes", [] { return commandBuffer({}); }, RC_OK, "", true},
                      ItemCase{"a command", [] { return commandBuffer({"stamp"}); }, RC_OK, "", true},
                      ItemCase{"27 bytes",
                               [] {
                                 auto b = commandBuffer({});
                                 // One byte less than the smallest well-formed buffer.
                                 b.resize(27);
                                 return b;
                               },
                               RC_NOGO, "6261", false},
                      ItemCase{"no byte-order mark",
                               [] {
                                 auto b = commandBuffer({"stamp"});
                                 // The byte-order mark is the first word of the buffer.
                                 storeLe32(b, 0, 0);
                                 return b;
                               },
                               RC_NOGO, "6261", false},
                      ItemCase{"declared one byte longer",
                               [] {
                                 auto b = commandBuffer({"stamp"});
                                 // The declared length is one more than the bytes handed over. The
                                 // check word is left stale as well, so the expected 6273 also
                                 // shows that the length is judged before the check word, which
                                 // answers 6288.
                                 storeLe32(b, IXO_QXT_LENGTH_OFFSET,
                                           static_cast<std::uint32_t>(b.size() + 1));
                                 return b;
                               },
                               RC_NOGO, "6273", false},
                      ItemCase{"bad check word",
                               [] {
                                 auto b = commandBuffer({"stamp"});
                                 // Flipping one bit is enough: the stored word no longer agrees
                                 // with the rest of the buffer.
                                 b[IXO_QXT_CHECK_OFFSET] ^= 1;
                                 return b;
                               },
                               RC_NOGO, "6288", false},
                      ItemCase{"refused by the engine",
                               [] {
                                 auto b = commandBuffer({});
                                 storeLe32(b, 4, 9);  // no such kind; the check word follows
                                 // The check word lies inside the range it is computed over, so it
                                 // is set to 0 first and stored afterwards. With it right again
                                 // the buffer passes the daemon's checks and the engine itself
                                 // refuses the kind, which is why this row fails and yet has
                                 // output.
                                 storeLe32(b, IXO_QXT_CHECK_OFFSET, 0);
                                 storeLe32(b, IXO_QXT_CHECK_OFFSET, ixo_qxt_xorWords(b.data(), b.size()));
                                 return b;
                               },
                               RC_OH_NO, "6329", true}),
    [](const auto& info) { return wexa_test::caseName(info.param.what); });

// A queue with its bridge made and activated, on a host that records what is logged. No deck is
// put in place for it.
class DeckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngineNamer();
    queue.createBridge();
    queue.activate(1);
  }
  wexa_test::RecordingHost host;
  WexaQueue queue{host};
};

TEST_F(DeckTest, AMissingDeckIsRefusedAndEveryLaterCallAnswersNogo) {
  EXPECT_EQ(loadLogicDeck(queue), RC_NOGO);
  EXPECT_EQ(host.count("ExecuteWorkitem: Invalid workitem"), 1);
  EXPECT_FALSE(queue.validDeck());
  EXPECT_TRUE(host.deckLoaded.load());  // set whatever the result
  // Taken after the failed load, so that the later comparison shows whether any of the refused
  // calls opened a sequence.
  const int sequences = host.count("BeginSequence: Complete");
  // Goes through every selector with zeroed arguments; the refusal must come before the arguments
  // matter.
  for (int s = 0; s < kWexaSelectorCount; ++s)
    EXPECT_EQ(queue.invokeWEXA(wexa_test::zeroCall(static_cast<wexa_calls_t>(s)), 0), RC_NOGO) << s;
  EXPECT_EQ(loadLogicDeck(queue), RC_NOGO);                     // a second start is refused as well
  EXPECT_EQ(host.count("BeginSequence: Complete"), sequences);  // the engine was not touched
  // A refused deck is answered with a return code and does not end the daemon.
  EXPECT_TRUE(host.fatalCodes().empty());
}

TEST_F(DeckTest, ACommandBufferWithABadCheckWordIsRefusedAndNothingRuns) {
  auto b = commandBuffer({"evaluate"});
  // Spoils the check word as a bad deck's might be, but in an ordinary command buffer, to show
  // that such a refusal leaves later calls open.
  b[IXO_QXT_CHECK_OFFSET] ^= 0x80;
  EXPECT_EQ(queue.invokeWEXA(WexaArgs<EXECUTE_WORK_ITEM>{b.data(), static_cast<long>(b.size())}, 0), RC_NOGO);
  EXPECT_TRUE(queue.validDeck());                       // only the deck load marks the deck
  EXPECT_EQ(host.count("BeginSequence: Complete"), 0);  // mode 0 opens no sequence of its own
}

// The deck the build installs, under a node's root, read and loaded by the
// daemon's own host.
class InstalledDeckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngineNamer();
    const char* old = std::getenv("QN_ROOT");
    oldRoot_ = old != nullptr ? old : "";
    // Kept apart from the value, because an unset variable and an empty one have to be restored
    // differently.
    hadRoot_ = old != nullptr;
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("wexa-deck-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "usr/sbin/moxa/bin");
    fs::copy_file(fs::path(QN_BUILT_DECK_DIR) / "ZENOR_LOGIC.QXT",
                  root_ / "usr/sbin/moxa/bin/ZENOR_LOGIC.QXT", fs::copy_options::overwrite_existing);
    // Set after the deck is in place and before a test makes its host, which then finds the deck
    // below this root.
    setenv("QN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (hadRoot_)
      setenv("QN_ROOT", oldRoot_.c_str(), 1);
    else
      unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string oldRoot_;
  bool hadRoot_ = false;
};

TEST_F(InstalledDeckTest, TheInstalledDeckIsVerifiedAndLoaded) {
  CoreWexaHost host;
  EXPECT_EQ(host.logicDeckPath(), (root_ / "usr/sbin/moxa/bin/ZENOR_LOGIC.QXT").string());
  WexaQueue queue(host);
  queue.createBridge();
  queue.activate(1);
  EXPECT_EQ(loadLogicDeck(queue), RC_OK);
  EXPECT_TRUE(queue.validDeck());
  // The engine holds the deck: a command buffer asks it.
  auto ask = commandBuffer({"stamp"});
  char* output = nullptr;
  unsigned n = 0;
  EXPECT_EQ(queue.bridge()->executeWorkitem(ask.data(), static_cast<long>(ask.size()), nullptr, &output, &n),
            RC_OK);
  // An assertion that stops the test, since the next line builds a string from the pointer.
  ASSERT_NE(output, nullptr);
  EXPECT_NE(std::string(output).find("deck: ZENOR_LOGIC"), std::string::npos) << output;
  std::free(output);
}

}  // namespace
