// The event-server publisher against the event-server stand-in on loopback:
// what an outage leaves in the buffer file arrives once and in order, a
// reopen keeps it, and only the first open drops what an earlier run left.
#include "pubvek/PubVEK.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ed_test_clock.h"
#include "publisher/PubError.h"
#include "publisher/pub_msg.h"
#include "qn/eventd/event_server.h"
#include "vek_api.h"
#include "vek_config_internal.h"

namespace {

namespace fs = std::filesystem;
using qn::eventd::EventServer;
using qn::eventd::Mode;

constexpr char kConfig[] = "/etc/Sarvo/vek/VEKPublisher.conf";
constexpr char kBuffer[] = "/etc/Sarvo/vek/cache";

template <class Pred>
bool WaitFor(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A publisher whose client refuses the puts named in `refuse` (counted from
// 1 over every put, retries included).
class RefusingVEK : public PubVEK {
 public:
  RefusingVEK(const char* config, std::vector<int> refuse)
      : PubVEK(config, "VEK"), refuse_(std::move(refuse)) {}
  int puts = 0;
  // Called at each refusal.
  std::function<void()> onRefuse = [] {};

 protected:
  int put(const char* text) override {
    ++puts;
    for (int n : refuse_)
      if (n == puts) {
        onRefuse();
        return -1;
      }
    return PubVEK::put(text);
  }

 private:
  std::vector<int> refuse_;
};

class PubVEKTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    char tmpl[] = "/tmp/qn-pubvek-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(real(kConfig).parent_path());
    vek_config_reset();
    server_ = std::make_unique<EventServer>(qn::eventd::Options{});
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    std::ofstream out(real(kConfig));
    out << "ServerLocation=127.0.0.1\nServerPort=" << server_->port()
        << "\nBufferEvents=YES\nBufEvtPath=" << kBuffer
        << "\nTransportList=s\nsType=SOCKET\nsChannels=ch\nchServerLocation=127.0.0.1\nchPort="
        << server_->port() << "\nRetryInterval=3\n";
  }
  void TearDown() override {
    server_.reset();
    clock_.reset();
    vek_config_reset();
    ::unsetenv("QN_ROOT");
    fs::remove_all(root_);
    publisher_setStdoutTrace(true);
  }
  fs::path real(const std::string& path) const { return root_ / path.substr(1); }
  // A resource status row naming resource `name`.
  static ixo_evt_table_row_t* row(const std::string& name) {
    ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
    PubData::resetQXTTableRow(r);
    PubData::setCol(r, 3, -1, "prod");
    PubData::setCol(r, 4, 21, nullptr);
    PubData::setCol(r, 6, 20, nullptr);
    PubData::setCol(r, 8, -1, name.c_str());
    PubData::setCol(r, 39, 1, "Online");
    return r;
  }
  // The resource names of the events that reached the server, in order.
  std::vector<std::string> arrived() const {
    std::vector<std::string> names;
    for (const std::string& e : server_->events()) {
      const auto at = e.find(";ax_resource_name='");
      if (at == std::string::npos) {
        names.push_back("?" + e);
        continue;
      }
      const auto from = at + 19;
      names.push_back(e.substr(from, e.find('\'', from) - from));
    }
    return names;
  }
  static std::vector<std::string> names(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) out.push_back(prefix + std::to_string(i));
    return out;
  }
  // Leaves events an earlier run could not send in the buffer file.
  void leaveBufferedEvents(int n) {
    server_->setMode(Mode::kRefuse);
    {
      PubVEK earlier(kConfig, "VEK");
      for (const auto& name : names("old", 1, n)) earlier.publish(row(name));
    }
    ASSERT_GT(fs::file_size(real(kBuffer)), 54u);
    server_->setMode(Mode::kAccept);
  }
  // In real time: the server's own wait runs on the virtual clock, which
  // the client's sleeps move on.
  bool arrivedAll(std::size_t n) const {
    return WaitFor([&] { return server_->events().size() >= n; });
  }
  bool bufferEmptied() const {
    return WaitFor([&] { return fs::exists(real(kBuffer)) && fs::file_size(real(kBuffer)) == 0; });
  }

  fs::path root_;
  std::unique_ptr<edtest::EdVirtualClock> clock_ =
      std::make_unique<edtest::EdVirtualClock>(edtest::EdVirtualClock::kAuto);
  std::unique_ptr<EventServer> server_;
};

TEST_F(PubVEKTest, EventsOfAnOutageArriveOnceInOrderAndTheBufferIsTruncated) {
  server_->setMode(Mode::kRefuse);
  PubVEK vek(kConfig, "VEK");
  constexpr int kEvents = 40;
  for (const auto& name : names("Quor.Test:r", 1, kEvents)) vek.publish(row(name));
  EXPECT_TRUE(server_->events().empty());
  server_->setMode(Mode::kAccept);
  ASSERT_TRUE(arrivedAll(kEvents));
  EXPECT_TRUE(bufferEmptied());
  EXPECT_EQ(arrived(), names("Quor.Test:r", 1, kEvents));
  EXPECT_EQ(vek.opens(), 1);
}

TEST_F(PubVEKTest, AReopenAfterARefusedPutKeepsTheBufferedEventsAndPutsTheEventAgain) {
  server_->setMode(Mode::kRefuse);
  RefusingVEK vek(kConfig, {6});
  for (const auto& name : names("r", 1, 8)) vek.publish(row(name));
  EXPECT_EQ(vek.opens(), 2);
  EXPECT_EQ(vek.puts, 9);
  server_->setMode(Mode::kAccept);
  ASSERT_TRUE(arrivedAll(8));
  EXPECT_TRUE(bufferEmptied());
  EXPECT_EQ(arrived(), names("r", 1, 8));
}

// The first open and a reopen that fail: the configuration problem, as the
// queue's consumer receives it.
TEST_F(PubVEKTest, AnOpenThatFailsIsAConfigurationProblem) {
  {
    RefusingVEK vek(kConfig, {1});
    vek.onRefuse = [&] { fs::remove(real(kConfig)); };
    try {
      vek.publish(row("r1"));
      FAIL() << "the reopen on a missing configuration succeeded";
    } catch (const PubError& e) {
      EXPECT_EQ(e.getRetCodeReason(), 24);
      EXPECT_STREQ(e.getDetails(), "VEK OQA return code != 0");
    }
  }
  PubVEK vek(kConfig, "VEK");
  try {
    vek.publish(row("r2"));
    FAIL() << "the first open on a missing configuration succeeded";
  } catch (const PubError& e) {
    EXPECT_EQ(e.getRetCodeReason(), 24);
    EXPECT_STREQ(e.getDetails(), "Configuration file syntax error.\n");
  }
}

// What an earlier run left in the buffer file: dropped at the first open
// when the publisher is told to, sent first otherwise; never dropped again
// by a later open.
TEST_F(PubVEKTest, OnlyTheFirstOpenDropsWhatAnEarlierRunBuffered) {
  struct Case {
    PubOqaBuffer firstOpen;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> old = names("old", 1, 3);
  std::vector<std::string> kept = old;
  kept.push_back("new1");
  const Case cases[] = {{PubOqaBuffer::kDropBuffer, {"new1"}}, {PubOqaBuffer::kKeep, kept}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstOpen == PubOqaBuffer::kKeep ? "keep" : "drop");
    const std::size_t before = server_->events().size();
    leaveBufferedEvents(3);
    PubVEK vek(kConfig, "VEK", c.firstOpen);
    vek.publish(row("new1"));
    ASSERT_TRUE(arrivedAll(before + c.expected.size()));
    EXPECT_TRUE(bufferEmptied());
    auto got = arrived();
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(PubVEKTest, AReopenNeverDropsTheBufferEvenWhenTheFirstOpenDid) {
  leaveBufferedEvents(2);
  server_->setMode(Mode::kRefuse);
  RefusingVEK vek(kConfig, {3});  // the first open drops old1 and old2
  for (const auto& name : names("r", 1, 4)) vek.publish(row(name));
  server_->setMode(Mode::kAccept);
  ASSERT_TRUE(arrivedAll(4));
  EXPECT_TRUE(bufferEmptied());
  EXPECT_EQ(arrived(), names("r", 1, 4));
}

TEST_F(PubVEKTest, TheTextCarriesTheResolvedHostAndEndsWithTheCategorySlots) {
  PubVEK vek(kConfig, "VEK");
  ixo_evt_table_row_t* r = row("Quor.Test:a:n1");
  const std::string text = vek.createEvent(r);
  PubData::deleteQXTTableRow(r);
  EXPECT_EQ(text.rfind("Arvolen_Resource_Status_Change", 0), 0u) << text;
  EXPECT_NE(text.find(std::string(";origin=") + vek.origin() + ";source=Arvolen;adapter_host=" + vek.host() +
                      ";hostname=" + vek.host() + ";date='"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), ';');
  EXPECT_FALSE(vek.isOpen());  // only an event opens the client
}

}  // namespace
