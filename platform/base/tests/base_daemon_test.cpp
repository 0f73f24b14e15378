/*
 * Exercises the daemon base class by passing requests to dispatchRequest and checking which
 * handler ran, what the call returned and what text came back. A typical test fills a DaeRequest,
 * hands it over with a recording sink, then compares the sink's text and the state the daemon
 * kept. Handlers reply through dae_inform_printf, which takes no sink, so the tests also pin down
 * that the requester is tied to the thread handling the request. Stops, trace levels and refused
 * requests are checked through the default handlers, routing through overridden ones.
 */
#include "moxa_base/CDaemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base_test_util.h"

namespace moxa_base {
namespace {

// Collects replies in order, so one sink used for several requests holds their texts joined
// together. It has no lock of its own: give each serving thread its own sink and read the text
// after that thread is joined.
class RecordingSink : public DaeReplySink {
 public:
  bool reply(std::string_view text) override {
    // Refused text is not kept; the handler sees the refusal as -1 from dae_inform_printf.
    if (!reachable) return false;
    text_.append(text);
    return true;
  }
  const std::string& text() const { return text_; }
  bool reachable = true;

 private:
  std::string text_;
};

// The least daemon: a loop that only waits for the stop.
class BaseDaemon : public CDaemon {
 public:
  // The trace test depends on these strings: after trace on, Info of _BDT stands at 255 as in the
  // last one, and after trace off at 1 as in the middle one.
  BaseDaemon() : CDaemon("Qn.Test", "*:Errors=1,_BDT:Info=1", "*:*=255") {}
  // Returns at once with the recorded exit code, so a test can call it on its own thread after the
  // stop.
  int handleKDR(int) override { return getExitCode(); }
};

// Records which handler a request reached, and with what.
class RoutingDaemon : public CDaemon {
 public:
  RoutingDaemon() : CDaemon("Qn.Route", "", "") {}
  std::string called;

  int handleKDR(int) override { return 0; }
  // The stop overrides drop note's 40 and never call stopExecution, so a routed stop leaves a
  // record but does not end the daemon.
  void stopNormal() override { note("stopNormal"); }
  void stopForce() override { note("stopForce"); }
  int stopCancel(int arg) override { return note("stopCancel " + std::to_string(arg)); }
  int traceOn(int level) override { return note("traceOn " + std::to_string(level)); }
  int traceOff() override { return note("traceOff"); }
  int refresh() override { return note("refresh"); }
  int getStatus() override { return note("getStatus"); }
  int otherRequest(short req, short p1, short p2, const void* p3, int p3size) override {
    // p3 is read as a C string, which holds only because the dispatcher ends the data with a zero.
    return note("otherRequest " + std::to_string(req) + " " + std::to_string(p1) + " " + std::to_string(p2) +
                " " + (p3 ? static_cast<const char*>(p3) : "(null)") + " " + std::to_string(p3size));
  }
  // Here and in debugControl the text is used without a null test, so a case routed to them must
  // carry data.
  int traceDetail(char* spec) override { return note(std::string("traceDetail ") + spec); }
  int debugControl(char* cmd) override { return note(std::string("debugControl ") + cmd); }

 private:
  // The 40 marks a result that came from a handler; the routing test looks for it in
  // dispatchRequest's return value.
  int note(const std::string& what) {
    called = what;
    dae_inform_printf("handled %s\n", what.c_str());
    return 40;
  }
};

struct RouteCase {
  const char* name;
  std::int16_t request;
  std::int16_t parm1;
  const char* data;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of the struct's raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RequestRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RequestRouting, ReachesItsHandlerWhoseRepliesGoToTheRequester) {
  const RouteCase& c = GetParam();
  RoutingDaemon d;
  RecordingSink sink;
  DaeRequest req;
  req.request = c.request;
  req.parm1 = c.parm1;
  // Fixed for all cases, so it shows up as the third number in the otherRequest texts: 776 with
  // parm1 1 and "/tmp/out" gives "otherRequest 776 1 3 /tmp/out 8".
  req.parm2 = 3;
  if (c.data != nullptr) {
    req.parm3 = c.data;
    // The size leaves out the terminator, hence 8 for "/tmp/out".
    req.parm3Size = static_cast<std::int32_t>(std::strlen(c.data));
  }
  const int rc = d.dispatchRequest(req, sink);
  EXPECT_EQ(d.called, c.expected);
  EXPECT_EQ(sink.text(), std::string("handled ") + c.expected + "\n");
  // The stops report done; the others give their handler's result.
  const bool isStop = c.request == DAE_REQ_STOP_NORMAL || c.request == DAE_REQ_STOP_FORCE;
  EXPECT_EQ(rc, isStop ? DAE_RC_OK : 40);
}

// Codes without a handler of their own, zero and negative ones included, must arrive at
// otherRequest unchanged. The names become part of the test names, so they must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Codes, RequestRouting,
    ::testing::Values(RouteCase{"StopNormal", DAE_REQ_STOP_NORMAL, 0, nullptr, "stopNormal"},
                      RouteCase{"StopForce", DAE_REQ_STOP_FORCE, 0, nullptr, "stopForce"},
                      RouteCase{"StopCancel", DAE_REQ_STOP_CANCEL, 5, nullptr, "stopCancel 5"},
                      RouteCase{"TraceOn", DAE_REQ_TRACE_ON, 2, nullptr, "traceOn 2"},
                      RouteCase{"TraceOff", DAE_REQ_TRACE_OFF, 0, nullptr, "traceOff"},
                      RouteCase{"Refresh", DAE_REQ_REFRESH, 0, nullptr, "refresh"},
                      RouteCase{"Status", DAE_REQ_STATUS, 0, nullptr, "getStatus"},
                      RouteCase{"TraceDetail", DAE_REQ_TRACE_DETAIL, 0, "_X:Info=3", "traceDetail _X:Info=3"},
                      RouteCase{"DebugControl", DAE_REQ_DEBUG_CONTROL, 0, "dump", "debugControl dump"},
                      RouteCase{"Dump776", 776, 1, "/tmp/out", "otherRequest 776 1 3 /tmp/out 8"},
                      RouteCase{"Diagnosis777NoData", 777, 0, nullptr, "otherRequest 777 0 3 (null) 0"},
                      RouteCase{"UnknownCode", 0, 0, nullptr, "otherRequest 0 0 3 (null) 0"},
                      RouteCase{"NegativeCode", -4, 0, nullptr, "otherRequest -4 0 3 (null) 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CDaemon, DataThatIsNotATextReachesTheHandlerEndedByAZero) {
  RoutingDaemon d;
  RecordingSink sink;
  const char raw[4] = {'a', 'b', 'c', 'd'};  // no terminator of its own
  DaeRequest req;
  req.request = 776;
  req.parm3 = raw;
  req.parm3Size = 4;
  d.dispatchRequest(req, sink);
  // The array is const and full, so the ending zero can only come from a copy made on the way; the
  // size stays 4 and does not count it.
  EXPECT_EQ(d.called, "otherRequest 776 0 0 abcd 4");
}

TEST(CDaemon, DataWithANegativeSizeCountsAsNoData) {
  RoutingDaemon d;
  RecordingSink sink;
  DaeRequest req;
  req.request = 776;
  req.parm3 = "x";
  req.parm3Size = -1;
  d.dispatchRequest(req, sink);
  // The pointer was not null, yet the handler must get null and size 0, never the -1.
  EXPECT_EQ(d.called, "otherRequest 776 0 0 (null) 0");
}

TEST(CDaemon, OtherRequestDefaultRefusesAndSaysSo) {
  BaseDaemon d;
  RecordingSink sink;
  DaeRequest req;
  req.request = 999;
  EXPECT_EQ(d.dispatchRequest(req, sink), DAE_RC_UNSUPPORTED);
  EXPECT_EQ(sink.text(), "Request 999 is not supported by Qn.Test.\n");
  // Called directly there is no requester to tell, but the refusal code must be the same.
  EXPECT_EQ(d.otherRequest(999, 0, 0, nullptr, 0), DAE_RC_UNSUPPORTED);
}

TEST(CDaemon, DefaultStopEndsTheLoopWithZeroAndTellsTheListenerOnce) {
  BaseDaemon d;
  std::vector<int> told;
  d.setStopListener([&](int code) { told.push_back(code); });
  EXPECT_FALSE(d.isExiting());
  RecordingSink sink;
  DaeRequest req;
  req.request = DAE_REQ_STOP_NORMAL;
  EXPECT_EQ(d.dispatchRequest(req, sink), DAE_RC_OK);
  EXPECT_TRUE(d.isExiting());
  EXPECT_EQ(d.handleKDR(0), 0);
  req.request = DAE_REQ_STOP_FORCE;
  d.dispatchRequest(req, sink);
  // The second stop, though a forced one, must not call the listener again: one entry, the code 0
  // of the first.
  EXPECT_EQ(told, std::vector<int>{0});
}

TEST(CDaemon, TheFirstStopExecutionCodeStands) {
  BaseDaemon d;
  std::vector<int> told;
  d.setStopListener([&](int code) { told.push_back(code); });
  d.stopExecution(255);
  d.stopExecution(0);
  EXPECT_TRUE(d.isExiting());
  EXPECT_EQ(d.getExitCode(), 255);
  EXPECT_EQ(told, std::vector<int>{255});
}

TEST(CDaemon, StatusSaysWhetherTheDaemonIsStopping) {
  BaseDaemon d;
  // Two sinks, because one would join both status texts.
  RecordingSink before;
  RecordingSink after;
  DaeRequest req;
  req.request = DAE_REQ_STATUS;
  EXPECT_EQ(d.dispatchRequest(req, before), DAE_RC_OK);
  d.stopExecution(255);
  d.dispatchRequest(req, after);
  EXPECT_EQ(before.text(), "Subsystem Qn.Test is active.\n");
  EXPECT_EQ(after.text(), "Subsystem Qn.Test is stopping (exit code 255).\n");
}

TEST(CDaemon, DefaultsWithoutWorkOfTheirOwnRefuseWithAReply) {
  BaseDaemon d;
  for (std::int16_t code : {DAE_REQ_STOP_CANCEL, DAE_REQ_REFRESH, DAE_REQ_DEBUG_CONTROL}) {
    RecordingSink sink;
    DaeRequest req;
    req.request = code;
    EXPECT_EQ(d.dispatchRequest(req, sink), DAE_RC_UNSUPPORTED) << code;
    // Only the daemon's name is required in the reply, so the wording of these refusals may
    // change.
    EXPECT_NE(sink.text().find("Qn.Test"), std::string::npos) << code << ": " << sink.text();
  }
  EXPECT_FALSE(d.isExiting());
}

class CDaemonTraceTest : public test::TempRootTest {};

TEST_F(CDaemonTraceTest, TraceRequestsSetTheLevels) {
  static const tr_category_description rows[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
  // The name must match the _BDT in BaseDaemon's trace strings and in the settings below. getLevel
  // takes the row number: 0 is Errors, 1 is Info.
  CTraceComponent* c = CTraceManager::newComponent("_BDT", rows, 2);
  ASSERT_NE(c, nullptr);
  BaseDaemon d;
  RecordingSink sink;
  DaeRequest req;

  req.request = DAE_REQ_TRACE_ON;
  EXPECT_EQ(d.dispatchRequest(req, sink), DAE_RC_OK);
  EXPECT_EQ(c->getLevel(1), 255);

  req.request = DAE_REQ_TRACE_OFF;
  EXPECT_EQ(d.dispatchRequest(req, sink), DAE_RC_OK);
  EXPECT_EQ(c->getLevel(1), 1);

  const char spec[] = "_BDT:Info=7";
  req.request = DAE_REQ_TRACE_DETAIL;
  req.parm3 = spec;
  req.parm3Size = static_cast<std::int32_t>(std::strlen(spec));
  EXPECT_EQ(d.dispatchRequest(req, sink), DAE_RC_OK);
  EXPECT_EQ(c->getLevel(1), 7);
  // A detailed setting changes only the category it names.
  EXPECT_EQ(c->getLevel(0), 1);

  RecordingSink bad;
  const char broken[] = "_BDT:Info=";
  req.parm3 = broken;
  req.parm3Size = static_cast<std::int32_t>(std::strlen(broken));
  EXPECT_EQ(d.dispatchRequest(req, bad), DAE_RC_INVALID);
  EXPECT_EQ(bad.text(), "Trace setting \"_BDT:Info=\" is not valid.\n");
  // A refused setting leaves the level from the last valid one in place.
  EXPECT_EQ(c->getLevel(1), 7);

  RecordingSink none;
  // The request is reused, so the earlier data has to be cleared to test the case without any.
  req.parm3 = nullptr;
  req.parm3Size = 0;
  EXPECT_EQ(d.dispatchRequest(req, none), DAE_RC_INVALID);
  EXPECT_EQ(none.text(), "No trace setting was given.\n");
  CTraceManager::deleteComponent(c);
}

TEST(DaeInformPrintf, OutsideARequestThereIsNoRequesterToReplyTo) {
  EXPECT_EQ(dae_inform_printf("lost %d\n", 1), -1);
}

// A daemon whose request 500 replies from the handling thread and from a
// helper thread.
class ReplyingDaemon : public CDaemon {
 public:
  ReplyingDaemon() : CDaemon("Qn.Reply", "", "") {}
  int handleKDR(int) override { return 0; }
  int otherRequest(short req, short p1, short, const void*, int) override {
    sent = dae_inform_printf("request %d part %d\n", req, p1);
    std::thread helper([&] { helperSent = dae_inform_printf("from a helper\n"); });
    // Joined before the handler returns, so helperSent is set once dispatchRequest is back and the
    // captured locals outlive the thread.
    helper.join();
    return 0;
  }
  int sent = 0;
  int helperSent = 0;
};

TEST(DaeInformPrintf, RepliesGoToTheRequesterOfTheRequestBeingHandled) {
  ReplyingDaemon d;
  RecordingSink sink;
  DaeRequest req;
  req.request = 500;
  req.parm1 = 2;
  d.dispatchRequest(req, sink);
  EXPECT_EQ(sink.text(), "request 500 part 2\n");
  // The count of characters sent, newline included: "request 500 part 2" is 18, plus 1.
  EXPECT_EQ(d.sent, 19);
  // The helper handles no request: its text reaches nobody, and it is told.
  EXPECT_EQ(d.helperSent, -1);
  // The tie to the requester ends with the request, even on the thread that handled it.
  EXPECT_EQ(dae_inform_printf("after\n"), -1);
}

TEST(DaeInformPrintf, AnUnreachableRequesterIsReported) {
  ReplyingDaemon d;
  RecordingSink sink;
  sink.reachable = false;
  DaeRequest req;
  req.request = 500;
  d.dispatchRequest(req, sink);
  EXPECT_EQ(d.sent, -1);
}

// Two threads share daemon a with different sinks and part numbers. If the current requester were
// kept per daemon or per process, parts 1 and 3 could land in each other's sink.
TEST(DaeInformPrintf, ConcurrentRequestsKeepTheirRepliesApart) {
  ReplyingDaemon a;
  ReplyingDaemon b;
  // Being a constant expression, it can be read in the lambdas below without a capture.
  constexpr int kRounds = 200;
  auto serve = [](ReplyingDaemon& d, std::int16_t part, RecordingSink& sink) {
    DaeRequest req;
    req.request = 500;
    req.parm1 = part;
    for (int i = 0; i < kRounds; ++i) d.dispatchRequest(req, sink);
  };
  RecordingSink sa;
  RecordingSink sb;
  RecordingSink sa2;
  std::thread ta([&] { serve(a, 1, sa); });
  std::thread tb([&] { serve(b, 2, sb); });
  std::thread ta2([&] { serve(a, 3, sa2); });  // the same daemon as ta
  // All three joins come before the texts are compared, since the sinks are still being filled
  // until then.
  ta.join();
  tb.join();
  ta2.join();
  auto expect = [](const std::string& got, int part) {
    std::string want;
    for (int i = 0; i < kRounds; ++i) want += "request 500 part " + std::to_string(part) + "\n";
    EXPECT_EQ(got, want);
  };
  expect(sa.text(), 1);
  expect(sb.text(), 2);
  expect(sa2.text(), 3);
}

}  // namespace
}  // namespace moxa_base
