// Loading of the SSL library by absolute path from the installation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ed_vtl.h"
#include "ed_vtl_test_util.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own root folder and a trace file inside it. root_ is declared before trace_,
// so QN_ROOT points to the folder before tracing starts, and the folder is removed after the trace
// is gone. The loaded library, the path set for it and the version variable belong to the process,
// so TearDown resets them; otherwise a test would start with what the previous one loaded.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { trace_ = std::make_unique<edvtltest::TraceCapture>(root_.dir()); }
  void TearDown() override {
    free_vtl_lib();
    ed_vtl_set_library_path(nullptr);
    unsetenv(ED_VTL_VERSION_VARIABLE);
    // Reset last, so that whatever the calls above trace still goes to this test's file.
    trace_.reset();
  }
  // Installs the built library as `name` in the root's library folder.
  void Install(const std::string& name, const std::string& root = "") {
    // Joined as strings because the folder constant starts with a slash: with the path operator,
    // an absolute right side would replace the root.
    fs::path folder = (root.empty() ? root_.dir() : root) + ED_VTL_LIBRARY_DIR;
    fs::create_directories(folder);
    fs::copy_file(VTL7SSL_PATH, folder / name, fs::copy_options::overwrite_existing);
  }
  edvtltest::TempRoot root_;
  std::unique_ptr<edvtltest::TraceCapture> trace_;
};

TEST_F(LoaderTest, InstalledLibraryLoadsOnceWithEveryFunction) {
  Install("libvtl7ssl.so");
  ASSERT_EQ(0, ed_vtl_init()) << trace_->Text();
  EXPECT_TRUE(trace_->Has("velkit library name = libvtl7ssl.so"));
  for (int i = 0; i < ED_VTL_FUNCTION_COUNT; ++i)
    EXPECT_NE(nullptr, get_vtl_proc(i)) << ed_vtl_function_name(i);
  // Valid indexes end at the count minus one; the first index past the end yields null.
  EXPECT_EQ(nullptr, get_vtl_proc(ED_VTL_FUNCTION_COUNT));
  EXPECT_EQ(0, get_lib_error());
  // Loaded for the rest of the process: no second attempt, even when the
  // file has gone.
  fs::remove(root_.dir() + ED_VTL_LIBRARY_DIR "/libvtl7ssl.so");
  EXPECT_EQ(0, ed_vtl_init());
  // The first call left one such line. Still one after the second call shows that it returned 0
  // without a new attempt.
  EXPECT_EQ(1u, trace_->Lines("velkit library name").size());
}

TEST_F(LoaderTest, FunctionsAreLookedUpInTheFixedOrder) {
  // The position in this list is the index get_vtl_proc takes, so 0 is vtl_environment_open and 19
  // is vtl_strerror. The list needs as many entries as the count, since the loop below reads by
  // the count.
  const char* expected[] = {"vtl_environment_open",
                            "vtl_get_cert_by_label",
                            "vtl_attribute_set_buffer",
                            "vtl_attribute_get_data",
                            "vtl_attribute_get_numeric_value",
                            "vtl_attribute_get_cert_info",
                            "vtl_attribute_get_enum",
                            "vtl_attribute_get_buffer",
                            "vtl_attribute_set_numeric_value",
                            "vtl_secure_soc_init",
                            "vtl_secure_soc_open",
                            "vtl_secure_soc_close",
                            "vtl_secure_soc_read",
                            "vtl_secure_soc_write",
                            "vtl_secure_soc_misc",
                            "vtl_attribute_set_callback",
                            "vtl_attribute_set_enum",
                            "vtl_environment_close",
                            "vtl_environment_init",
                            "vtl_strerror"};
  for (int i = 0; i < ED_VTL_FUNCTION_COUNT; ++i) EXPECT_STREQ(expected[i], ed_vtl_function_name(i));
}

TEST_F(LoaderTest, VersionFromTheEnvironmentPicksTheFile) {
  Install("libvtl7ssl.so");
  setenv(ED_VTL_VERSION_VARIABLE, "8", 1);
  // File 7 is installed but version 8 is asked for: the call fails instead of falling back to the
  // file that is there.
  EXPECT_EQ(-1, ed_vtl_init());
  EXPECT_TRUE(trace_->Has("failed to load velkit library, rc=-1, error message = " + root_.dir() +
                          "/usr/sbin/moxa/lib/libvtl8ssl.so"));
  Install("libvtl8ssl.so");
  EXPECT_EQ(0, ed_vtl_init()) << "a failed load is tried again";
}

TEST_F(LoaderTest, LibraryWithMissingFunctionsIsRefusedAsAWhole) {
  // Setting the path succeeds because it is absolute; the missing functions show up in the
  // initialisation.
  ASSERT_EQ(0, ed_vtl_set_library_path(VTL_PARTIAL_PATH));
  EXPECT_EQ(-1, ed_vtl_init());
  auto lines = trace_->Lines("failed to load VTL function ");
  // The partial library has 3 of the 20 functions, which leaves 17 lines: the search goes on after
  // the first miss. The last miss is vtl_environment_close, as the two names after it in the order
  // are present.
  ASSERT_EQ(17u, lines.size());
  EXPECT_NE(std::string::npos, lines.front().find("vtl_get_cert_by_label, rc=-1, error message = "));
  EXPECT_NE(std::string::npos, lines.back().find("vtl_environment_close, rc=-1"));
  EXPECT_FALSE(trace_->Has("function vtl_environment_open,"));
  // Index 0 was found in the library, yet it is not handed out either.
  EXPECT_EQ(nullptr, get_vtl_proc(0));
  EXPECT_EQ(0, get_lib_error()) << "the error is cleared with the handle";
}

TEST_F(LoaderTest, RelativePathsAreNeverLoaded) {
  // A library that would load is present relative to the current folder.
  Install("libvtl7ssl.so", root_.dir() + "/rel");
  // The current folder belongs to the process, so it is put back at the end. The checks in between
  // are EXPECTs, which carry on after a failure and so reach that step.
  std::string cwd = fs::current_path();
  ASSERT_EQ(0, chdir(root_.dir().c_str()));
  // Even a relative root names a path from "/", never from the current folder.
  setenv("QN_ROOT", "rel", 1);
  EXPECT_EQ(-1, ed_vtl_init());
  EXPECT_TRUE(trace_->Has(
      "failed to load velkit library, rc=-1, error message = /rel/usr/sbin/moxa/lib/libvtl7ssl.so"))
      << trace_->Text();
  EXPECT_EQ(-1, ed_vtl_set_library_path("rel/usr/sbin/moxa/lib/libvtl7ssl.so"));
  EXPECT_EQ(-1, load_vtl_lib("libvtl7ssl.so"));
  EXPECT_EQ(-1, load_vtl_lib("rel/usr/sbin/moxa/lib/libvtl7ssl.so"));
  EXPECT_TRUE(trace_->Has("velkit library path is not absolute: libvtl7ssl.so"));
  EXPECT_EQ(nullptr, get_vtl_proc(0));
  ASSERT_EQ(0, chdir(cwd.c_str()));
}

}  // namespace
