#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tr_test_util.h"

namespace {

using moxa_base::CTraceComponent;
using moxa_base::CTraceManager;
using trtest::kAudit;
using trtest::kInfo;
using trtest::kMvdRows;

class Concurrency : public trtest::TraceTest {};

constexpr const char* kMain = "/var/qn/IW/log/tn/Quor.Morvane/trace";
constexpr const char* kSummary = "/var/qn/IW/log/tn/Quor.Morvane/trace_summary";

// Every record line of `lines` is whole, and each thread's records appear in
// the order it wrote them. Returns the number of records per thread.
std::map<int, int> checkRecords(const std::vector<std::string>& lines, const std::string& tag) {
  std::map<int, int> last;
  std::map<int, int> count;
  for (const auto& l : lines) {
    size_t at = l.find(" text " + tag + " ");
    EXPECT_NE(at, std::string::npos) << l;
    if (at == std::string::npos) continue;
    int thread = -1, seq = -1;
    char t = 0, s = 0;
    std::string pad;
    // "t<thread> s<seq> <pad>"; a stream read fails on a number out of range.
    std::istringstream in(l.substr(at + 7 + tag.size()));
    in >> t >> thread >> s >> seq >> pad;
    EXPECT_TRUE(in && t == 't' && s == 's') << l;
    EXPECT_EQ(pad, std::string(40, 'p')) << l;
    auto it = last.find(thread);
    if (it != last.end()) {
      EXPECT_GT(seq, it->second) << l;
    }
    last[thread] = seq;
    ++count[thread];
  }
  return count;
}

TEST_F(Concurrency, ManyThreadsWriteWholeRecordsWhileSettingsChange) {
  ASSERT_EQ(tr_set_filename(kMain), TR_OK);
  ASSERT_EQ(tr_set_size(TR_MIN_FILE_SIZE), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  ASSERT_NE(c, nullptr);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  std::atomic<bool> stop{false};
  const std::string pad(40, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        c->recordString(kAudit, 1, 2, "audit t%d s%d %s", t, i, pad.c_str());
        c->recordString(kInfo, 1, 1, "info t%d s%d %s", t, i, pad.c_str());
      }
    });
  }
  // Settings change under the writers: levels (Info never drops below 1 here)
  // and the audit category moving to its own file.
  std::thread changer([&] {
    int round = 0;
    while (!stop.load()) {
      CTraceManager::setTraceLevels(round % 2 ? "*:*=255" : "_MVD:Info=3");
      if (round == 5) CTraceManager::setFileMap(kSummary, "_MVD:Audit");
      (void)CTraceManager::getTraceLevels();
      ++round;
      std::this_thread::yield();
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  changer.join();

  auto infoLines = records(real(std::string(kMain) + ".1"));
  auto newer = records(real(kMain));
  infoLines.insert(infoLines.end(), newer.begin(), newer.end());
  std::vector<std::string> info, audit;
  for (auto& l : infoLines) (l.find(" _MVD:Audit ") != std::string::npos ? audit : info).push_back(l);
  auto count = checkRecords(info, "info");
  checkRecords(audit, "audit");
  checkRecords(records(real(kSummary)), "audit");
  // The newest record survives the wrapping: the last line written is the
  // last record of the thread that finished last.
  ASSERT_FALSE(info.empty());
  EXPECT_NE(info.back().find(" s" + std::to_string(kPerThread - 1) + " "), std::string::npos) << info.back();
  EXPECT_FALSE(count.empty());
  EXPECT_EQ(CTraceManager::droppedRecords(), 0u);
}

TEST_F(Concurrency, ChildTracesRightAfterForkWhileOtherThreadsTrace) {
  // Large enough that the file does not wrap during the test.
  ASSERT_EQ(tr_set_size(64u << 20), TR_OK);
  ASSERT_EQ(tr_set_filename(kMain), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) c->recordString(kInfo, 1, 1, "busy");
    });
  }
  int children = 0;
  for (int i = 0; i < 20; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      c->recordString(kInfo, 1, 2, "child %d", i);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ++children;
  }
  stop = true;
  for (auto& w : writers) w.join();
  int found = 0;
  for (const auto& l : records(real(kMain))) found += l.find(" text child ") != std::string::npos;
  EXPECT_EQ(found, children);
}

TEST_F(Concurrency, OnlyTheParentWrapsASharedFile) {
  ASSERT_EQ(tr_set_size(TR_MIN_FILE_SIZE), TR_OK);
  ASSERT_EQ(tr_set_filename(kMain), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 400; ++i) c->recordString(kInfo, 1, 2, "child %d", i);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(records(real(kMain)).size(), 400u);
  EXPECT_FALSE(std::filesystem::exists(real(std::string(kMain) + ".1")));
  // The parent's bookkeeping is behind, but the file is wrapped by the time
  // the parent's own records pass its limit.
  for (int i = 0; i < 300; ++i) c->recordString(kInfo, 1, 3, "parent %d", i);
  EXPECT_TRUE(std::filesystem::exists(real(std::string(kMain) + ".1")));
}

}  // namespace
