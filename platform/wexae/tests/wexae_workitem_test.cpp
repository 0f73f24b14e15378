// Work items: the checks a buffer must pass, logic decks, command buffers,
// and the start/end pairs of the bridge's sequences.
#include <ostream>
#include <cstdlib>
#include <cstring>

#include "ixo_qxt.h"
#include "wexae_test_util.h"
#include "qn_test/case_name.h"

namespace wexae_test {
namespace {

// Builds one container through the ixo_qxt writer: the text sections in the order given, then the
// level section if there is one. With `level` left out no level section is written at all, which
// is how ADeckWithoutALevelIsRefused gets its buffer.
std::vector<std::uint8_t> container(std::uint32_t kind,
                                    const std::vector<std::pair<std::uint32_t, std::string>>& texts,
                                    std::optional<std::uint32_t> level = std::nullopt,
                                    int order = IXO_BYTE_ORDER_LITTLE) {
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(kind, order);
  for (const auto& [tag, text] : texts) ixo_qxt_addTextSection(w, tag, text.c_str());
  if (level) ixo_qxt_addU32Section(w, IXO_QXT_SEC_LEVEL, *level);
  void* buf = nullptr;
  size_t len = 0;
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and this function
  // returns a vector.
  EXPECT_EQ(ixo_qxt_finish(w, &buf, &len), 0);
  ixo_qxt_deleteWriter(w);
  // The finished bytes outlive the writer and are released separately with ixo_free, so they are
  // copied into the vector first.
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  ixo_free(buf);
  return out;
}

std::vector<std::uint8_t> deck(const std::string& stamp, std::uint32_t level,
                               int order = IXO_BYTE_ORDER_LITTLE) {
  return container(IXO_QXT_KIND_LOGIC_DECK, {{IXO_QXT_SEC_STAMP, stamp}}, level, order);
}

// Each string becomes a command section of its own, in the order of `cmds`, so the answers can be
// compared as one text.
std::vector<std::uint8_t> commands(const std::vector<std::string>& cmds) {
  std::vector<std::pair<std::uint32_t, std::string>> s;
  for (const std::string& c : cmds) s.emplace_back(IXO_QXT_SEC_COMMAND, c);
  return container(IXO_QXT_KIND_COMMAND_BUFFER, s);
}

class WorkItemTest : public EngineTest {
 protected:
  // A `length` of -1 stands for the buffer's real size; any other value goes to the engine as it
  // is, so -2 arrives as a negative length and 27 as a cut buffer.
  int run(const std::vector<std::uint8_t>& buf, std::string* text = nullptr, long length = -1) {
    char* out = nullptr;
    unsigned len = 0;
    const int rc = IXOinsExecuteWorkitem(e, buf.data(), length == -1 ? long(buf.size()) : length, &out, &len);
    // "<null>" keeps a missing answer apart from an empty one, which TheSmallestCommandBufferRuns
    // expects. The copy must come before the free below.
    if (text != nullptr) *text = out != nullptr ? std::string(out, len) : std::string("<null>");
    std::free(out);
    return rc;
  }
};

TEST_F(WorkItemTest, ALogicDeckIsLoadedInEitherByteOrder) {
  std::string text;
  EXPECT_EQ(run(deck("ZENOR logic 1.0", IXO_QXT_LOGIC_LEVEL_R3), &text), 0);
  EXPECT_EQ(text, "Logic deck loaded: ZENOR logic 1.0 level 3\n");
  EXPECT_TRUE(e->deckLoaded);
  EXPECT_EQ(run(deck("big", 1, IXO_BYTE_ORDER_BIG), &text), 0);
  EXPECT_EQ(e->deckStamp, "big");
  EXPECT_EQ(e->deckLevel, 1u);
  // The deck stays loaded between work items: this little-endian command buffer reports what the
  // big-endian deck before it left behind.
  EXPECT_EQ(run(commands({"stamp"}), &text), 0);
  EXPECT_EQ(text, "deck: big level 1\n");
}

TEST_F(WorkItemTest, ACommandBufferAnswersItsCommands) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IXOResourceSetVar(make("app"), "status/observed", 4, "Offline");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  std::string text;
  // Asking for an unknown resource is answered in the text and the work item still returns 0,
  // unlike the unknown command below.
  EXPECT_EQ(run(commands({"resources app*", "show app", "show nobody", "stamp"}), &text), 0);
  EXPECT_EQ(text,
            "resources: 1\n  app\nresource: app\n  status/observed = 4 (Offline)\n"
            "show: no resource nobody\ndeck: none\n");
  EXPECT_EQ(run(commands({"evaluate", "format disk"}), &text), IXO_RC_NOTHING);
  // Skips the first line, the answer to "evaluate", and compares only what follows it.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "unknown command: format disk\n");
}

TEST_F(WorkItemTest, TheSmallestCommandBufferRuns) {
  const auto buf = commands({});
  // 28 bytes is a container without sections. The "short" corruption passes 27, one byte less.
  ASSERT_EQ(buf.size(), 28u);
  std::string text;
  EXPECT_EQ(run(buf, &text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(e->model->evaluations, 1u);  // a work item evaluates by itself
}

struct Corruption {
  const char* what;
  void (*spoil)(std::vector<std::uint8_t>&);
  long length;  // -1: the buffer's size
};
// GoogleTest finds this by argument-dependent lookup; without it, it would print the struct's raw
// bytes, pointers included.
void PrintTo(const Corruption& c, std::ostream* os) { *os << qn_test::caseName(c.what); }

// Writes in the host's byte order, which agrees with the decks' default order on a little-endian
// host. There is no bounds check: `at + 4` must not exceed the size.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Keeps the XOR at 0 after a word was changed.
void rebalance(std::vector<std::uint8_t>& b, std::uint32_t oldWord, std::uint32_t newWord) {
  // Changing a word from 64 to 68 flips the total by 64 ^ 68 = 4; flipping the word at 24 by the
  // same 4 cancels it. The refusal then has to come from the check under test, not from the XOR.
  put32(b, 24, get32(b, 24) ^ oldWord ^ newWord);
}

class CorruptWorkItemTest : public WorkItemTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptWorkItemTest, IsRefusedAndChangesNothing) {
  // A good deck goes in first, so that a refused one that still replaced it would show in the
  // stamp and the image.
  ASSERT_EQ(run(deck("first", 1)), 0);
  auto buf = deck("second", 3);
  GetParam().spoil(buf);
  const auto before = image();
  std::string text;
  EXPECT_EQ(run(buf, &text, GetParam().length), IXO_RC_BAD_WORKITEM) << GetParam().what;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Work item refused: ", 0), 0u) << text;
  EXPECT_EQ(e->deckStamp, "first");
  EXPECT_EQ(image(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CorruptWorkItemTest,
    ::testing::Values(
        Corruption{"short", [](std::vector<std::uint8_t>&) {}, 27},
        Corruption{"bom",
                   [](std::vector<std::uint8_t>& b) {
                     b[0] ^= 0xFF;
                     // Byte 24 has the same place in its word as byte 0, so the two flips cancel
                     // in the XOR.
                     b[24] ^= 0xFF;
                   },
                   -1},
        Corruption{"declared_longer",
                   [](std::vector<std::uint8_t>& b) {
                     const std::uint32_t old = get32(b, 8);
                     put32(b, 8, old + 4);
                     rebalance(b, old, old + 4);
                   },
                   -1},
        Corruption{"declared_too_small",
                   [](std::vector<std::uint8_t>& b) {
                     const std::uint32_t old = get32(b, 8);
                     // 20 is below the 28 bytes of even an empty container.
                     put32(b, 8, 20);
                     rebalance(b, old, 20);
                   },
                   -1},
        Corruption{"bad_xor", [](std::vector<std::uint8_t>& b) { b[b.size() - 1] ^= 0x01; }, -1},
        Corruption{"cut_tail", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 4); }, -1},
        Corruption{"trailing_garbage",
                   [](std::vector<std::uint8_t>& b) {
                     // The size declared at offset 8 is left alone, so the buffer runs four bytes
                     // past it.
                     b.insert(b.end(), {1, 2, 3, 4});
                   },
                   -1},
        Corruption{"event_data_kind",
                   [](std::vector<std::uint8_t>& b) {
                     const std::uint32_t old = get32(b, 4);
                     put32(b, 4, IXO_QXT_KIND_EVENT_DATA);
                     rebalance(b, old, IXO_QXT_KIND_EVENT_DATA);
                   },
                   -1},
        Corruption{"negative_length", [](std::vector<std::uint8_t>&) {}, -2}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WorkItemTest, ADeckWithoutALevelIsRefused) {
  std::string text;
  EXPECT_EQ(run(container(IXO_QXT_KIND_LOGIC_DECK, {{IXO_QXT_SEC_STAMP, "x"}}), &text), IXO_RC_BAD_WORKITEM);
  EXPECT_FALSE(e->deckLoaded);
}

TEST_F(WorkItemTest, ANullBufferIsRefused) {
  char* out = nullptr;
  // The length of 40 is above the 28-byte minimum, so a length that is too short cannot explain
  // the refusal.
  EXPECT_EQ(IXOinsExecuteWorkitem(e, nullptr, 40, &out, nullptr), IXO_RC_BAD_WORKITEM);
  std::free(out);
}

TEST_F(EngineTest, ARedoneConfirmationEndsTheWorkItemAgain) {
  ASSERT_EQ(IXOinsStartWorkitem(e), 0);
  EXPECT_EQ(IXOinsStartWorkitem(e), IXO_RC_NOTHING);
  char* out = nullptr;
  unsigned len = 0;
  EXPECT_EQ(IXOinsEndWorkitem(e, &out, &len), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, len),
            "Work item 1 ended: Evaluation 1: 0 changed resources, 0 visited in 0 components, 0 orders, 0 "
            "observations; 0 orders queued\n");
  std::free(out);
  EXPECT_EQ(IXOinsEvaluate(e), 0);
  // Ending again needs no new start: it returns 0 after another evaluation, and both output
  // pointers may be null.
  EXPECT_EQ(IXOinsEndWorkitem(e, nullptr, nullptr), 0);
  EXPECT_EQ(IXOinsEvaluate(e), 0);
  EXPECT_EQ(IXOinsEndWorkitem(e, nullptr, nullptr), 0);
  // Each end evaluates once by itself: end 1, evaluate 2, end 3, evaluate 4, end 5. The starts add
  // none.
  EXPECT_EQ(e->model->evaluations, 5u);
  EXPECT_EQ(AgentQueueHasMoreOrders(queue), 0);  // no decisions yet, so no orders
}

}  // namespace
}  // namespace wexae_test
