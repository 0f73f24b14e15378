// Environments of the SSL library: attributes, keystore, stash file,
// ciphers and FIPS mode.
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "vtl/vtlssl.h"
#include "vtl_test_pki.h"

namespace {

using vtltest::Cert;

// Checks how a library environment takes its settings and what its initialisation makes of them,
// from single attribute values to keystore folders, stash files, cipher lists and FIPS mode. Env
// owns one environment handle per case: settings go in first, Init then judges them together, and
// the destructor closes the handle. VtlEnvTest gives each test a temporary folder with a new
// authority and a localhost certificate, from which the keystores are written. A setter reports a
// malformed value at once, while problems in files or in the combination of settings show up only
// as the result of Init.
class Env {
 public:
  Env() { EXPECT_EQ(VTL_OK, vtl_environment_open(&h)); }
  ~Env() { vtl_environment_close(&h); }
  // Length 0 makes the library take the text up to its NUL, so a value with a NUL inside cannot be
  // tested through this helper; such a case calls the library directly with a length.
  int Set(int id, const std::string& text) { return vtl_attribute_set_buffer(h, id, text.c_str(), 0); }
  int Enum(int id, int value) { return vtl_attribute_set_enum(h, id, value); }
  int Init() { return vtl_environment_init(h); }
  vtl_handle h = nullptr;
};

// The folder and the certificates are made anew for each test, so a test may write any keystore
// name without meeting files of another one.
class VtlEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vtltest::MakeTempDir();
    ca_ = vtltest::MakeAuthority("Test Authority");
    // The leaf carries one DNS name and one address, signed by ca_; it serves as the own
    // certificate in the keystores below.
    server_ = vtltest::MakeLeaf(ca_, "localhost", {"localhost"}, {"127.0.0.1"});
  }
  void TearDown() override { vtltest::RemoveTree(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  Cert ca_;
  Cert server_;
};

// The table mixes two kinds of refusal: a known enum attribute with a foreign value gives
// VTL_RC_BAD_VALUE, while an attribute that cannot be set as an enum here, such as the protocol or
// the keystore, gives VTL_RC_BAD_ATTRIBUTE.
TEST_F(VtlEnvTest, EnumAttributesAcceptOnlyTheirValues) {
  struct Case {
    int id, value, rc;
  } cases[] = {
      {VTL_ATTR_SESSION_TYPE, VTL_SESSION_CLIENT, VTL_OK},
      {VTL_ATTR_SESSION_TYPE, VTL_SESSION_SERVER, VTL_OK},
      {VTL_ATTR_SESSION_TYPE, 508, VTL_RC_BAD_VALUE},
      {VTL_ATTR_CLIENT_AUTH, VTL_CLIENT_AUTH_ON, VTL_OK},
      {VTL_ATTR_CLIENT_AUTH, VTL_CLIENT_AUTH_OFF, VTL_OK},
      {VTL_ATTR_CLIENT_AUTH, 544, VTL_RC_BAD_VALUE},
      {VTL_ATTR_FIPS, VTL_FIPS_ON, VTL_OK},
      {VTL_ATTR_FIPS, VTL_FIPS_OFF, VTL_OK},
      {VTL_ATTR_FIPS, 1, VTL_RC_BAD_VALUE},
      {VTL_ATTR_CRYPTO_MODULE, VTL_CRYPTO_MODULE_DEFAULT, VTL_OK},
      {VTL_ATTR_CRYPTO_MODULE, 572, VTL_RC_BAD_VALUE},
      {VTL_ATTR_PROTOCOL, VTL_PROTOCOL_TLS, VTL_RC_BAD_ATTRIBUTE},
      {VTL_ATTR_KEYSTORE, 0, VTL_RC_BAD_ATTRIBUTE},
  };
  for (const auto& c : cases) {
    // A new environment per row keeps an earlier accepted value from influencing the next result.
    Env env;
    EXPECT_EQ(c.rc, env.Enum(c.id, c.value)) << c.id << "=" << c.value;
  }
  // The two attributes act on one setting and the later call wins: FIPS is switched on, then
  // choosing the default module must switch it off again.
  Env env;
  ASSERT_EQ(VTL_OK, env.Enum(VTL_ATTR_FIPS, VTL_FIPS_ON));
  ASSERT_EQ(VTL_OK, env.Enum(VTL_ATTR_CRYPTO_MODULE, VTL_CRYPTO_MODULE_DEFAULT));
  int value = 0;
  ASSERT_EQ(VTL_OK, vtl_attribute_get_enum(env.h, VTL_ATTR_FIPS, &value));
  EXPECT_EQ(VTL_FIPS_OFF, value);
}

// Limits are tested on both sides: a label of 128 characters passes and one of 129 fails, a
// password of 1023 passes and one of 1024 fails. Cipher codes come as pairs of hex digits in
// either case, so "2F350a" is three codes, while "2F3" leaves half a code over and is refused.
TEST_F(VtlEnvTest, BufferAttributesAreChecked) {
  struct Case {
    int id;
    std::string text;
    int rc;
  } cases[] = {
      {VTL_ATTR_LABEL, "default", VTL_OK},
      {VTL_ATTR_LABEL, "web-01.client_A", VTL_OK},
      {VTL_ATTR_LABEL, std::string(128, 'a'), VTL_OK},
      {VTL_ATTR_LABEL, std::string(129, 'a'), VTL_RC_BAD_VALUE},
      {VTL_ATTR_LABEL, "../etc/shadow", VTL_RC_BAD_VALUE},
      {VTL_ATTR_LABEL, ".hidden", VTL_RC_BAD_VALUE},
      {VTL_ATTR_LABEL, "a/b", VTL_RC_BAD_VALUE},
      {VTL_ATTR_LABEL, "", VTL_RC_BAD_VALUE},
      {VTL_ATTR_CIPHERS_V2, "1267", VTL_OK},
      {VTL_ATTR_CIPHERS_V2, "8", VTL_RC_BAD_VALUE},
      {VTL_ATTR_CIPHERS_V3_TLS, "", VTL_OK},
      {VTL_ATTR_CIPHERS_V3_TLS, "2F350a", VTL_OK},
      {VTL_ATTR_CIPHERS_V3_TLS, "2F3", VTL_RC_BAD_VALUE},
      {VTL_ATTR_CIPHERS_FIPS, "ZZ", VTL_RC_BAD_VALUE},
      {VTL_ATTR_KEYSTORE, "", VTL_RC_BAD_VALUE},
      {VTL_ATTR_PASSWORD, std::string(1023, 'p'), VTL_OK},
      {VTL_ATTR_PASSWORD, std::string(1024, 'p'), VTL_RC_BAD_VALUE},
      {VTL_ATTR_SESSION_ID, "x", VTL_RC_BAD_ATTRIBUTE},
      {VTL_ATTR_PEER_NAME, "localhost", VTL_RC_BAD_ATTRIBUTE},
  };
  for (const auto& c : cases) {
    Env env;
    // The text is cut to 20 characters because some values are over a thousand characters long and
    // would flood the failure message.
    EXPECT_EQ(c.rc, env.Set(c.id, c.text)) << c.id << " [" << c.text.substr(0, 20) << "]";
  }
  Env env;
  // With an explicit length the NUL in the middle is part of the value, and a path with a NUL in
  // it must be refused rather than shortened to "a".
  EXPECT_EQ(VTL_RC_BAD_VALUE, vtl_attribute_set_buffer(env.h, VTL_ATTR_KEYSTORE, "a\0b", 3));
  // Only 4 of the 5 characters are handed over, so reading back must give "/x/y"; a library that
  // ignored the length would return "/x/yz".
  EXPECT_EQ(VTL_OK, vtl_attribute_set_buffer(env.h, VTL_ATTR_KEYSTORE, "/x/yz", 4));
  const char* text = nullptr;
  int length = 0;
  ASSERT_EQ(VTL_OK, vtl_attribute_get_buffer(env.h, VTL_ATTR_KEYSTORE, &text, &length));
  EXPECT_EQ("/x/y", std::string(text, length));
}

// The password can be set but not fetched, and the refusal must leave the caller's pointer
// untouched, which is why text starts as null and is checked afterwards.
TEST_F(VtlEnvTest, PasswordIsNeverReadBack) {
  Env env;
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_PASSWORD, "secret"));
  const char* text = nullptr;
  int length = 0;
  EXPECT_EQ(VTL_RC_BAD_ATTRIBUTE, vtl_attribute_get_buffer(env.h, VTL_ATTR_PASSWORD, &text, &length));
  EXPECT_EQ(nullptr, text);
}

TEST_F(VtlEnvTest, HandlesOfTheWrongKindAreRefused) {
  EXPECT_EQ(VTL_RC_BAD_HANDLE, vtl_environment_init(nullptr));
  // A non-null pointer to memory that is no handle: the library has to recognise this by the
  // content, since the pointer itself looks valid.
  int garbage[16] = {0};
  EXPECT_EQ(VTL_RC_BAD_HANDLE, vtl_environment_init(garbage));
  EXPECT_EQ(VTL_RC_BAD_HANDLE, vtl_attribute_set_enum(garbage, VTL_ATTR_FIPS, VTL_FIPS_ON));
  vtl_handle soc = nullptr;
  Env env;
  EXPECT_EQ(VTL_RC_BAD_STATE, vtl_secure_soc_open(env.h, &soc)) << "an environment must be initialised first";
  // A refused open must not leave a half-made handle behind for the caller to close.
  EXPECT_EQ(nullptr, soc);
  EXPECT_EQ(VTL_RC_BAD_ATTRIBUTE, vtl_attribute_set_callback(env.h, 1, nullptr, nullptr));
  // The handle is closed through a copy, so the library can null only the copy and env.h still
  // holds the old value.
  vtl_handle closed = env.h;
  EXPECT_EQ(VTL_OK, vtl_environment_close(&closed));
  EXPECT_EQ(nullptr, closed);
  // Without this the destructor of Env would close the same environment a second time through its
  // stale handle.
  env.h = nullptr;
  // Closing a null handle counts as success, which the destructor of env relies on right after
  // this line.
  EXPECT_EQ(VTL_OK, vtl_environment_close(&closed));
}

TEST_F(VtlEnvTest, KeystoreCases) {
  Cert other = vtltest::MakeAuthority("Other Authority");
  Cert mismatched = server_;
  // The copy keeps the certificate of server_ but gets the private key of another leaf, so the two
  // no longer belong together.
  mismatched.key = vtltest::MakeLeaf(ca_, "x", {}, {}).key;
  struct Case {
    const char* name;
    bool server;
    // Null writes a keystore without an own certificate.
    const Cert* own;
    // A certificate written under "default" is found without setting a label; one written as "web"
    // is selected by setting that label.
    std::string label;     // label written
    std::string useLabel;  // label set (empty: none)
    bool trusted;
    // The password the private key is encrypted with; givenPassword is the one the environment is
    // told, and the two differ in the failing rows.
    std::string keyPassword;
    std::string givenPassword;
    int rc;
  } cases[] = {
      {"client trusts the authority", false, nullptr, "", "", true, "", "", VTL_OK},
      {"client without trusted.pem", false, nullptr, "", "", false, "", "", VTL_RC_NO_TRUSTED},
      {"client with own certificate", false, &server_, "default", "", true, "", "", VTL_OK},
      {"client with a missing label", false, nullptr, "", "mine", true, "", "", VTL_RC_LABEL_NOT_FOUND},
      {"server with certificate", true, &server_, "default", "", false, "", "", VTL_OK},
      {"server with labelled certificate", true, &server_, "web", "web", false, "", "", VTL_OK},
      {"server without certificate", true, nullptr, "", "", true, "", "", VTL_RC_NO_CERTIFICATE},
      {"encrypted key, right password", true, &server_, "default", "", false, "pw1", "pw1", VTL_OK},
      {"encrypted key, wrong password", true, &server_, "default", "", false, "pw1", "pw2",
       VTL_RC_KEYSTORE_PASSWORD},
      {"encrypted key, no password", true, &server_, "default", "", false, "pw1", "",
       VTL_RC_KEYSTORE_PASSWORD},
      {"key of another certificate", true, &mismatched, "default", "", false, "", "", VTL_RC_KEY_MISMATCH},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder (ks0, ks1 and so on), because a trusted.pem or key left from
    // the previous case would change the result.
    std::string store = Path("ks" + std::to_string(n++));
    std::vector<const Cert*> trusted;
    // Two authorities are written, so the trusted file has to be read with more than one
    // certificate in it.
    if (c.trusted) trusted = {&ca_, &other};
    vtltest::WriteKeystore(store, trusted, c.own, c.label, c.keyPassword);
    Env env;
    ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, store));
    if (c.server) {
      ASSERT_EQ(VTL_OK, env.Enum(VTL_ATTR_SESSION_TYPE, VTL_SESSION_SERVER));
    }
    if (!c.useLabel.empty()) {
      ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_LABEL, c.useLabel));
    }
    // An empty password means that none is set, because the row without a password must reach Init
    // with the attribute unset.
    if (!c.givenPassword.empty()) {
      ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_PASSWORD, c.givenPassword));
    }
    EXPECT_EQ(c.rc, env.Init()) << c.name << ": " << vtl_strerror(env.Init());
  }
}

// Setting the attribute does not look at the file system: a plain file and a missing path are both
// accepted by Set and fail only when Init opens the keystore.
TEST_F(VtlEnvTest, KeystoreMustBeAFolder) {
  vtltest::WriteFile(Path("file.pem"), ca_.certPem());
  Env env;
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, Path("file.pem")));
  EXPECT_EQ(VTL_RC_KEYSTORE_OPEN, env.Init());
  Env missing;
  ASSERT_EQ(VTL_OK, missing.Set(VTL_ATTR_KEYSTORE, Path("none")));
  EXPECT_EQ(VTL_RC_KEYSTORE_OPEN, missing.Init());
}

// The keystore is optional only for a client. A server has to present a certificate, so without a
// keystore it fails with VTL_RC_NO_CERTIFICATE.
TEST_F(VtlEnvTest, ClientWithoutKeystoreTrustsTheSystemAuthorities) {
  Env env;
  EXPECT_EQ(VTL_OK, env.Init());
  Env server;
  ASSERT_EQ(VTL_OK, server.Enum(VTL_ATTR_SESSION_TYPE, VTL_SESSION_SERVER));
  EXPECT_EQ(VTL_RC_NO_CERTIFICATE, server.Init());
}

// After a successful Init, a second Init and both kinds of setter must fail with VTL_RC_BAD_STATE,
// even for values that would be valid before it.
TEST_F(VtlEnvTest, SettingsAreFixedAfterInit) {
  vtltest::WriteKeystore(Path("ks"), {&ca_}, nullptr);
  Env env;
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, Path("ks")));
  ASSERT_EQ(VTL_OK, env.Init());
  EXPECT_EQ(VTL_RC_BAD_STATE, env.Init());
  EXPECT_EQ(VTL_RC_BAD_STATE, env.Set(VTL_ATTR_LABEL, "x"));
  EXPECT_EQ(VTL_RC_BAD_STATE, env.Enum(VTL_ATTR_FIPS, VTL_FIPS_ON));
}

struct StashCase {
  // Also used as the suffix of the test name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  std::string content;
  int mode;
  int owner;  // -1: root
  // When true, the library is given a symbolic link to the file instead of the file itself.
  bool link;
  int rc;
};

// GoogleTest finds this overload through the namespace of the argument and prints the name instead
// of a dump of the bytes.
void PrintTo(const StashCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class VtlStashTest : public VtlEnvTest, public ::testing::WithParamInterface<StashCase> {};

TEST_P(VtlStashTest, StashFileIsReadOnlyFromARootOnlyFile) {
  const StashCase& c = GetParam();
  // Only root can create root's files and give one away with chown, so under another user the
  // cases fail here with a clear reason.
  ASSERT_EQ(0u, geteuid()) << "ownership cases need root";
  // The server key is encrypted with "stashed-pw", so Init can succeed only if exactly this text
  // comes out of the stash file.
  vtltest::WriteKeystore(Path("ks"), {}, &server_, "default", "stashed-pw");
  std::string stash = Path("ks.sth");
  vtltest::WriteFile(stash, c.content, c.mode);
  if (c.owner >= 0) {
    ASSERT_EQ(0, chown(stash.c_str(), static_cast<uid_t>(c.owner), 0));
  }
  std::string given = stash;
  // The target of the link keeps mode 0600 and owner root, so the link itself is the only ground
  // for a refusal.
  if (c.link) {
    given = Path("link.sth");
    ASSERT_EQ(0, symlink(stash.c_str(), given.c_str()));
  }
  Env env;
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, Path("ks")));
  ASSERT_EQ(VTL_OK, env.Enum(VTL_ATTR_SESSION_TYPE, VTL_SESSION_SERVER));
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_STASH_FILE, given));
  // The stash file wins over a (wrong) password.
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_PASSWORD, "wrong"));
  EXPECT_EQ(c.rc, env.Init()) << vtl_strerror(c.rc);
}

// The refused rows change one property of Root0600 at a time, so each result has one cause. A
// trailing LF or CR LF is not part of the password. Wrong content is read without complaint and
// fails later at the key, whereas empty content or 1024 characters already count as a read error.
INSTANTIATE_TEST_SUITE_P(
    Cases, VtlStashTest,
    ::testing::Values(StashCase{"Root0600", "stashed-pw", 0600, -1, false, VTL_OK},
                      StashCase{"Root0400WithNewline", "stashed-pw\n", 0400, -1, false, VTL_OK},
                      StashCase{"CrLf", "stashed-pw\r\n", 0600, -1, false, VTL_OK},
                      StashCase{"WrongContent", "other", 0600, -1, false, VTL_RC_KEYSTORE_PASSWORD},
                      StashCase{"GroupReadable", "stashed-pw", 0640, -1, false, VTL_RC_STASH_UNSAFE},
                      StashCase{"WorldReadable", "stashed-pw", 0644, -1, false, VTL_RC_STASH_UNSAFE},
                      StashCase{"NotRoot", "stashed-pw", 0600, 1, false, VTL_RC_STASH_UNSAFE},
                      StashCase{"SymbolicLink", "stashed-pw", 0600, -1, true, VTL_RC_STASH_UNSAFE},
                      StashCase{"Empty", "", 0600, -1, false, VTL_RC_STASH_READ},
                      StashCase{"TooLong", std::string(1024, 'x'), 0600, -1, false, VTL_RC_STASH_READ}),
    [](const auto& info) { return std::string(info.param.name); });

// This keystore holds no own key and so needs no password, yet a stash file that was named and
// cannot be read still makes Init fail.
TEST_F(VtlEnvTest, MissingStashFileIsAnError) {
  vtltest::WriteKeystore(Path("ks"), {&ca_}, nullptr);
  Env env;
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, Path("ks")));
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_STASH_FILE, Path("none.sth")));
  EXPECT_EQ(VTL_RC_STASH_READ, env.Init());
}

// Codes that are not permitted are dropped from a list, and Init fails only if nothing remains:
// "042F" loses 04 and goes on with 2F, while "1267" leaves nothing.
TEST_F(VtlEnvTest, CipherListsWithoutAPermittedSuiteFail) {
  vtltest::WriteKeystore(Path("ks"), {&ca_}, nullptr);
  struct Case {
    std::string v2, v3, fips;
    int rc;
  } cases[] = {
      {"1267", "", "", VTL_RC_NO_CIPHERS},                    // SSLv2 only
      {"", "000102030405060962640A", "", VTL_RC_NO_CIPHERS},  // NULL, export, RC4, DES
      {"", "", "0AFF", VTL_RC_NO_CIPHERS},                    // FIPS 3DES
      {"", "042F", "", VTL_OK},                               // RC4 dropped, AES kept
      {"", "35", "", VTL_OK},
      {"", "", "2F", VTL_OK},
  };
  for (const auto& c : cases) {
    Env env;
    ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, Path("ks")));
    // Empty lists are not set at all. The first row shows that the unset lists do not step in with
    // defaults once one list has been given.
    if (!c.v2.empty()) {
      ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_CIPHERS_V2, c.v2));
    }
    if (!c.v3.empty()) {
      ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_CIPHERS_V3_TLS, c.v3));
    }
    if (!c.fips.empty()) {
      ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_CIPHERS_FIPS, c.fips));
    }
    EXPECT_EQ(c.rc, env.Init()) << c.v2 << "/" << c.v3 << "/" << c.fips;
  }
}

TEST_F(VtlEnvTest, FipsModeThatCannotStartFailsWith207) {
  // With an installed provider FIPS mode could start and Init would succeed, so the failure can be
  // tested only where none is available. Null selects OpenSSL's default library context.
  if (OSSL_PROVIDER_available(nullptr, "fips")) GTEST_SKIP() << "a FIPS provider is installed";
  vtltest::WriteKeystore(Path("ks"), {&ca_}, nullptr);
  Env env;
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, Path("ks")));
  ASSERT_EQ(VTL_OK, env.Enum(VTL_ATTR_FIPS, VTL_FIPS_ON));
  EXPECT_EQ(VTL_RC_FIPS_INIT, env.Init());
  vtl_handle soc = nullptr;
  // The failed Init must leave the environment uninitialised, so that no connection can be opened
  // from it.
  EXPECT_EQ(VTL_RC_BAD_STATE, vtl_secure_soc_open(env.h, &soc)) << "no fall-back to non-FIPS operation";
}

// The certificate is fetched without any call of Init; the keystore attribute alone is enough.
TEST_F(VtlEnvTest, CertificateByLabel) {
  vtltest::WriteKeystore(Path("ks"), {&ca_}, &server_, "web");
  Env env;
  ASSERT_EQ(VTL_OK, env.Set(VTL_ATTR_KEYSTORE, Path("ks")));
  int length = 0;
  // Asking with no buffer fails with VTL_RC_BAD_VALUE but still reports the needed length, which
  // sizes the buffer for the second call.
  EXPECT_EQ(VTL_RC_BAD_VALUE, vtl_get_cert_by_label(env.h, "web", nullptr, 0, &length));
  ASSERT_GT(length, 0);
  std::vector<unsigned char> der(static_cast<size_t>(length));
  ASSERT_EQ(VTL_OK, vtl_get_cert_by_label(env.h, "web", der.data(), length, &length));
  // d2i_X509 moves the pointer past the bytes it has read, so it gets a copy and the vector's own
  // pointer stays usable.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, length);
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(0, X509_cmp(cert, server_.cert.get()));
  X509_free(cert);
  EXPECT_EQ(VTL_RC_LABEL_NOT_FOUND, vtl_get_cert_by_label(env.h, "nobody", der.data(), length, &length));
  // The path would lead back to the existing "web" entry of the same folder; VTL_RC_BAD_VALUE
  // instead of VTL_RC_LABEL_NOT_FOUND shows that the label is refused by its form, before any
  // lookup.
  EXPECT_EQ(VTL_RC_BAD_VALUE, vtl_get_cert_by_label(env.h, "../ks/web", der.data(), length, &length));
}

TEST(VtlStrerror, EveryCodeHasItsOwnText) {
  // The list is kept by hand, so a new result code is covered only once it is added here.
  const int codes[] = {VTL_OK,
                       VTL_RC_NO_MEMORY,
                       VTL_RC_BAD_HANDLE,
                       VTL_RC_BAD_ATTRIBUTE,
                       VTL_RC_BAD_VALUE,
                       VTL_RC_BAD_STATE,
                       VTL_RC_BAD_ARGUMENT,
                       VTL_RC_KEYSTORE_OPEN,
                       VTL_RC_KEYSTORE_PASSWORD,
                       VTL_RC_LABEL_NOT_FOUND,
                       VTL_RC_NO_TRUSTED,
                       VTL_RC_NO_CIPHERS,
                       VTL_RC_NO_CERTIFICATE,
                       VTL_RC_FIPS_INIT,
                       VTL_RC_KEY_MISMATCH,
                       VTL_RC_CRYPTO,
                       VTL_RC_STASH_UNSAFE,
                       VTL_RC_STASH_READ,
                       VTL_RC_HANDSHAKE,
                       VTL_RC_PEER_UNTRUSTED,
                       VTL_RC_PEER_NAME_MISMATCH,
                       VTL_RC_PROTOCOL_REFUSED,
                       VTL_RC_NO_PEER_NAME,
                       VTL_RC_NO_PEER_CERTIFICATE,
                       VTL_RC_CLOSED,
                       VTL_RC_WOULD_BLOCK,
                       VTL_RC_IO,
                       VTL_RC_SESSION_INVALID};
  // A set drops duplicates, so two codes sharing one text make it smaller than the list of codes.
  std::set<std::string> texts;
  for (int code : codes) {
    std::string text = vtl_strerror(code);
    // A single code without a text would still add one distinct entry and pass the size
    // comparison, hence this separate check.
    EXPECT_NE("unknown result code", text) << code;
    texts.insert(text);
  }
  EXPECT_EQ(sizeof codes / sizeof codes[0], texts.size());
  EXPECT_STREQ("unknown result code", vtl_strerror(12345));
  // Plain numbers are used here instead of the constants, so renumbering a code breaks the test.
  EXPECT_STREQ("the operation would block: repeat it", vtl_strerror(502));
  EXPECT_STREQ("the cryptographic module cannot be started in FIPS mode", vtl_strerror(207));
}

}  // namespace
