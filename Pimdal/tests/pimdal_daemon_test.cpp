// The program Quor.Pimdald on a node root outside any peer domain.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(PimdalProgram, OutsideAnyDomainItEndsAtOnceWith255) {
  char tmpl[] = "/tmp/pimdal_program_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QN_ROOT", root.c_str(), 1);
    execl(PIMDALD_PROGRAM, PIMDALD_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // It traced its start under the node's own folder.
  std::ifstream in(root + "/var/qn/IW/log/tn/Quor.Pimdal/trace");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("_PXD:Info 1 0 id"), std::string::npos) << s.str();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
