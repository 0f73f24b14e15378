/*
 * Checks the exception classes of moxa_base: the plain one with a code and a text, and the one
 * built around a packaged cu_error_t. Each way of building the second goes through the same two
 * parameterized tests, once without a message catalogue and once with it, so the forms must agree.
 * Further tests cover failed packaging, a null error, copies and the trace records. The fixture
 * gives each test its own root directory, so a catalogue or trace file made by one test is not
 * found by the next.
 */
#include "moxa_base/CException.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base_test_util.h"
#include "qn/root_path.h"

namespace moxa_base {
namespace {

constexpr char kCat[] = "Qn.BaseTest.cat";
constexpr std::int32_t kErrorId = 0x18001;
constexpr std::int32_t kMsgNum = 2;
// With the arguments "pthread_mutex_init" and 22 this becomes kDefaultFilled. The catalogue's
// wording for the same message is different, so a comparison with kDefaultFilled or
// kCatalogueFilled also shows which source gave the text.
constexpr char kDefault[] = "DEFAULT %1$s rc=%2$d";
constexpr char kFunc[] = "initMutex";
constexpr char kFile[] = "Mutex.cpp";
constexpr unsigned kLine = 321;
constexpr char kDefaultFilled[] = "DEFAULT pthread_mutex_init rc=22";
constexpr char kCatalogueFilled[] =
    "BAT-002 Error encountered when calling function \"pthread_mutex_init\". return code = 22\n";

class ExceptionTest : public test::TempRootTest {
 protected:
  // Puts the test catalogue where a look-up of kCat under the current root finds it. It relies on
  // SetUp() having set QN_ROOT, and the tests call it before they make the exception. copy_file
  // throws if the target exists, so it can be called once per test.
  void installCatalogue() {
    const std::string dir = qn::rootPath("/usr/sbin/moxa/msgs/C");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(BASE_TEST_CATALOG, dir + "/" + kCat);
  }
};

TEST(CException, CarriesItsCodeAndTextAsAStandardException) {
  try {
    throw CException(22, "bad argument");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad argument");
    // The pointer form of dynamic_cast gives null on a mismatch, which the assertion then reports
    // before the pointer is used.
    const auto* ce = dynamic_cast<const CException*>(&e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->getErrorCode(), 22);
  }
}

// A caller that is itself variadic, as the daemons' throw helpers are.
CErrorException throughVaList(const char* defaultText, ...) {
  va_list args;
  va_start(args, defaultText);
  // The result is kept in a local so that va_end runs before the function returns, as every
  // va_start needs. The list must not be read after this call, because the callee may have
  // consumed it.
  CErrorException e = CErrorException::fromVaList(kFunc, kLine, kFile, nullptr, 0xFFFFFFFF, 0, 1, kErrorId,
                                                  nullptr, kCat, 1, kMsgNum, defaultText, args);
  va_end(args);
  return e;
}

// One way of building the exception. The object is made through a function so that this happens
// inside the test body, after SetUp() has set the root, and not when the parameter list is built.
struct FormCase {
  const char* name;
  std::function<CErrorException()> make;
  // False for the form that is given only the error, with no function, line or file.
  bool hasPlace;
};

// GoogleTest finds this by argument-dependent look-up and prints the case's name in a failure,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Makes a new error on each call. The tests pass the result straight to a CErrorException and do
// not release it themselves.
cu_error_t* packaged() {
  return cu_pkg_error_1(kErrorId, nullptr, kCat, 1, kMsgNum, kDefault, "pthread_mutex_init", 22);
}

class ErrorExceptionForm : public ExceptionTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ErrorExceptionForm, KeepsThePackagedErrorAndGivesItsText) {
  const CErrorException e = GetParam().make();
  EXPECT_EQ(e.getErrorCode(), kErrorId);
  const cu_error_t* err = e.getError();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->cu_error_id, kErrorId);
  EXPECT_STREQ(err->cu_msg_cat, kCat);
  EXPECT_EQ(err->cu_msg_set, 1);
  EXPECT_EQ(err->cu_msg_num, kMsgNum);
  EXPECT_STREQ(err->cu_msg_default, kDefault);
  // An assertion and not an expectation, since the lines below index cu_args[0] and cu_args[1].
  ASSERT_EQ(err->cu_arg_cnt, 2u);
  EXPECT_EQ(err->cu_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
  EXPECT_STREQ(err->cu_args[0].cu_arg_value.cu_arg_char_str, "pthread_mutex_init");
  EXPECT_EQ(err->cu_args[1].cu_arg_type, CU_ERROR_ARG_INT);
  EXPECT_EQ(err->cu_args[1].cu_arg_value.cu_arg_int, 22);
  // No catalogue under this root: the default text serves.
  EXPECT_STREQ(e.what(), kDefaultFilled);
  if (GetParam().hasPlace) {
    EXPECT_STREQ(e.getFunction(), kFunc);
    EXPECT_STREQ(e.getFile(), kFile);
    EXPECT_EQ(e.getLine(), kLine);
  } else {
    // Without a place the function reads as an empty string, not as null, and the line as 0.
    EXPECT_STREQ(e.getFunction(), "");
    EXPECT_EQ(e.getLine(), 0u);
  }
}

TEST_P(ErrorExceptionForm, GivesTheCatalogueTextWhenTheCatalogueIsInstalled) {
  // The same forms and arguments as in the test above. Only the catalogue is new, so a changed
  // text can come from nowhere else.
  installCatalogue();
  const CErrorException e = GetParam().make();
  EXPECT_STREQ(e.what(), kCatalogueFilled);
}

// The four forms carry the same id, catalogue, set, message number and arguments, which lets one
// test body check them all. A new form needs the same values and the right hasPlace.
INSTANTIATE_TEST_SUITE_P(
    Forms, ErrorExceptionForm,
    ::testing::Values(
        FormCase{"AroundAPackagedErrorWithPlace",
                 [] { return CErrorException(kFunc, packaged(), kLine, kFile, nullptr, 0xFFFFFFFF, 0, 1); },
                 true},
        FormCase{"PackagingItself",
                 [] {
                   return CErrorException(kFunc, kLine, kFile, nullptr, -1, 0, 1, kErrorId, nullptr, kCat, 1,
                                          kMsgNum, kDefault, "pthread_mutex_init", 22);
                 },
                 true},
        FormCase{"PackagingFromAVaList", [] { return throughVaList(kDefault, "pthread_mutex_init", 22); },
                 true},
        FormCase{"AroundAPackagedErrorAlone", [] { return CErrorException(packaged()); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExceptionTest, FailedPackagingKeepsTheIdAndTheUnfilledDefaultText) {
  // Mixed positional and plain conversions cannot be packaged.
  const CErrorException e(kFunc, kLine, kFile, nullptr, -1, 0, 1, kErrorId, nullptr, kCat, 1, kMsgNum,
                          "%1$s and %d", "x", 1);
  // There is no error object to read from here, so the id and the text must have been kept by the
  // exception itself. The text still shows "%1$s" and "%d" because no argument was put in.
  EXPECT_EQ(e.getError(), nullptr);
  EXPECT_EQ(e.getErrorCode(), kErrorId);
  EXPECT_STREQ(e.what(), "%1$s and %d");
}

TEST_F(ExceptionTest, WithoutAPackagedErrorTheTextNamesThePlace) {
  // The second argument is the packaged error, here null. The code is then 0, the duplicate is
  // null, and the text is built from kFunc, kFile and kLine.
  const CErrorException e(kFunc, nullptr, kLine, kFile, nullptr, 0xFFFFFFFF, 0, 1);
  EXPECT_EQ(e.getErrorCode(), 0);
  EXPECT_EQ(e.dupError(), nullptr);
  EXPECT_STREQ(e.what(), "No packaged error (function initMutex, Mutex.cpp:321)");
}

TEST_F(ExceptionTest, CopiesShareTheErrorAndDupErrorIsTheCallers) {
  // Held in an optional so that the test can destroy the original at a chosen moment, while the
  // copy and the duplicate live on.
  std::optional<CErrorException> original(std::in_place, kFunc, packaged(), kLine, kFile, nullptr, 0xFFFFFFFF,
                                          0, 1);
  const CErrorException copy = *original;
  // Taken before the reset below, which ends the object it is asked from. The caller owns the
  // result and has to release it.
  cu_error_t* mine = original->dupError();
  original.reset();
  ASSERT_NE(copy.getError(), nullptr);
  EXPECT_EQ(copy.getError()->cu_msg_num, kMsgNum);
  EXPECT_STREQ(copy.what(), kDefaultFilled);
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(mine, copy.getError());
  EXPECT_EQ(mine->cu_error_id, kErrorId);
  // Releasing the duplicate must leave the copy's error whole, so the copy's string argument is
  // read once more afterwards.
  cu_rel_error_1(mine);
  EXPECT_STREQ(copy.getError()->cu_args[0].cu_arg_value.cu_arg_char_str, "pthread_mutex_init");
}

TEST_F(ExceptionTest, IsCaughtAsEachOfItsBases) {
  try {
    throw CErrorException(kFunc, packaged(), kLine, kFile, nullptr, 0xFFFFFFFF, 0, 1);
  } catch (const CException& e) {
    EXPECT_EQ(e.getErrorCode(), kErrorId);
    EXPECT_STREQ(e.what(), kDefaultFilled);
  }
  try {
    throw CErrorException(packaged());
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), kDefaultFilled);
  }
}

// One trace setting and the start of the record it should leave, without the component's name in
// front.
struct TraceCase {
  const char* name;
  std::uint32_t point;
  int category;
  int level;
  const char* expected;  // null: no record
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class ErrorExceptionTrace : public ExceptionTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(ErrorExceptionTrace, RecordsItselfInTheTraceComponent) {
  const std::string file = useMainTraceFile("exception");
  // Counts on across the cases in one process, so the components are called "_BE0", "_BE1" and so
  // on and no name is used twice.
  static int serial = 0;
  const std::string name = "_BE" + std::to_string(serial++);
  CTraceComponent* trace = test::newTestComponent(name);
  ASSERT_NE(trace, nullptr);
  const TraceCase& c = GetParam();
  { const CErrorException e(kFunc, packaged(), kLine, kFile, trace, c.point, c.category, c.level); }
  {
    const CErrorException e(kFunc, kLine, kFile, trace, c.point, c.category, c.level, kErrorId, nullptr, kCat,
                            1, kMsgNum, kDefault, "pthread_mutex_init", 22);
  }
  // Both exceptions have gone out of scope by now, so the file is read after both forms had their
  // chance to record.
  const std::string traced = readFile(file);
  if (c.expected == nullptr) {
    EXPECT_EQ(traced.find(name + ":"), std::string::npos) << traced;
  } else {
    const std::string line = name + c.expected;
    // The two forms must each leave a record. The second search starts one character after the
    // first match, so it cannot find the same record again.
    const auto first = traced.find(line);
    ASSERT_NE(first, std::string::npos) << traced;
    EXPECT_NE(traced.find(line, first + 1), std::string::npos) << "both forms record: " << traced;
    EXPECT_NE(traced.find("pthread_mutex_init"), std::string::npos) << traced;
  }
  CTraceManager::deleteComponent(trace);
}

// The test component has categories 0 and 1, both at level 1. Level 2 in category 0 is above that
// and category 9 does not exist, so neither leaves a record. The point 0xFFFFFFFF shows up in the
// record as 57344, while 77 is written as given.
INSTANTIATE_TEST_SUITE_P(
    Places, ErrorExceptionTrace,
    ::testing::Values(TraceCase{"DefaultPointInErrors", 0xFFFFFFFF, 0, 1,
                                ":Errors 1 57344 error initMutex Mutex.cpp:321 id=0x18001"},
                      TraceCase{"OwnPointInInfo", 77, 1, 1, ":Info 1 77 error initMutex Mutex.cpp:321"},
                      TraceCase{"LevelAboveTheCategorysLevel", 0xFFFFFFFF, 0, 2, nullptr},
                      TraceCase{"NoSuchCategory", 0xFFFFFFFF, 9, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace moxa_base
