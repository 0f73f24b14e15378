// The control point: the class table, asynchronous errors and the dump of
// control request 776.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tessaly_fixture.h"

namespace {

using namespace tessaly_test;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TessalyRmcpTest : public TessalyFixture {};

TEST_F(TessalyRmcpTest, AClassNotInTheTableIsRefusedWithMessage3) {
  cu_error_t* e = nullptr;
  char name[] = "Quor.Test";
  EXPECT_EQ(rmcp_->createRCCP(name, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x10007);
  EXPECT_NE(textOfError(e).find("\"Quor.Test\" is not recognized"), std::string::npos);
  cu_rel_error_1(e);
}

moxa_rmf2v::RMRccp* throwingInit(TessalyRmcp*) { throw std::runtime_error("no"); }

TEST_F(TessalyRmcpTest, AClassWhoseInitThrowsIsRefusedWithMessage4) {
  const ResourceClassEntry table[] = {{"Quor.Other", throwingInit}};
  cu_error_t* e = nullptr;
  EXPECT_EQ(rmcp_->createRccpFrom(table, 1, "Quor.Other", &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x18001);
  EXPECT_NE(textOfError(e).find("2661-004 Could not initialize control point for class \"Quor.Other\""),
            std::string::npos);
  cu_rel_error_1(e);
  // The service-address class is served from the table.
  char ip[] = "Quor.ServiceIP";
  EXPECT_NE(rmcp_->createRCCP(ip, &e), nullptr);
  EXPECT_EQ(msgOf(e), 0);
}

TEST_F(TessalyRmcpTest, AClassThatHasItsControlPointGetsThatOne) {
  cu_error_t* e = nullptr;
  char name[] = "Quor.Application";
  EXPECT_EQ(rmcp_->createRCCP(name, &e), rccp_);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(gpApplicationRccp.load(), rccp_);
}

TEST_F(TessalyRmcpTest, OnlyASevereAsynchronousErrorEndsTheDaemon) {
  // The control point runs threads of its own: a child forked beside them
  // may inherit a lock one of them held and hang, so the death test starts
  // the program afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(rmcp_->asyncError(moxa_rmf2v::RM_ASYNC_ERROR_SEVERE, 7, nullptr), "RM_ASYNC_ERROR_SEVERE");
  rmcp_->asyncError(moxa_rmf2v::RM_ASYNC_ERROR_WARNING, 7, nullptr);
  rmcp_->asyncError(moxa_rmf2v::RM_ASYNC_INFORMATION, 7, nullptr);
  rmcp_->connectionChanged(moxa_rmf2v::RM_CONNECTION_DOWN);
}

TEST_F(TessalyRmcpTest, TheDumpListsTheLocalApplications) {
  const std::string path = root_ + "/dump";
  rmcp_->dumpApplications(path.c_str());
  EXPECT_EQ(readFile(path), "\nTotal entries in list of applications 0\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const qn_resource_handle a = define(fixedApp("appA", kNode1));
  define(fixedApp("appB", kNode2));  // fixed to another node: listed too
  rcp(a)->setOpState(TARN_OPSTATE_ONLINE);
  // A longer line is cut to 499 characters.
  const std::string longName(600, 'n');
  define(fixedApp(longName.c_str(), kNode1));
  rmcp_->dumpApplications(path.c_str());
  const std::string out = readFile(path);
  EXPECT_NE(out.find("\nTotal entries in list of applications 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nApplication appA OpState 1 MoveState 8000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nApplication appB OpState 0 MoveState 8000\n"), std::string::npos) << out;
  const std::string cut = "\nApplication " + std::string(499 - 13, 'n');
  ASSERT_GE(out.size(), cut.size());
  EXPECT_EQ(out.substr(out.size() - cut.size()), cut);
  EXPECT_EQ(out.find(std::string(499 - 12, 'n')), std::string::npos);
}

TEST_F(TessalyRmcpTest, TheDumpNeverFollowsALinkNorWritesAnotherUsersFile) {
  const std::string target = root_ + "/precious";
  std::ofstream(target) << "keep";
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  rmcp_->dumpApplications(link.c_str());
  EXPECT_EQ(readFile(target), "keep");
  // A folder in the file's place is no file either.
  const std::string dir = root_ + "/dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  rmcp_->dumpApplications(dir.c_str());
  // Another user's regular file (a hard link would do the same).
  const std::string other = root_ + "/other";
  std::ofstream(other) << "theirs";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    rmcp_->dumpApplications(other.c_str());
    EXPECT_EQ(readFile(other), "theirs");
  }
  // Without a class the output is made and stays empty.
  const std::string empty = root_ + "/empty";
  TessalyRmcp::dumpApplicationsOf(nullptr, empty.c_str());
  EXPECT_EQ(readFile(empty), "");
  EXPECT_EQ(::access(empty.c_str(), F_OK), 0);
}

}  // namespace
