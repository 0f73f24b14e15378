// The program frame of the external publishers: its arguments, the cluster
// query, the program's reading loop, and the test publisher program on the
// frame started by its plug-in through the daemon's calls.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pub_test_root.h"
#include "publisher/PubClusterQuery.h"
#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubExternal.h"
#include "publisher/PubMQ.h"
#include "publisher/PubModule.h"
#include "publisher/PubProgram.h"
#include "publisher/PubProgramStream.h"
#include "publisher/PubPublisher.h"
#include "publisher/PubStreamReader.h"

namespace {
namespace pubprog {

using Lines = std::vector<std::string>;

// ---- arguments ------------------------------------------------------------

TEST(PubProgramArgs, AbsentPositionsKeepTheirDefaultsAndOnlyOneIsAutomatic) {
  // Each argv starts with the program name, so the configuration path is at index 1, the name at
  // 2, the test mode at 3 and the automation mode at 4. A missing automation mode counts as 1,
  // while a given one is 1 for exactly "1": "2", "1 " and the empty string all give 0.
  struct Case {
    std::vector<const char*> argv;
    const char* config;
    const char* name;
    const char* test;
    int automation;
  } cases[] = {
      {{"p", "/c"}, "/c", "VEK", "false", 1},
      {{"p", "/c", "N"}, "/c", "N", "false", 1},
      {{"p", "/c", "N", "true"}, "/c", "N", "true", 1},
      {{"p", "/c", "N", "false", "1"}, "/c", "N", "false", 1},
      {{"p", "/c", "N", "false", "0"}, "/c", "N", "false", 0},
      {{"p", "/c", "N", "false", "2"}, "/c", "N", "false", 0},
      {{"p", "/c", "N", "false", "1 "}, "/c", "N", "false", 0},
      {{"p", "/c", "N", "false", ""}, "/c", "N", "false", 0},
  };
  for (const Case& c : cases) {
    // The vectors have no null pointer after the last argument, so the count alone bounds what
    // parse may read.
    const PubProgramArgs a = PubProgramArgs::parse(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(a.configPath, c.config);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.testMode, c.test);
    EXPECT_EQ(a.automationMode, c.automation) << c.argv.back();
  }
  PubProgramArgs a;
  std::string file;
  EXPECT_TRUE(a.traceFileName(file));
  EXPECT_EQ(file, "VEK-Publisher.trace");
  // "-Publisher.trace" is 16 characters, so 239 give a file name of 255, the longest that common
  // file systems accept, and 240 give 256, which is refused.
  a.name = std::string(239, 'n');
  EXPECT_TRUE(a.traceFileName(file));
  a.name = std::string(240, 'n');
  EXPECT_FALSE(a.traceFileName(file));
  // A slash in the name would lead out of the trace directory, so such a name yields no file name
  // at all.
  a.name = "../x";
  EXPECT_FALSE(a.traceFileName(file));
}

// ---- cluster query ---------------------------------------------------------

// A Tarn of peer domains: OpState, OpQuorumState and Name by handle, and
// every failure the query must survive.
struct FakeDomain {
  // In the cases below an opState of 1 is online and 2 is not. The two type fields default to what
  // the query expects; a case changes them to deliver an answer of the wrong type.
  std::uint32_t opState;
  std::uint32_t quorum;
  std::string name;
  qn_data_type_t opStateType = QN_UINT32;
  qn_data_type_t nameType = QN_CHAR_PTR;
};
// The calls that fail, with their codes.
struct Fails {
  // The order matters: the cases fill these by position, so {0, 0, 0, 5, 0} makes the name query
  // fail. Zero means success.
  int startRc = 0, enumerateRc = 0, stateRc = 0, nameRc = 0, quorumRc = 0;
};
// Fails is a base so that a case's codes can be assigned in one step without touching the counters
// or the domains.
struct FakeTarn : Fails {
  std::vector<FakeDomain> domains;
  int sessions = 0, ended = 0, allocated = 0, freed = 0;
  // Answers not yet freed: true for an enumeration.
  std::map<void*, bool> live;
};
// The call table holds plain function pointers, which carry no context, so the fakes find their
// state here. It must be set before getClusterInfo runs with kFake.
FakeTarn* gTarn = nullptr;

// A failed start is not counted, so a caller that then ends no session still satisfies the check
// that ended equals sessions.
int fakeStart(const tn_contact_t*, uint32_t, tn_session_opts_t opts, tn_session_t* s) {
  EXPECT_EQ(opts, TN_SESSION_OPTS_SR_SCOPE);
  if (gTarn->startRc != 0) return gTarn->startRc;
  ++gTarn->sessions;
  *s = reinterpret_cast<tn_session_t>(gTarn);
  return 0;
}
int fakeEnd(tn_session_t) {
  ++gTarn->ended;
  return 0;
}
// One response carries a handle for each domain, and id1 is the domain's index, by which the query
// fakes find it again. On failure neither output is written and nothing is counted, so there is
// nothing to free.
int fakeEnumerate(tn_session_t, tn_enumerate_resp_t** r, uint32_t* count, const char* cls, const char* sel) {
  EXPECT_STREQ(cls, "Quor.PeerDomain");
  EXPECT_EQ(sel, nullptr);
  if (gTarn->enumerateRc != 0) return gTarn->enumerateRc;
  auto* resp = new tn_enumerate_resp_t{};
  resp->tn_rsrc_handle_count = static_cast<uint32_t>(gTarn->domains.size());
  resp->tn_rsrc_hndl = new qn_resource_handle[gTarn->domains.size()]{};
  for (std::size_t i = 0; i < gTarn->domains.size(); ++i)
    resp->tn_rsrc_hndl[i].id1 = static_cast<uint32_t>(i);
  ++gTarn->allocated;
  gTarn->live[resp] = true;
  *r = resp;
  *count = 1;
  return 0;
}
// Builds a response with one attribute and records it as live. A string value is not copied: the
// response points at the text of its FakeDomain, which stays in place while the case runs.
tn_query_resp_t* answer(qn_data_type_t type, qn_value_t value) {
  auto* resp = new tn_query_resp_t{};
  resp->tn_attrs = new tn_attribute_t[1]{};
  resp->tn_attrs[0].tn_at_dtype = type;
  resp->tn_attrs[0].tn_at_value = value;
  resp->tn_attr_count = 1;
  ++gTarn->allocated;
  gTarn->live[resp] = false;
  return resp;
}
// Answers one attribute per call. A name other than "OpState" has to be "OpQuorumState". The
// OpState answer can be given a wrong type, but the quorum answer is always QN_UINT32.
int fakeQueryD(tn_session_t, tn_query_resp_t** r, const qn_resource_handle* h, const char* const* names,
               uint32_t n) {
  EXPECT_EQ(n, 1u);
  const FakeDomain& d = gTarn->domains.at(h->id1);
  qn_value_t v{};
  if (std::strcmp(names[0], "OpState") == 0) {
    if (gTarn->stateRc != 0) return gTarn->stateRc;
    v.u32 = d.opState;
    *r = answer(d.opStateType, v);
  } else {
    EXPECT_STREQ(names[0], "OpQuorumState");
    if (gTarn->quorumRc != 0) return gTarn->quorumRc;
    v.u32 = d.quorum;
    *r = answer(QN_UINT32, v);
  }
  return 0;
}
int fakeQueryP(tn_session_t, tn_query_resp_t** r, const qn_resource_handle* h, const char* const* names,
               uint32_t) {
  EXPECT_STREQ(names[0], "Name");
  if (gTarn->nameRc != 0) return gTarn->nameRc;
  const FakeDomain& d = gTarn->domains.at(h->id1);
  qn_value_t v{};
  // The text belongs to the domain, so fakeFree releases the response and its attribute array but
  // not this pointer.
  v.str = const_cast<char*>(d.name.c_str());
  *r = answer(d.nameType, v);
  return 0;
}
// Null is accepted and ignored. A pointer that is not in the live map fails the test and returns
// before anything is deleted, so a double free is reported instead of corrupting the heap.
void fakeFree(void* p) {
  if (p == nullptr) return;
  const auto it = gTarn->live.find(p);
  ASSERT_NE(it, gTarn->live.end()) << "freed twice or never made";
  ++gTarn->freed;
  // A void pointer doesn't tell its type, and delete needs the right one, so the flag stored at
  // allocation chooses between the two response kinds and their arrays.
  if (it->second) {
    auto* e = static_cast<tn_enumerate_resp_t*>(p);
    delete[] e->tn_rsrc_hndl;
    delete e;
  } else {
    auto* q = static_cast<tn_query_resp_t*>(p);
    delete[] q->tn_attrs;
    delete q;
  }
  // Erased last because the flag is read through this iterator; once it is gone, a second free of
  // the same pointer is caught.
  gTarn->live.erase(it);
}
// Filled by position, so the order has to follow the members of PubTarnCalls.
constexpr PubTarnCalls kFake{&fakeStart, &fakeEnd, &fakeEnumerate, &fakeQueryD, &fakeQueryP, &fakeFree};

// The quorum starts at -7, so -7 in a case means that the query left it alone, as when no domain
// is online. Once one is online the value is mapped: 1 becomes 3, 2 becomes 1, and 0 and 5 stay.
// With an online domain but a failed quorum query the result is 0, not -7. A name failure still
// lets the quorum through.
TEST(PubClusterQuery, TheOnlineDomainsNameAndMappedQuorumAndEveryAnswerFreed) {
  struct Case {
    const char* what;
    std::vector<FakeDomain> domains;
    Fails fails;
    const char* name;
    int quorum;
  } cases[] = {
      {"none online", {{2, 0, "d1"}}, {}, "", -7},
      {"has quorum", {{1, 0, "d1"}}, {}, "d1", 0},
      {"pending becomes 3", {{1, 1, "d1"}}, {}, "d1", 3},
      {"none becomes 1", {{1, 2, "d1"}}, {}, "d1", 1},
      {"another value stays", {{1, 5, "d1"}}, {}, "d1", 5},
      {"the last online wins", {{1, 0, "d1"}, {2, 2, "off"}, {1, 2, "d3"}}, {}, "d3", 1},
      {"a long name is cut at 32", {{1, 0, std::string(40, 'x')}}, {}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0},
      {"a name of another type is no name", {{1, 2, "d1", QN_UINT32, QN_UINT32}}, {}, "", 1},
      {"an OpState of another type ends it", {{1, 0, "d1", QN_CHAR_PTR, QN_CHAR_PTR}}, {}, "", -7},
      {"no session", {{1, 0, "d1"}}, {5, 0, 0, 0, 0}, "", -7},
      {"no enumeration", {{1, 0, "d1"}}, {0, 5, 0, 0, 0}, "", -7},
      {"no OpState", {{1, 0, "d1"}}, {0, 0, 5, 0, 0}, "", -7},
      {"no name", {{1, 2, "d1"}}, {0, 0, 0, 5, 0}, "", 1},
      {"no quorum answer", {{1, 2, "d1"}}, {0, 0, 0, 0, 5}, "d1", 0},
  };
  publisher_setStdoutTrace(false);
  for (const Case& c : cases) {
    FakeTarn tarn;
    // The cast assigns the failure codes alone; the counters of the new FakeTarn stay at zero.
    static_cast<Fails&>(tarn) = c.fails;
    tarn.domains = c.domains;
    gTarn = &tarn;
    char name[kPubDomainNameSize];
    // The buffer then holds no terminating zero, so the cases that expect an empty name show that
    // getClusterInfo ends the string itself, even when it finds no domain.
    std::memset(name, 'z', sizeof name);
    int quorum = -7;
    getClusterInfo(name, &quorum, kFake);
    EXPECT_STREQ(name, c.name) << c.what;
    EXPECT_EQ(quorum, c.quorum) << c.what;
    // Holds for the failing cases too: with startRc set both counts are 0, and with a later
    // failure the opened session must still be ended.
    EXPECT_EQ(tarn.ended, tarn.sessions) << c.what << ": a session left open";
    EXPECT_EQ(tarn.freed, tarn.allocated) << c.what << ": an answer not freed";
    EXPECT_TRUE(tarn.live.empty()) << c.what;
  }
  // The last FakeTarn went out of scope with the loop, so the pointer must not be kept.
  gTarn = nullptr;
  publisher_setStdoutTrace(true);
}

// ---- the program's reading loop --------------------------------------------

// A stream of records as the daemon writes them.
struct Stream {
  std::string bytes;
  void marker() { bytes.append(kPubMarker, PubStreamReader::kMarkerSize); }
  // The struct is copied as raw bytes with its column text inside, so the caller may delete the
  // row straight afterwards.
  void row(const ixo_evt_table_row_t* r) {
    marker();
    bytes.append(reinterpret_cast<const char*>(r), sizeof *r);
  }
  // The reader gets its own copy of the bytes and a shared read position, so copies of the
  // callable go on from the same place and rows added to the Stream later are not seen.
  PubStreamReader reader() {
    auto at = std::make_shared<std::size_t>(0);
    auto data = std::make_shared<std::string>(bytes);
    return PubStreamReader([at, data](void* buffer, std::size_t size) -> ssize_t {
      // At the end of the data this is 0, which the reader takes as the end of the stream.
      const std::size_t n = std::min(size, data->size() - *at);
      std::memcpy(buffer, data->data() + *at, n);
      *at += n;
      return static_cast<ssize_t>(n);
    });
  }
};

// The caller owns the row and gives it back through PubData::deleteQXTTableRow.
ixo_evt_table_row_t* newRow() {
  ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubData::resetQXTTableRow(r);
  return r;
}

// A resource-status row named `name`.
ixo_evt_table_row_t* resourceRow(const char* name, const char* domain = "dom") {
  // Column 4 is the event category, 8 the resource name and 3 the domain. A null domain leaves
  // column 3 as the reset left it.
  ixo_evt_table_row_t* r = newRow();
  PubData::setCol(r, 4, 20, nullptr);
  PubData::setCol(r, 8, 0, name);
  if (domain != nullptr) PubData::setCol(r, 3, 0, domain);
  return r;
}

// A domain-status row: the automation manager's start (0), stop (1), or
// another domain status (2) with its quorum and automation mode.
ixo_evt_table_row_t* domainRow(int kind, int quorum = 0, int automation = 1) {
  // Columns 15 and 17 are set for each kind, so a start or stop row also carries a quorum and an
  // automation mode of its own, which the tests use to see whether the loop keeps or replaces
  // them.
  ixo_evt_table_row_t* r = newRow();
  PubData::setCol(r, 15, quorum, nullptr);
  PubData::setCol(r, 17, automation, nullptr);
  if (kind < 2) {
    PubData::createAutomationManagerEventAttributes(r, kind, "dom");
  } else {
    PubData::setCol(r, 4, 23, nullptr);
    PubData::setCol(r, 5, 0, "[QuorumChanged]");
  }
  return r;
}

// What a publisher consumed: "name" for a resource, "start q a domain" /
// "stop q a domain" for the automation manager's events.
class Recorder : public PubPublisher {
 public:
  // Takes over the row and deletes it. The line is built first because the domain and name
  // pointers lead into the row, and the delete comes before the possible throw so that a failing
  // publish leaks nothing.
  void publish(void* event) override {
    auto* r = static_cast<ixo_evt_table_row_t*>(event);
    std::string line;
    const char* domain = PubData::getQXTTableRowStrVal(r, 3);
    if (PubProgramStream::isStartEvent(r) || PubProgramStream::isStopEvent(r))
      line = std::string(PubProgramStream::isStartEvent(r) ? "start " : "stop ") +
             std::to_string(PubData::getQXTTableRowIntVal(r, 15)) + " " +
             std::to_string(PubData::getQXTTableRowIntVal(r, 17)) + " " + (domain ? domain : "");
    else
      line = PubData::getQXTTableRowStrVal(r, 8) ? PubData::getQXTTableRowStrVal(r, 8) : "?";
    PubData::deleteQXTTableRow(r);
    {
      std::lock_guard<std::mutex> g(m);
      got.push_back(line);
      // failAt counts from 1 and the event is recorded before the throw: with 2, the second event
      // is still in got.
      if (failAt != 0 && got.size() == failAt) throw PubError(131, "publish failed");
    }
    if (holdFirst && got.size() == 1) {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [this] { return !holdFirst; });
    }
  }
  // The flag changes under the mutex that the wait's condition is checked under, so the wake-up
  // can't be lost between the consumer's check and its sleep.
  void release() {
    std::lock_guard<std::mutex> g(m);
    holdFirst = false;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  Lines got;
  std::size_t failAt = 0;
  bool holdFirst = false;
};

class ProgramStream : public testing::Test {
 protected:
  void SetUp() override { publisher_setStdoutTrace(false); }
  void TearDown() override { publisher_setStdoutTrace(true); }
  // Runs the loop over `s` with a consumer thread; what it consumed.
  Lines run(Stream& s, PubProgramStream* configured = nullptr) {
    // The queue is given releaseRow so that it can free rows which no publisher takes.
    PubMQ queue(&PubProgramStream::releaseRow);
    std::thread consumer([&] { queue.startQueue(&rec); });
    PubProgramStream own(s.reader());
    PubProgramStream& loop = configured != nullptr ? *configured : own;
    // No waiting time at the stop, so a run takes no longer than its events need.
    loop.setStopWait(std::chrono::milliseconds(0));
    EXPECT_EQ(loop.processStream(nullptr, &queue), 0);
    // The recorder is filled by the consumer thread, so its lines are complete, and may be read
    // without the lock, only after the join.
    consumer.join();
    return rec.got;
  }
  // Takes over the row: it is written to the stream and deleted.
  void add(Stream& s, ixo_evt_table_row_t* r) {
    s.row(r);
    PubData::deleteQXTTableRow(r);
  }
  Recorder rec;
};

TEST_F(ProgramStream, ADomainKnownAtTheStartGivesTheStartEventAndTheStreamsAreIgnored) {
  Stream s;
  add(s, resourceRow("a"));
  add(s, domainRow(0, 1, 0));
  add(s, resourceRow("b"));
  PubProgramStream loop(s.reader());
  // With a name set beforehand the loop publishes "start 3 0 dom" before the first record. The
  // stream's own start row, with quorum 1, neither appears nor changes the state: the closing stop
  // still says 3 and 0.
  loop.setDomainName("dom");
  loop.setOpQuorumState(3);
  loop.setAutomationMode(0);
  EXPECT_EQ(run(s, &loop), (Lines{"start 3 0 dom", "a", "b", "stop 3 0 dom"}));
}

TEST_F(ProgramStream, WithoutADomainTheStreamsStartEventsGoOnWithTheRememberedState) {
  Stream s;
  // This domain begins with "ZENOR" and is passed over, so "dom" is learnt from the next row. The
  // later "other" doesn't replace it, as the closing stop event shows. The domain status row has
  // no name in column 8, so the recorder writes it as "?".
  add(s, resourceRow("a", "ZENOR_internal"));
  add(s, resourceRow("b", "dom"));
  add(s, domainRow(2, 1, 0));
  add(s, domainRow(0, 0, 1));
  add(s, resourceRow("c", "other"));
  // No start event before the first record; the domain is learnt from the
  // first record not of the daemon's own ("ZENOR"); the stream's start
  // event carries the quorum and mode of the domain status before it.
  EXPECT_EQ(run(s), (Lines{"a", "b", "?", "start 1 0 dom", "c", "stop 1 0 dom"}));
}

TEST_F(ProgramStream, TheDaemonsStopEventEndsTheReadingAndIsReplacedByTheProgramsOwn) {
  Stream s;
  add(s, resourceRow("a"));
  add(s, domainRow(1));
  // Sits behind the stop event and must not be read. The expected lines also hold a single stop,
  // so the daemon's event and the program's own are not both delivered.
  add(s, resourceRow("never"));
  EXPECT_EQ(run(s), (Lines{"a", "stop 0 1 dom"}));
}

TEST_F(ProgramStream, AFailedPublisherEndsTheReadingAndNothingLeaks) {
  Stream s;
  for (const char* n : {"a", "b", "c", "d"}) add(s, resourceRow(n));
  // The consumer ends on its second event, so neither "c" and "d" nor a closing stop event reach
  // the recorder, and processStream still returns 0.
  rec.failAt = 2;
  EXPECT_EQ(run(s), (Lines{"a", "b"}));
}

TEST_F(ProgramStream, AQueueThatDroppedItsEventsIsFollowedByAStopAndAStart) {
  // The consumer holds its first event while the stream fills the queue
  // past its size; everything queued is dropped and the gap is marked.
  const int n = PubMQ::PUB_MQ_QUEUE_SIZE_MAX + 2;
  ixo_evt_table_row_t* r = resourceRow("x");
  auto next = std::make_shared<int>(0);
  auto offset = std::make_shared<std::size_t>(0);
  auto record = std::make_shared<std::string>();
  // Makes the records as they are asked for instead of holding the whole stream in memory. The
  // captured row is reused with a new name for each record, so it may be deleted only once the
  // producer has been joined.
  PubStreamReader reader([=](void* buffer, std::size_t size) -> ssize_t {
    // True on the first call, when both are 0, and whenever the last record has been handed out in
    // full; the next of r0 to r(n-1) is then built.
    if (*offset == record->size()) {
      if (*next == n) return 0;
      PubData::setCol(r, 8, 0, ("r" + std::to_string((*next)++)).c_str());
      record->assign(kPubMarker, PubStreamReader::kMarkerSize);
      record->append(reinterpret_cast<const char*>(r), sizeof *r);
      *offset = 0;
    }
    const std::size_t k = std::min(size, record->size() - *offset);
    std::memcpy(buffer, record->data() + *offset, k);
    *offset += k;
    return static_cast<ssize_t>(k);
  });
  // Set before the consumer starts, or the first event could pass without being held.
  rec.holdFirst = true;
  PubMQ queue(&PubProgramStream::releaseRow);
  std::thread consumer([&] { queue.startQueue(&rec); });
  PubProgramStream loop(std::move(reader));
  loop.setDomainName("dom");
  loop.setStopWait(std::chrono::milliseconds(0));
  // The loop needs its own thread because this one has to watch for the overflow and then let the
  // consumer go.
  std::thread producer([&] { loop.processStream(nullptr, &queue); });
  // Until the overflow has happened: the queue then holds the stop/start
  // pair and what followed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline keeps the test from hanging if no overflow comes; the check for dropped events
  // then fails.
  while (queue.dropped() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Has to come before the joins, also after a timeout: a consumer still held would never finish.
  rec.release();
  producer.join();
  consumer.join();
  PubData::deleteQXTTableRow(r);
  // The fatal checks wait until both threads are joined, since returning with a joinable
  // std::thread would end the whole process.
  ASSERT_GT(queue.dropped(), 0u);
  // At least the held start, the stop and start around the gap, and the closing stop.
  ASSERT_GE(rec.got.size(), 4u);
  EXPECT_EQ(rec.got[0], "start 0 1 dom");
  const auto stop = std::find(rec.got.begin(), rec.got.end(), "stop 0 1 dom");
  ASSERT_NE(stop, rec.got.end());
  ASSERT_NE(stop + 1, rec.got.end());
  EXPECT_EQ(*(stop + 1), "start 0 1 dom");
  EXPECT_EQ(rec.got.back(), "stop 0 1 dom");
}

TEST_F(ProgramStream, WithoutAQueueEveryRecordGoesToThePlugin) {
  Stream s;
  add(s, resourceRow("a"));
  add(s, domainRow(1));
  add(s, resourceRow("b"));
  // The callback is a plain function pointer and its lambda can't capture, so the result has to be
  // static; it is cleared in case the test is repeated in one process.
  static Lines got;
  got.clear();
  pub_plugin_publish_fn publish = [](PubModule*, ixo_evt_table_row_t* row) {
    const char* n = PubData::getQXTTableRowStrVal(row, 8);
    got.push_back(PubProgramStream::isStopEvent(row) ? "stop" : n != nullptr ? n : "?");
    return 0;
  };
  PubProgramStream loop(s.reader());
  loop.setStopWait(std::chrono::milliseconds(0));
  EXPECT_EQ(loop.processStream(nullptr, nullptr, publish), 0);
  // Unlike with a queue, the stop row doesn't end the reading: "b" still arrives, and the loop
  // adds its own stop at the end of the stream.
  EXPECT_EQ(got, (Lines{"a", "stop", "b", "stop"}));
}

// ---- the test publisher program ---------------------------------------------

class PubProgramTest : public pubtest::Root {
 protected:
  void SetUp() override {
    // The root directory is made here, so the log path can be built only afterwards.
    Root::SetUp();
    log = root + "/consumed.log";
  }
  // The plug-in configuration file of the test program (its path below
  // the node's path root).
  std::string conf(const std::string& extra = "") {
    // Returns the path without the root, as the program expects it, while the log file is given
    // with its full path. A later call replaces the file.
    writeFile("/etc/plug/ext.conf",
              "Program=" + std::string(QN_PUB_TEST_PUBLISHER) + "\nLogFile=" + log + "\n" + extra, 0600);
    return "/etc/plug/ext.conf";
  }
  Lines consumed() {
    std::ifstream in(log);
    Lines out;
    // Drops the first word of each line. A line without a space is kept whole, because npos + 1
    // wraps to 0. If the log doesn't exist the result is empty.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // The test program run with `args` to its end: its exit status and its
  // standard output.
  int runProgram(const std::vector<std::string>& args, std::string* out) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // The child leaves through execv or _exit, never by returning, so it can't go on running the
    // parent's tests. Status 127 means that the program couldn't be started.
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<char*> argv{const_cast<char*>(QN_PUB_TEST_PUBLISHER)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    // The output is read to its end before the wait, so a program that fills the pipe can't block
    // forever. The end comes only because the parent has closed its own copy of the write end.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out->append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A program ended by a signal gives 128 plus the signal number, as in a shell, which keeps it
    // apart from an ordinary exit with 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string traceDir() { return root + "/var/qn/IW/log/tn/Quor.Morvane"; }
  std::string log;
};

TEST_F(PubProgramTest, RowsWrittenByTheDaemonSideAreConsumedInOrderBetweenInitAndDestroy) {
  const std::string c = conf();
  PubExternal ext(QN_PUB_TEST_PUBLISHER, PubExternal::programArgs(c, "TP", false, 1));
  for (const char* n : {"r1", "r2", "r3"}) {
    ixo_evt_table_row_t* r = resourceRow(n);
    // publish leaves the row with the caller, who deletes it.
    ASSERT_EQ(ext.publish(r), 0);
    PubData::deleteQXTTableRow(r);
  }
  // The end of its input ends the program, after its own stop event.
  EXPECT_EQ(ext.stopExternProcess(std::chrono::milliseconds(20000)), 0);
  // Read only after the program has ended, when its log is complete.
  const Lines got = consumed();
  ASSERT_EQ(got.size(), 6u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], "init");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(got[1 + i].rfind("event category=20 name=r" + std::to_string(i + 1), 0), 0u) << got[1 + i];
  EXPECT_NE(got[4].find("reason=[StoppedAutomationManager"), std::string::npos) << got[4];
  // The program was told no domain; it learnt "dom" from the resource rows.
  EXPECT_NE(got[4].find("domain=dom"), std::string::npos) << got[4];
  EXPECT_EQ(got[5], "destroy");
  // Its trace, below the node's path root.
  EXPECT_TRUE(std::filesystem::exists(traceDir() + "/TP-Publisher.trace"));
}

TEST_F(PubProgramTest, ThePluginLibraryStartsTheProgramThroughTheDaemonsCalls) {
  conf();
  // The module is given this path without the root, while the file is copied to the same path
  // below it.
  const std::string lib = "/lib/ext.so";
  std::filesystem::copy_file(QN_PUB_TEST_EXTERNAL_PLUGIN, root + lib);
  ::chmod((root + lib).c_str(), 0755);
  PubModule m;
  m.setPublisherName("TP");
  m.addParam("LIBRARYPATH", lib.c_str());
  m.addParam("CONFIGPATH", "/etc/plug/ext.conf");
  m.addParam("CLUSTER_NAME", "dom");
  // Checking the library must not start the publisher, so the missing log is looked for before
  // initDLL really starts it.
  m.testDLL();
  EXPECT_FALSE(std::filesystem::exists(log)) << "the test started the publisher";
  m.initDLL();
  ixo_evt_table_row_t* r = resourceRow("r1");
  m.publish(r);
  PubData::deleteQXTTableRow(r);
  // Destroy sends the automation manager's stop event: the program's
  // reading ends there, and the program ends.
  m.destroyDLL();
  const Lines got = consumed();
  // Init, one event, one stop and destroy: the stop event sent by destroyDLL and the program's own
  // appear as a single line.
  ASSERT_EQ(got.size(), 4u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], "init");
  EXPECT_EQ(got[1].rfind("event category=20 name=r1", 0), 0u) << got[1];
  EXPECT_NE(got[2].find("reason=[StoppedAutomationManager"), std::string::npos) << got[2];
  EXPECT_EQ(got[3], "destroy");
}

TEST_F(PubProgramTest, TestModeAnswersTheProgramsExitStatus) {
  struct Case {
    const char* extra;
    // An exit status of 0 is answered with 0, and 3 with -1, not with the status itself.
    int rc;
  } cases[] = {{"", 0}, {"TestResult=0\n", 0}, {"TestResult=3\n", -1}};
  for (const Case& k : cases) {
    const std::string c = conf(k.extra);
    PubExternal ext(QN_PUB_TEST_PUBLISHER, PubExternal::programArgs(c, "TP", true, 1));
    ext.setTestMode(true, std::chrono::milliseconds(20000));
    EXPECT_EQ(ext.checkExternProcess(), k.rc) << k.extra;
    EXPECT_EQ(ext.pid(), -1) << "the test's program was not reaped";
  }
  EXPECT_FALSE(std::filesystem::exists(log)) << "a test started the publisher";
  // A program that does not end within the bound is ended and fails.
  PubExternal hangs(QN_PUB_TEST_CONSUMER, {root + "/h.log", "noread"});
  hangs.setTestMode(true, std::chrono::milliseconds(300));
  EXPECT_EQ(hangs.checkExternProcess(), -1);
  EXPECT_EQ(hangs.pid(), -1);
  // One ended by a signal fails too.
  PubExternal killed("/bin/sh", {"-c", "kill -9 $$"});
  // In the shell "$$" is its own process id, so the started process kills itself. The long bound
  // shows that the failure comes from the signal and not from a timeout.
  killed.setTestMode(true, std::chrono::milliseconds(20000));
  EXPECT_EQ(killed.checkExternProcess(), -1);
}

TEST_F(PubProgramTest, WithoutArgumentsTheUsageAndNoTrace) {
  std::string out;
  EXPECT_EQ(runProgram({}, &out), 1);
  EXPECT_EQ(out,
            "Publisher trace: Event Publisher\n"
            "Publisher trace:  usage: Do not start this program manually.\n"
            "Publisher trace:         This program starts automatically if needed.\n");
  // The missing directory shows that the arguments are checked before a trace is opened.
  EXPECT_FALSE(std::filesystem::exists(traceDir()));
}

TEST_F(PubProgramTest, ANameTooLongForItsTraceFileEndsTheProgramWithOne) {
  // The configuration is valid, so the name of 240 characters is the one reason left for the exit
  // status 1.
  conf();
  std::string out;
  EXPECT_EQ(runProgram({"/etc/plug/ext.conf", std::string(240, 'n'), "false", "1"}, &out), 1);
  EXPECT_FALSE(std::filesystem::exists(log)) << "the publisher started";
}

TEST_F(PubProgramTest, APluginWhoseInitFailsEndsTheProgramWithOne) {
  // No "LogFile": the test plug-in's init fails.
  writeFile("/etc/plug/bad.conf", "Program=x\n");
  std::string out;
  // Status 1 is the program's own exit: a failed start would give 127 and a signal more than 128.
  EXPECT_EQ(runProgram({"/etc/plug/bad.conf", "TP", "false", "1"}, &out), 1);
}

}  // namespace pubprog
}  // namespace
