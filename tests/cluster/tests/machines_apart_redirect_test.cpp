// A floating resource defined on a node whose manager does not lead the
// class's group, run from that node: the aggregate's handle names the node
// it was defined on, whose manager refuses and names the leader's node, and
// that node's moxad sends the command there. Online, offline and reset all
// act, and each says in that moxad's log where it went.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "machines_apart_domain.h"

namespace qn_cluster_test {
namespace {

class MachinesApartRedirect : public MachinesApartDomain {
 protected:
  MachinesApartRedirect() : MachinesApartDomain("apartv") { fixedNodes_ = 0; }

  // The node whose manager leads the class's group of three, once every
  // node's manager says the same; 0 when they do not agree within the bound.
  int leaderNode() {
    const std::string mark = "with 3 members, leader node ";
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int seen[4] = {0, 0, 0, 0};
      for (int k = 1; k <= 3; ++k) {
        int st = 0;
        if (!moxa(k, {"ctl", "status", "Quor.Pimdal"}, kAnswerBound, &st) || !exitedZero(st)) break;
        const std::size_t at = last_.find(mark);
        const long leader =
            at == std::string::npos ? 0 : std::strtol(last_.c_str() + at + mark.size(), nullptr, 10);
        seen[k] = leader >= 1 && leader <= 3 ? static_cast<int>(leader) : 0;
      }
      if (seen[1] != 0 && seen[1] == seen[2] && seen[1] == seen[3]) return seen[1];
      qn::clock().sleepFor(250ms);
    }
    return 0;
  }

  // Until the aggregate `name`, listed from node k, shows OpState `state`.
  bool untilAggregateState(int k, const std::string& name, int state) {
    const std::string want = "\"OpState\":" + std::to_string(state);
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k,
               {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"" + name + "\" && ResourceType==1", "OpState",
                "--json"},
               kAnswerBound, &st) &&
          exitedZero(st) && last_.find(want) != std::string::npos)
        return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  std::string moxadLog(int k) {
    std::ifstream in(m_.nodes().root(k) + "/var/qn/log/moxad/moxad.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(MachinesApartRedirect, AnAggregateDefinedOnANonLeaderRunsFromThere) {
  const int leader = leaderNode();
  ASSERT_NE(leader, 0) << last_;
  const int here = leader % 3 + 1;
  ASSERT_TRUE(untilZero(here, {"rsrc", "mk", "-c", "Quor.Test", "Name=float", "ResourceType=1"})) << last_;
  ASSERT_TRUE(untilAggregateState(here, "float", 2)) << last_;
  struct Step {
    const char* command;
    int state;
  };
  const Step steps[] = {{"online", 1}, {"offline", 2}, {"online", 1}, {"reset", 2}};
  for (const Step& s : steps) {
    int st = 0;
    ASSERT_TRUE(moxa(here, {"rsrc", s.command, "-c", "Quor.Test", "-s", "Name==\"float\" && ResourceType==1"},
                     kAnswerBound, &st))
        << last_;
    EXPECT_TRUE(exitedZero(st)) << s.command << " from node " << here << ": " << last_;
    EXPECT_TRUE(untilAggregateState(here, "float", s.state)) << s.command << ": " << last_;
  }
  EXPECT_EQ(leaderNode(), leader) << "the group's leader moved during the test";
  const std::string log = moxadLog(here);
  const std::string to = "goes to node n" + std::to_string(leader) + ", whose manager runs it";
  for (const char* what : {"an online", "an offline", "a reset"})
    EXPECT_NE(log.find(std::string(what) + " of a resource of Quor.Test " + to), std::string::npos)
        << "leader " << leader << ", asked on node " << here << "\n"
        << last_ << "\n--- node 1\n"
        << moxadLog(1) << "\n--- node 2\n"
        << moxadLog(2) << "\n--- node 3\n"
        << moxadLog(3);
}

}  // namespace
}  // namespace qn_cluster_test
