// Cipher translation, certificate records and the library's name and path,
// none of which needs the SSL library itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ed_vtl.h"
#include "ed_vtl_test_util.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Checks the cipher tables and their translation, the filling of certificate records, and how the
// library's name and path are chosen, ending with a load that must fail. The cipher tests use this
// fixture, which captures the trace in a temporary root, so they can check the warnings as well as
// the codes. The later tests share process-wide state, namely the version variable and the path
// override, and put it back for those that follow.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override { trace_ = std::make_unique<edvtltest::TraceCapture>(root_.dir()); }
  // Ends the capture while the temporary root still exists.
  void TearDown() override { trace_.reset(); }
  // Copies the mapper's heap string and frees it, so that tests can compare plain values.
  static std::string Map(char* (*map)(const char* const*, int), const std::vector<const char*>& names) {
    char* codes = map(names.data(), static_cast<int>(names.size()));
    std::string text = codes;
    free(codes);
    return text;
  }
  // Declared before trace_ because members are destroyed in reverse order: the directory outlives
  // the capture that uses it.
  edvtltest::TempRoot root_;
  std::unique_ptr<edvtltest::TraceCapture> trace_;
};

TEST_F(CipherTest, TablesGiveTheLibraryCodes) {
  EXPECT_STREQ("1", get_ssl_v2_cipher_id("SSL_RC4_128_WITH_MD5"));
  EXPECT_STREQ("7", get_ssl_v2_cipher_id("SSL_DES_192_EDE3_CBC_WITH_MD5"));
  // A valid SSLv3 name misses here, which shows that the tables are searched separately.
  EXPECT_EQ(nullptr, get_ssl_v2_cipher_id("SSL_RSA_WITH_RC4_128_MD5"));
  EXPECT_STREQ("00", get_ssl_v3_tls_v1_cipher_id("SSL_NULL_WITH_NULL_NULL"));
  EXPECT_STREQ("64", get_ssl_v3_tls_v1_cipher_id("TLS_RSA_EXPORT1024_WITH_RC4_56_SHA"));
  EXPECT_STREQ("35", get_ssl_v3_tls_v1_cipher_id("TLS_RSA_WITH_AES_256_CBC_SHA"));
  // The same name as above in lower case: names must match exactly.
  EXPECT_EQ(nullptr, get_ssl_v3_tls_v1_cipher_id("tls_rsa_with_aes_256_cbc_sha"));
  EXPECT_STREQ("FF", get_fips_approved_cipher_id("SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA"));
  EXPECT_EQ(nullptr, get_fips_approved_cipher_id("SSL_RSA_WITH_RC4_128_MD5"));
  EXPECT_EQ(nullptr, get_fips_approved_cipher_id(nullptr));
  EXPECT_EQ(1, aes_for_tls_cipher("2F"));
  EXPECT_EQ(1, aes_for_tls_cipher("35"));
  EXPECT_EQ(0, aes_for_tls_cipher("0A"));
  // Codes are compared as text too, so a lower-case hex letter is not AES.
  EXPECT_EQ(0, aes_for_tls_cipher("2f"));
  EXPECT_EQ(1, aes_for_tls_supported());
  EXPECT_EQ(1, ed_vtl_weak_cipher("04"));
  EXPECT_EQ(0, ed_vtl_weak_cipher("2F"));
}

TEST_F(CipherTest, RepeatedNamesGiveOneCodeAndAesIsKept) {
  std::vector<const char*> names = {"SSL_RSA_WITH_RC4_128_MD5", "SSL_RSA_WITH_RC4_128_MD5",
                                    "TLS_RSA_WITH_AES_128_CBC_SHA"};
  // "04" is appended once for the two equal names, then "2F" follows.
  EXPECT_EQ("042F", Map(map_ssl_v3_tls_v1_ciphers, names));
  // None of the names is in the SSLv2 table, so nothing is appended and the result is an empty
  // string, not null.
  EXPECT_EQ("", Map(map_ssl_v2_ciphers, names));
  EXPECT_FALSE(trace_->Has("is not a supported cipher on this platform"));
  // Two warnings for one code: the warning is written for each name before repeats are dropped.
  EXPECT_EQ(2u, trace_->Lines("SSL_RSA_WITH_RC4_128_MD5 is a weak cipher and is never offered").size());
}

// FIPS mode looks only in the FIPS table. These names are missing from the SSLv3/TLSv1 table as
// well, so the text says "not valid" and not "not approved".
TEST_F(CipherTest, SslV2NamesInFipsModeAreNotValid) {
  std::vector<const char*> names = {"SSL_RC4_128_WITH_MD5", "SSL_DES_64_CBC_WITH_MD5"};
  EXPECT_EQ("", Map(map_fips_approved_ciphers, names));
  EXPECT_TRUE(trace_->Has("SSL_RC4_128_WITH_MD5 is not a valid SSLv3/TLSv1 cipher"));
  EXPECT_TRUE(trace_->Has("SSL_DES_64_CBC_WITH_MD5 is not a valid SSLv3/TLSv1 cipher"));
}

TEST_F(CipherTest, FipsTranslation) {
  std::vector<const char*> names = {"SSL_RSA_WITH_RC4_128_MD5", "TLS_RSA_WITH_AES_256_CBC_SHA",
                                    "SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA", "nonsense"};
  // The first name is known but not approved and the last is unknown, so both are skipped; the two
  // in between give "35" and "FF" in list order.
  EXPECT_EQ("35FF", Map(map_fips_approved_ciphers, names));
  EXPECT_TRUE(trace_->Has("SSL_RSA_WITH_RC4_128_MD5 is not an approved cipher in FIPS mode"));
  EXPECT_TRUE(trace_->Has("nonsense is not a valid SSLv3/TLSv1 cipher"));
  // Being approved does not spare a cipher the weak warning: "FF" stays in the result and is still
  // reported.
  EXPECT_TRUE(trace_->Has("SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA is a weak cipher"));
}

TEST_F(CipherTest, ResultsAreBounded) {
  // Every name of the SSLv3/TLSv1 table in table order; an entry added there belongs here and in
  // the expected string too.
  std::vector<const char*> v3 = {"SSL_NULL_WITH_NULL_NULL",
                                 "SSL_RSA_WITH_NULL_MD5",
                                 "SSL_RSA_WITH_NULL_SHA",
                                 "SSL_RSA_EXPORT_WITH_RC4_40_MD5",
                                 "SSL_RSA_WITH_RC4_128_MD5",
                                 "SSL_RSA_WITH_RC4_128_SHA",
                                 "SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5",
                                 "SSL_RSA_WITH_DES_CBC_SHA",
                                 "SSL_RSA_WITH_3DES_EDE_CBC_SHA",
                                 "TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA",
                                 "TLS_RSA_EXPORT1024_WITH_RC4_56_SHA",
                                 "TLS_RSA_WITH_AES_128_CBC_SHA",
                                 "TLS_RSA_WITH_AES_256_CBC_SHA"};
  // 26 names go in, but the second 13 repeat the first, so 13 codes of two characters come out.
  // This also needs a code limit of at least 13.
  std::vector<const char*> twice = v3;
  twice.insert(twice.end(), v3.begin(), v3.end());
  EXPECT_EQ(
      "0001020304050609"
      "0A"
      "6264"
      "2F35",
      Map(map_ssl_v3_tls_v1_ciphers, twice));
  std::vector<const char*> v2 = {"SSL_RC4_128_WITH_MD5",         "SSL_RC4_128_EXPORT40_WITH_MD5",
                                 "SSL_RC2_CBC_128_CBC_WITH_MD5", "SSL_RC2_CBC_128_CBC_EXPORT40_WITH_MD5",
                                 "SSL_DES_64_CBC_WITH_MD5",      "SSL_DES_192_EDE3_CBC_WITH_MD5",
                                 "SSL_RC4_128_WITH_MD5"};
  // Seven names give six codes, as the last repeats the first. There is no "5" because the table
  // has no such code.
  EXPECT_EQ("123467", Map(map_ssl_v2_ciphers, v2));
  std::vector<const char*> fips = {"SSL_RSA_WITH_3DES_EDE_CBC_SHA", "SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA",
                                   "TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA",
                                   "TLS_RSA_WITH_AES_256_CBC_SHA"};
  // Five names give four codes; the repeated AES name adds nothing.
  EXPECT_EQ("0AFF2F35", Map(map_fips_approved_ciphers, fips));
}

TEST(CertInfo, ElementsFillTheirFields) {
  static const char cn[] = "localhost";
  static const char after[] = "20300101000000Z";
  // An element's value is either a number or an address stored as an integer. The lengths 9 and 15
  // are those of the two strings, without their terminators. Type 999 stands for an element that
  // fill_cert_info does not know and has to pass over.
  vtl_cert_element elements[] = {{VTL_CERT_VERSION, 3, 0},
                                 {VTL_CERT_SUBJECT_CN, reinterpret_cast<intptr_t>(cn), 9},
                                 {999, 77, 0},
                                 {VTL_CERT_NOT_AFTER, reinterpret_cast<intptr_t>(after), 15}};
  EdCertInfo info;
  // Filled with a pattern so that the zero checks below prove that fill_cert_info clears the
  // fields it gets no element for.
  memset(&info, 0x5a, sizeof info);
  fill_cert_info(elements, 4, &info);
  EXPECT_EQ(3, info.version);
  // The strings are static, so the addresses kept in the record are still valid here.
  EXPECT_STREQ(cn, reinterpret_cast<const char*>(info.subject_cn));
  EXPECT_STREQ(after, reinterpret_cast<const char*>(info.not_after));
  EXPECT_EQ(0, info.issuer_cn);
  EXPECT_EQ(0, info.serial);
  // With no elements the record is still cleared: the version goes from 3 back to 0.
  fill_cert_info(nullptr, 0, &info);
  EXPECT_EQ(0, info.version);
}

struct NameCase {
  const char* value;  // null: unset
  const char* name;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. It makes failures show the fields instead of raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  qn_test::printFields(os, "value", c.value, "name", c.name);
}

class LibraryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(LibraryNameTest, VersionComesFromTheEnvironment) {
  if (GetParam().value)
    setenv(ED_VTL_VERSION_VARIABLE, GetParam().value, 1);
  else
    unsetenv(ED_VTL_VERSION_VARIABLE);
  char name[64];
  EXPECT_STREQ(GetParam().name, get_vtl_libname(name, sizeof name));
  // The variable belongs to the whole process; left set, it would change the name that the path
  // and loading tests expect.
  unsetenv(ED_VTL_VERSION_VARIABLE);
}

// Only "8" and "12" are whole numbers above the minimum of 7. "5", "7" and "-9" are not above it,
// "8x" has text after the digits, "../8" does not start with a number, and "99999999999" exceeds
// INT_MAX even where long can hold it.
INSTANTIATE_TEST_SUITE_P(Cases, LibraryNameTest,
                         ::testing::Values(NameCase{nullptr, "libvtl7ssl.so"}, NameCase{"5", "libvtl7ssl.so"},
                                           NameCase{"7", "libvtl7ssl.so"}, NameCase{"8", "libvtl8ssl.so"},
                                           NameCase{"12", "libvtl12ssl.so"}, NameCase{"", "libvtl7ssl.so"},
                                           NameCase{"8x", "libvtl7ssl.so"}, NameCase{"-9", "libvtl7ssl.so"},
                                           NameCase{"99999999999", "libvtl7ssl.so"},
                                           NameCase{"../8", "libvtl7ssl.so"}),
                         qn_test::indexAndNameBy(&NameCase::value));

TEST(LibraryPath, InstalledUnderTheRootOrAnAbsoluteOverride) {
  edvtltest::TempRoot root;
  char path[4096];
  ASSERT_EQ(0, ed_vtl_library_path(path, sizeof path));
  // The installed path is placed under the temporary root.
  EXPECT_EQ(root.dir() + "/usr/sbin/moxa/lib/libvtl7ssl.so", path);
  EXPECT_EQ(-1, ed_vtl_set_library_path("libvtl7ssl.so"));
  EXPECT_EQ(-1, ed_vtl_set_library_path("./lib/libvtl7ssl.so"));
  ASSERT_EQ(0, ed_vtl_library_path(path, sizeof path));
  EXPECT_EQ(root.dir() + "/usr/sbin/moxa/lib/libvtl7ssl.so", path) << "a refused override changes nothing";
  // An absolute override is returned unchanged, without the root in front. The file need not
  // exist, as nothing is opened here.
  ASSERT_EQ(0, ed_vtl_set_library_path("/opt/test/libvtl7ssl.so"));
  ASSERT_EQ(0, ed_vtl_library_path(path, sizeof path));
  EXPECT_STREQ("/opt/test/libvtl7ssl.so", path);
  // Removes the override, which would otherwise stay in force for the loading test. The next line
  // then asks for the installed path in 8 bytes, too few for it.
  ASSERT_EQ(0, ed_vtl_set_library_path(nullptr));
  EXPECT_EQ(-1, ed_vtl_library_path(path, 8));
}

// The new root holds no library, so dlopen has to fail. This relies on no earlier test having
// loaded one, because ed_vtl_init returns 0 at once when the flag is up.
TEST(Loading, MissingLibraryFailsAndLeavesConnectionsRefused) {
  edvtltest::TempRoot root;
  edvtltest::TraceCapture trace(root.dir());
  EXPECT_EQ(-1, ed_vtl_init());
  EXPECT_EQ(-1, get_lib_error());
  EXPECT_TRUE(trace.Has("velkit library name = libvtl7ssl.so"));
  // The loader's own message begins with the path, which shows which file was tried.
  EXPECT_TRUE(trace.Has("failed to load velkit library, rc=-1, error message = " + root.dir() +
                        "/usr/sbin/moxa/lib/libvtl7ssl.so"));
  // A zeroed connection and target are enough, as each call has to return -1 while no library is
  // loaded.
  EdSslConn conn{};
  EdVtlTarget target{};
  EXPECT_EQ(-1, ed_vtl_prepare_eipc_handle(&conn, &target, ED_VTL_CLIENT));
  EXPECT_EQ(-1, ed_vtl_do_ssl_handshake(&conn, nullptr));
  EXPECT_EQ(-1, ed_vtl_check_ssl_connection(&conn));
  int n = 0;
  EXPECT_EQ(-1, ed_vtl_write(&conn, "x", 1, &n));
  EXPECT_EQ(nullptr, get_vtl_proc(0));
  // Cleanup must also cope with a connection whose preparation failed.
  ed_vtl_cleanup_eipc_handle(&conn);
}

}  // namespace
