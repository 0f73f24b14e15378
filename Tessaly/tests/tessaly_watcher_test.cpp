// The watcher's pass: the shutdown marker sets HealthState 31 on the local
// resources once and its end sets 5; other nodes' resources are left alone.
#include <filesystem>
#include <fstream>

#include "tessaly/ApplicationWatcher.h"
#include "tessaly_fixture.h"

namespace tessaly_test {
namespace {

class Watcher : public TessalyFixture {
 protected:
  std::string marker() { return root_ + "/var/qn/cfg/boot_shutdown.state"; }
  void writeMarker(const char* text) {
    std::filesystem::create_directories(root_ + "/var/qn/cfg");
    std::ofstream(marker()) << text;
  }
};

TEST_F(Watcher, TheMarkerNeedsItsFirstEightBytes) {
  struct Case {
    const char* text;
    bool marked;
  } cases[] = {
      {"SHUTDOWN", true}, {"SHUTDOWN now\n", true}, {"SHUTDOW", false}, {"shutdown", false}, {"", false}};
  for (const Case& c : cases) {
    writeMarker(c.text);
    EXPECT_EQ(ApplicationWatcher::shutdownMarked(marker()), c.marked) << c.text;
  }
  std::filesystem::remove(marker());
  EXPECT_FALSE(ApplicationWatcher::shutdownMarked(marker()));
}

TEST_F(Watcher, AShutdownSetsSystemGoneOnceAndItsEndOkay) {
  const qn_resource_handle here = define(fixedApp("here", kNode1));
  const qn_resource_handle there = define(fixedApp("there", kNode2));
  ApplicationWatcher& w = rccp_->getWatcher();
  EXPECT_FALSE(w.runPass());
  EXPECT_EQ(rcp(here)->getHealthState(), 0u);
  writeMarker("SHUTDOWN");
  EXPECT_TRUE(w.runPass());
  EXPECT_TRUE(w.shuttingDown());
  EXPECT_EQ(rcp(here)->getHealthState(), 31u);
  EXPECT_EQ(rcp(there)->getHealthState(), 0u);
  // Seen again, it is not set again: a state set meanwhile stays.
  rcp(here)->setHealthState(10);
  EXPECT_TRUE(w.runPass());
  EXPECT_EQ(rcp(here)->getHealthState(), 10u);
  std::filesystem::remove(marker());
  EXPECT_FALSE(w.runPass());
  EXPECT_FALSE(w.shuttingDown());
  EXPECT_EQ(rcp(here)->getHealthState(), 5u);
  EXPECT_EQ(rcp(there)->getHealthState(), 0u);
}

}  // namespace
}  // namespace tessaly_test
