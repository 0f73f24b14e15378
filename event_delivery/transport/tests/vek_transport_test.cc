/*
 * Checks the transport layer from configuration parsing, through the file, console and empty
 * operation sets, up to the controller that picks a transport for each event. Each test gets a
 * handle with its own configuration and a temporary directory named by QN_ROOT, below which
 * configured paths such as "/b" are resolved. The transport tests drive a record directly through
 * its operation table: create, init, send or receive, close, destroy. The controller tests
 * evaluate the transport list, build and activate it, and then go through tc_put_f and tc_get_f.
 * The environment variable is shared by the whole process, so these tests cannot run side by side
 * in threads.
 */
#include "vek_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ed_tc.h"
#include "vek_api.h"
#include "vek_config_internal.h"
#include "vek_handle.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file. Binary mode
// keeps the \x01 end bytes and the rest unchanged.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A handle record with its own configuration and a temporary root.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/edc_transport_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    handle_.agentInfo = agent_info_new();
  }
  void TearDown() override {
    vek_free_transport_names(&handle_);
    // Frees as many entries as locationCount says, so a test that frees a location itself must
    // lower the count as well.
    for (int i = 0; i < handle_.locationCount; i++) free(handle_.serverLocations[i]);
    agent_info_free(handle_.agentInfo);
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  void Set(const std::string& key, const std::string& value) {
    agent_setenv(handle_.agentInfo, key.c_str(), value.c_str());
  }
  // A file transport record bound to the handle, created and initialised.
  Transport_t* FileTransport(const std::string& channel, int mode = VEK_DELIVERY_SEND) {
    Transport_t* t = newTransport();
    t->handle = &handle_;
    t->info->deliveryMode = mode;
    // With an empty channel name the record keeps no channel at all, which is how the path
    // fallback is reached.
    if (!channel.empty()) {
      t->info->channelCount = 1;
      // Two zeroed entries: the name and a null that ends the list.
      t->info->channelNames = static_cast<char**>(calloc(2, sizeof(char*)));
      t->info->channelNames[0] = strdup(channel.c_str());
    }
    // Fills the operation table, so it has to come before the calls through t->ops. The checks are
    // EXPECT because the ASSERT macros do not compile in a function that returns a value.
    EXPECT_EQ(setforFileTransport(t), 0);
    EXPECT_EQ(t->ops.create(t->info), VEK_TS_ACTIVE);
    EXPECT_EQ(t->ops.init(t->info), VEK_TS_ACTIVE);
    return t;
  }
  // Returns what the transport reports: the byte count when the event was taken, 0 when it was
  // not. The packet is destroyed either way.
  static int Send(Transport_t* t, const std::string& bytes) {
    TransportData* d = newTransportData();
    setTransportData_wnull(d, bytes.data(), static_cast<long>(bytes.size()));
    int rc = t->ops.send(t->info, d);
    destroyTransportData(d);
    return rc;
  }
  // Copies the event out before the packet is destroyed. Any result of 0 or less gives an empty
  // string, so a test that needs the exact result passes rc_out.
  static std::string Receive(Transport_t* t, int* rc_out = nullptr) {
    TransportData* d = newTransportData();
    int rc = t->ops.receive(t->info, d);
    std::string out = rc > 0 ? std::string(d->data, static_cast<size_t>(d->length)) : std::string();
    destroyTransportData(d);
    if (rc_out) *rc_out = rc;
    return out;
  }
  // The record goes last because close and destroy still work on its info.
  static void Release(Transport_t* t) {
    t->ops.close(t->info);
    t->ops.destroy(t->info);
    destroyTransport_t(t);
  }
  fs::path root_;
  VekHandle handle_{};
};

// " a , b,, c " gives three names, as the gap between the two commas does not count. A list of
// nothing but a blank gives 0 and also drops the names of the earlier evaluation.
TEST_F(TransportTest, TransportListIsTrimmedAndSkipsEmptyItems) {
  Set("TransportList", " a , b,, c ");
  ASSERT_EQ(evaluate_transport_list(&handle_), 3);
  EXPECT_STREQ(handle_.transportNames[0], "a");
  EXPECT_STREQ(handle_.transportNames[1], "b");
  EXPECT_STREQ(handle_.transportNames[2], "c");
  Set("TransportList", " ");
  EXPECT_EQ(evaluate_transport_list(&handle_), 0);
  EXPECT_EQ(handle_.transportNames, nullptr);
}

// Lower case and a trailing blank both miss: "socket" and "FILE " give type 0.
TEST_F(TransportTest, TypeWordsAreExact) {
  struct Case {
    const char* word;
    int type;
    const char* shown;
  };
  const std::vector<Case> cases{{"FILE", 2, "FILE"}, {"SOCKET", 3, "SOCKET"},   {"socket", 0, "unknown"},
                                {"MQ", 4, "MQ"},     {"CONSOLE", 5, "CONSOLE"}, {"IPC", 7, "IPC"},
                                {"SSL", 8, "SSL"},   {"FILE ", 0, "unknown"}};
  for (const Case& c : cases) {
    Set("tType", c.word);
    TransportDefinition* def = getTransportDefinition(&handle_, "t");
    EXPECT_EQ(def->type, c.type) << c.word;
    EXPECT_STREQ(transportToString(def->type), c.shown) << c.word;
    destroyTransportDefinition(def);
  }
  // Types 1 and 6 are gaps in the numbering used above, so they have no word.
  EXPECT_STREQ(transportToString(1), "unknown");
  EXPECT_STREQ(transportToString(6), "unknown");
  EXPECT_EQ(destroyTransportDefinition(nullptr), -1);
}

TEST_F(TransportTest, DefinitionReadsChannelsAndRetries) {
  Set("tType", "FILE");
  Set("tChannels", "c1, c2");
  Set("tRetryInterval", "5");
  Set("tRetryCount", "2");
  TransportDefinition* def = getTransportDefinition(&handle_, "t");
  ASSERT_EQ(def->channelCount, 2);
  EXPECT_STREQ(def->channelNames[1], "c2");
  EXPECT_EQ(def->retryInterval, 5);
  EXPECT_EQ(def->retryCount, 2);
  destroyTransportDefinition(def);
  // An unconfigured name still yields a record, with type 0 and no channels, rather than null. It
  // has to be destroyed like any other.
  TransportDefinition* bare = getTransportDefinition(&handle_, "none");
  EXPECT_EQ(bare->type, 0);
  EXPECT_EQ(bare->channelCount, 0);
  EXPECT_EQ(bare->retryInterval, 0);
  destroyTransportDefinition(bare);
}

// The keys are set in the reverse of the order expected in the output, so the printed order cannot
// come from the order of setting. The password appears as a fixed mask.
TEST_F(TransportTest, ChannelDefinitionKeepsKeyOrderAndMasksSecrets) {
  Set("chFileName", "/x");
  Set("chSSLKeystorePW", "s3cret");
  Set("chPort", "7");
  ChannelDefinition* def = getChannelDefinition(&handle_, "ch");
  EXPECT_STREQ(getChannelValue(def, "FileName"), "/x");
  EXPECT_EQ(getChannelValue(def, "Name"), nullptr);
  EXPECT_EQ(getChannelValue(nullptr, "Name"), nullptr);
  testing::internal::CaptureStdout();
  printChannelDef(def);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[Port] 7\n[SSLKeystorePW] ********\n[FileName] /x\n");
  destroyChannelDefinition(def);
  EXPECT_EQ(std::string(CHANNEL_KEYS[0]), "");
  EXPECT_EQ(std::string(CHANNEL_KEYS[VEK_CHANNEL_KEY_COUNT - 1]), "");
}

// Without FileMode the file is truncated when it is opened, not at each send: "old" disappears,
// but "two" lands behind "one". With FileMode set, even to a word that names no mode, the next
// transport appends to what is there.
TEST_F(TransportTest, SendTruncatesWithoutFileModeAndAppendsWithIt) {
  fs::path file = root_ / "var/ev/events";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "old";
  Set("wFileName", "/var/ev/events");
  Transport_t* t = FileTransport("w");
  EXPECT_EQ(Send(t, "one\x01"), 4);
  EXPECT_EQ(Send(t, "two\x01"), 4);
  Release(t);
  EXPECT_EQ(ReadFile(file), "one\x01two\x01");

  Set("wFileMode", "anything");
  t = FileTransport("w");
  EXPECT_EQ(static_cast<FileTransportLocal*>(t->info->localHandle)->fileMode, VEK_FILE_APPEND);
  EXPECT_EQ(Send(t, "three\x01"), 6);
  Release(t);
  EXPECT_EQ(ReadFile(file), "one\x01two\x01three\x01");
}

// The failure shows up as 0 at the send, while create and init succeed. The refused event is not
// kept, so after the directory appears the file holds just "kept".
TEST_F(TransportTest, UnopenableFileIsNotReportedAsSent) {
  Set("wFileName", "/missing/dir/events");
  Transport_t* t = FileTransport("w");
  EXPECT_EQ(Send(t, "lost\x01"), 0);
  EXPECT_FALSE(fs::exists(root_ / "missing/dir/events"));
  // The next send tries to open it again.
  fs::create_directories(root_ / "missing/dir");
  EXPECT_EQ(Send(t, "kept\x01"), 5);
  Release(t);
  EXPECT_EQ(ReadFile(root_ / "missing/dir/events"), "kept\x01");
}

// A transport that belongs to no handle sends through a send handle made
// for the call from the process-wide configuration: one is made per send
// and none outlives it, and although that configuration buffers events
// (the default), the temporary handle opens no buffer file of its own.
TEST_F(TransportTest, SendWithoutClientHandleUsesATemporaryHandleThatBuffersNothing) {
  // Drops any process-wide configuration from before, so that the following initialisation does
  // not start from it.
  vek_config_reset();
  ASSERT_EQ(vek_agent_init(nullptr), 0);
  // With this directory in place, the missing cache at the end cannot be explained by a missing
  // parent.
  fs::create_directories(root_ / "etc/Sarvo/vek");
  fs::create_directories(root_ / "var/ev");
  Set("wFileName", "/var/ev/events");
  Transport_t* t = FileTransport("w");
  t->handle = nullptr;
  // An arbitrary marker: if making the temporary handles wrote to vek_errno, the value would no
  // longer be there after the sends.
  vek_errno = 4711;
  long live = vek_handle_live_count(), created = vek_handle_created_count();
  EXPECT_EQ(Send(t, "one\x01"), 4);
  EXPECT_EQ(Send(t, "two\x01"), 4);
  // Two sends raise the count of handles ever made by two, while the live count is back where it
  // was, so each was freed.
  EXPECT_EQ(vek_handle_created_count(), created + 2);
  EXPECT_EQ(vek_handle_live_count(), live);
  EXPECT_EQ(vek_errno, 4711) << "the application's last creation result stays";
  Release(t);
  EXPECT_EQ(ReadFile(root_ / "var/ev/events"), "one\x01two\x01");
  EXPECT_FALSE(fs::exists(root_ / "etc/Sarvo/vek/cache"));
  // Leaves no configuration from this root to later tests, as the directory is about to be
  // removed.
  vek_config_reset();
}

// Without a channel the path comes from the first server location, resolved below the root.
// Without a location either, it is the bare word "transport", with no root in front.
TEST_F(TransportTest, PathFallsBackToServerLocationThenTransport) {
  handle_.serverLocations[0] = strdup("/var/loc");
  handle_.locationCount = 1;
  fs::create_directories(root_ / "var");
  Transport_t* t = FileTransport("");
  auto* local = static_cast<FileTransportLocal*>(t->info->localHandle);
  EXPECT_EQ(std::string(local->path), (root_ / "var/loc").string());
  EXPECT_STREQ(local->displayName, "File");
  Release(t);

  free(handle_.serverLocations[0]);
  // Must go with the free above, or TearDown would free the same pointer again.
  handle_.locationCount = 0;
  t = FileTransport("");
  local = static_cast<FileTransportLocal*>(t->info->localHandle);
  EXPECT_STREQ(local->path, "transport");
  Release(t);
}

TEST_F(TransportTest, ReceiveYieldsOneEventPerCall) {
  // The explicit length is 1 + 1 + 1 + 1 + 4 = 8. The literal is split because "\x01b" would be
  // read as a single hex escape.
  std::ofstream(root_ / "in", std::ios::binary) << std::string(
      "a\x01"
      "b\x01"
      "tail",
      8);
  Set("rFileName", "/in");
  Transport_t* t = FileTransport("r", VEK_DELIVERY_RECEIVE);
  EXPECT_EQ(static_cast<FileTransportLocal*>(t->info->localHandle)->fileMode, VEK_FILE_READ);
  EXPECT_EQ(Receive(t), "a\x01");
  EXPECT_EQ(Receive(t), "b\x01");
  // The last piece has no end byte in the file; the transport adds one, so the reader sees a
  // complete event.
  EXPECT_EQ(Receive(t), "tail\x01");
  // Starts at -1 so that the 0 checked below must come from the call: end of file is 0, not an
  // error.
  int rc = -1;
  EXPECT_EQ(Receive(t, &rc), "");
  EXPECT_EQ(rc, 0);
  Release(t);
}

// The 5000 characters and their end byte must come back whole from one call, not in pieces.
TEST_F(TransportTest, ReceiveReadsEventsLongerThanOneChunk) {
  std::string big(5000, 'x');
  std::ofstream(root_ / "big", std::ios::binary) << big << '\x01';
  Set("rFileName", "/big");
  Transport_t* t = FileTransport("r", VEK_DELIVERY_RECEIVE);
  EXPECT_EQ(Receive(t), big + "\x01");
  Release(t);
}

// The event is printed, with its length 2 in the first brackets, yet the send returns 0, which a
// caller reads as not delivered.
TEST_F(TransportTest, ConsolePrintsAndCountsAsNotSent) {
  Set("cName", "Screen");
  Set("cASCII", "YES");
  Transport_t* t = newTransport();
  t->handle = &handle_;
  t->info->channelCount = 1;
  t->info->channelNames = static_cast<char**>(calloc(2, sizeof(char*)));
  t->info->channelNames[0] = strdup("c");
  ASSERT_EQ(setforConsoleTransport(t), 0);
  EXPECT_EQ(t->ops.create(t->info), 0);
  // Capturing starts before init because init already prints the channel line that the test
  // expects.
  testing::internal::CaptureStdout();
  EXPECT_EQ(t->ops.init(t->info), 0);
  EXPECT_EQ(Send(t, "ev"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Working with channel [c]\nScreen: Event: [2] [ev]\n");
  t->ops.destroy(t->info);
  destroyTransport_t(t);
}

// setTransportData_wnull puts a zero behind the bytes without counting it: length 3, zero at index
// 3. setTransportData_raw stores the caller's own pointer.
TEST_F(TransportTest, TransportDataOwnership) {
  TransportData* d = newTransportData();
  EXPECT_EQ(d->length, 0);
  EXPECT_EQ(d->data, nullptr);
  setTransportData_wnull(d, "abc", 3);
  EXPECT_EQ(d->length, 3);
  EXPECT_EQ(d->data[3], '\0');
  char* mine = strdup("xyz");
  setTransportData_raw(d, mine, 3);
  // Despite its name, a set flag marks memory that the packet does not free, so the caller must
  // still release it.
  EXPECT_EQ(d->adopted, 1);
  destroyTransportData(d);  // leaves `mine` alone
  EXPECT_STREQ(mine, "xyz");
  free(mine);
}

// Clearing removes init but leaves connectionStatus callable, and the same record can then be
// given another operation set.
TEST_F(TransportTest, EmptySetsAndClearing) {
  Transport_t* t = newTransport();
  ASSERT_EQ(setforPmoTransport(t), 0);
  EXPECT_NE(t->ops.connectionStatus, nullptr);
  EXPECT_EQ(t->ops.init(t->info), 0);
  clearTransport(t);
  EXPECT_EQ(t->ops.init, nullptr);
  EXPECT_NE(t->ops.connectionStatus, nullptr);
  ASSERT_EQ(setforHlxTransport(t), 0);
  EXPECT_EQ(setforMqTransport(t), 0);
  destroyTransport_t(t);
}

// ---- transport controller ----

class ControllerTest : public TransportTest {
 protected:
  // Evaluates the list anew, so it can be called again in one test once the old controller is
  // destroyed and tc_ is null. The controller must hold as many transports as the list has names.
  void Build(const std::string& list) {
    Set("TransportList", list);
    ASSERT_GT(evaluate_transport_list(&handle_), 0);
    tc_ = TC_create();
    TC_init(tc_);
    tc_->handle = &handle_;
    handle_.transportController = tc_;
    ASSERT_EQ(TC_init_transport_list(tc_), handle_.transportCount);
  }
  // The controller is destroyed before the base class frees the names and configuration of the
  // handle it points to.
  void TearDown() override {
    if (tc_) TC_destroy(tc_);
    TransportTest::TearDown();
  }
  int Put(const std::string& text) { return tc_put_f(&handle_, text.data(), static_cast<long>(text.size())); }
  TransportController* tc_ = nullptr;
};

// The directory for "a" is missing, so each put fails there and moves on to "b", number 2. Moving
// on inside the list is not a wrap, hence wrapCount stays 0.
TEST_F(ControllerTest, FailsOverAndStartsAtThePrimaryEachTime) {
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/no/such/dir/a");
  Set("bType", "FILE");
  Set("bChannels", "cb");
  Set("cbFileName", "/b");
  Build("a,b");
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_SEND), 1);
  EXPECT_EQ(Put("e1\x01"), 3);
  EXPECT_EQ(tc_->lastsuccess_Xport, 2);
  EXPECT_EQ(tc_->currXport, 2);
  EXPECT_EQ(Put("e2\x01"), 3);
  EXPECT_EQ(tc_->wrapCount, 0);
  EXPECT_EQ(ReadFile(root_ / "b"),
            "e1\x01"
            "e2\x01");
}

// Activation succeeds although the file cannot be opened, because without a connection mode the
// file is opened by the first send. Each put then runs off the end of the list once and leaves the
// primary selected again.
TEST_F(ControllerTest, AllFailingWrapsOncePerPut) {
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/no/a");
  Build("a");
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_SEND), 1);
  EXPECT_EQ(Put("e\x01"), -1);
  EXPECT_EQ(tc_->wrapCount, 1);
  EXPECT_EQ(Put("e\x01"), -1);
  EXPECT_EQ(tc_->wrapCount, 2);
  EXPECT_EQ(tc_->currXport, 1);
}

TEST_F(ControllerTest, UnusableSecondTransportLosesTheActiveTransport) {
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/no/a");
  Set("bType", "IPC");
  Build("a,b");
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_SEND), 1);
  EXPECT_EQ(Put("e\x01"), -1);
  // "a" fails to send and "b" cannot be activated, which leaves the handle with no active
  // transport. The next put fails as well.
  EXPECT_EQ(handle_.currentTransport, nullptr);
  EXPECT_EQ(Put("e\x01"), -1);
}

TEST_F(ControllerTest, SslTypeWithoutItsLibraryActivatesWithoutDestinations) {
  // No SSL library is installed under this root: nothing can be secured,
  // so no target is built and no event leaves in the clear.
  Set("sType", "SSL");
  Set("sChannels", "c");
  Set("cServerLocation", "127.0.0.1");
  Set("cPort", "1");
  Build("s");
  EXPECT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_SEND), 1);
  ASSERT_NE(handle_.currentTransport, nullptr);
  // Accepts 0 as well as -1, since either means that no byte was delivered.
  EXPECT_LE(Put("e\x01"), 0);
}

TEST_F(ControllerTest, CertificateValidatorIsRefusedForAFileTransport) {
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/events");
  Build("a");
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_SEND), 1);
  ASSERT_NE(handle_.currentTransport, nullptr);
  EXPECT_EQ(setSSLCertValidator(handle_.currentTransport), -1) << "its record has no validator";
  EXPECT_EQ(handle_.currentTransport->type, VEK_TRANSPORT_FILE);
}

// The file itself is the evidence: no event is put, so it can exist just because activation opened
// it. "Co" differs from "CO" in case alone and has no effect.
TEST_F(ControllerTest, ConnectionModeOpensOnActivationOnlyForExactWords) {
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/opened");
  Set("ConnectionMode", "Co");
  Build("a");
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_SEND), 1);
  EXPECT_FALSE(fs::exists(root_ / "opened"));
  TC_destroy(tc_);
  Set("ConnectionMode", "CO");
  // Cleared so that a failure inside Build does not leave TearDown with the destroyed controller.
  tc_ = nullptr;
  Build("a");
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_SEND), 1);
  EXPECT_TRUE(fs::exists(root_ / "opened"));
}

// Sequence numbers run from 1 to 3, so 0 finds nothing. Selecting 9 returns 0, whereas
// TC_SELECT_LAST returns 3, the number of the transport chosen.
TEST_F(ControllerTest, LookupsBySequenceAndRank) {
  Set("aType", "FILE");
  Set("bType", "FILE");
  Set("cType", "FILE");
  Build("a,b,c");
  EXPECT_EQ(TC_numTransports(tc_), 3);
  EXPECT_EQ(TC_get_transport_byseq(tc_, 0), nullptr);
  EXPECT_NE(TC_get_transport_byseq(tc_, 3), nullptr);
  EXPECT_EQ(TC_get_transport_byrank(tc_, 1), TC_get_transport_byseq(tc_, 1));
  EXPECT_EQ(TC_get_transport_byrank(tc_, 2), TC_get_transport_byseq(tc_, 2));
  EXPECT_EQ(tc_doNewTransport(tc_, 9, nullptr, 0, 0, 2, 1), 0);
  EXPECT_EQ(tc_doNewTransport(tc_, TC_SELECT_LAST, nullptr, 0, 0, 2, 1), 3);
}

TEST_F(ControllerTest, ReceivePollsTheActiveTransport) {
  std::ofstream(root_ / "in", std::ios::binary) << "x\x01y\x01";
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/in");
  Build("a");
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_RECEIVE), 1);
  long len = 0;
  // Hands over one event per call with its length in len. The caller owns the returned buffer and
  // must free it.
  char* e = tc_get_f(&handle_, 0, &len);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e, static_cast<size_t>(len)), "x\x01");
  free(e);
  e = tc_get_f(&handle_, 0, &len);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e, static_cast<size_t>(len)), "y\x01");
  free(e);
  // At the end of the file the result is null and len is set back to 0, so the length of the
  // previous event does not linger.
  EXPECT_EQ(tc_get_f(&handle_, 0, &len), nullptr);
  EXPECT_EQ(len, 0);
}

}  // namespace
