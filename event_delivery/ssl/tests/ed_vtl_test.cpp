// Secure connections through the loaded SSL library: a client against a
// plain OpenSSL server, and client and server both through the library.
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include "ed_vtl.h"
#include "ed_vtl_test_util.h"

namespace {

using vtltest::Cert;

// The validator has no argument for context, so the tests talk to it
// through these.
std::string g_seenSubject;
// Written by RecordingValidator on the thread that runs the handshake. When that is not the test's
// own thread, read these only after waiting for the other thread's result.
std::string g_seenIssuer;
// What RecordingValidator returns: 0 accepts the partner, another value rejects it and becomes the
// result of the handshake.
int g_verdict = 0;
int g_validatorCalls = 0;

// The library's text of a code, through the loaded reference (the test is
// not linked against the library).
std::string Strerror(int rc) {
  // vtl_strerror is last in the fixed order, hence the count minus one. The cast has to match its
  // real signature, as nothing checks it.
  auto strerror = reinterpret_cast<const char* (*)(int)>(get_vtl_proc(ED_VTL_FUNCTION_COUNT - 1));
  return strerror ? strerror(rc) : "";
}

// Copies the names into strings, so the tests can look at them after the handshake without relying
// on the lifetime of the buffers in info. A null name is recorded as an empty string.
int RecordingValidator(EdCertInfo info) {
  ++g_validatorCalls;
  g_seenSubject = info.subject_cn ? reinterpret_cast<const char*>(info.subject_cn) : "";
  g_seenIssuer = info.issuer_cn ? reinterpret_cast<const char*>(info.issuer_cn) : "";
  return g_verdict;
}

// Prepares everything a client connection needs: the loaded library, an authority, a server
// certificate signed by it and a client keystore. Tests start a server, call Connect, exchange
// data and call CloseClient before they ask the server what it received. conn_ keeps its
// descriptor until TearDown, which closes it once.
class SslConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ed_vtl_set_library_path(VTL7SSL_PATH));
    // The library stays loaded between these tests, so from the second test on this returns 0
    // without loading again. It runs before the trace is opened, so load messages are not in the
    // trace text.
    ASSERT_EQ(0, ed_vtl_init());
    trace_ = std::make_unique<edvtltest::TraceCapture>(root_.dir());
    ca_ = vtltest::MakeAuthority("Test Authority");
    server_ = vtltest::MakeLeaf(ca_, "localhost", {"localhost"}, {"127.0.0.1"});
    // The client trusts this authority and has no certificate of its own (the null argument). The
    // test with client authentication writes this keystore anew.
    vtltest::WriteKeystore(root_.Path("/etc/vek/client"), {&ca_}, nullptr);
    target_.host = "localhost";
    target_.key_store = "/etc/vek/client";  // resolved under the root
    g_seenSubject.clear();
    g_seenIssuer.clear();
    g_verdict = 0;
    g_validatorCalls = 0;
  }
  void TearDown() override {
    // The session is released while its descriptor is still open. The test for a positive
    // descriptor skips a connection that was never opened and one a test has closed itself and set
    // to -1.
    ed_vtl_cleanup_eipc_handle(&conn_);
    if (conn_.fd > 0) close(conn_.fd);
    trace_.reset();
  }
  // Connects conn_ to the server, prepares it in the client role and runs
  // the handshake: the first failing code, or 0.
  int Connect(int port, EdCertValidator validator = nullptr) {
    conn_.fd = vtltest::ConnectLoopback(port);
    conn_.secured = 1;
    // Makes ed_vtl_cleanup_eipc_handle release the environment along with the connection.
    conn_.owns_env = 1;
    int rc = ed_vtl_prepare_eipc_handle(&conn_, &target_, ED_VTL_CLIENT);
    // A failed preparation can leave an environment in conn_; TearDown releases it.
    if (rc != 0) return rc;
    return ed_vtl_do_ssl_handshake(&conn_, validator);
  }
  // Writes all of `text` the way the framing layer does.
  int WriteAll(const std::string& text) {
    size_t offset = 0;
    while (offset < text.size()) {
      int written = 0;
      // A write may take just part of the text, so the offset moves by the count reported and the
      // loop offers the rest.
      int rc = ed_vtl_write(&conn_, text.data() + offset, static_cast<int>(text.size() - offset), &written);
      // The offset has not moved, so the next turn offers the same bytes again.
      if (rc == VTL_RC_WOULD_BLOCK) continue;
      if (rc != 0) return rc;
      offset += static_cast<size_t>(written);
    }
    return 0;
  }
  void CloseClient() {
    ed_vtl_cleanup_eipc_handle(&conn_);
    // Shut down rather than closed: the peer sees the end of the stream, while the descriptor
    // number stays taken until it is closed later, exactly once.
    shutdown(conn_.fd, SHUT_RDWR);
  }

  edvtltest::TempRoot root_;
  std::unique_ptr<edvtltest::TraceCapture> trace_;
  Cert ca_;
  Cert server_;
  EdVtlTarget target_{};
  EdSslConn conn_{};
};

TEST_F(SslConnTest, ServerOfTheAuthorityIsAcceptedAndDataArrivesInOrder) {
  vtltest::ServerOptions options;
  options.cert = &server_;
  vtltest::TlsServer server(options);
  // Before the handshake there is no session, so the check must fail; after it, the same call
  // returns 0.
  EXPECT_EQ(-1, ed_vtl_check_ssl_connection(&conn_));
  ASSERT_EQ(0, Connect(server.port())) << trace_->Text();
  EXPECT_EQ(0, ed_vtl_check_ssl_connection(&conn_));
  EXPECT_TRUE(trace_->Has("There is a current SSL session, SID="));
  EXPECT_TRUE(trace_->Has("Connected using TLSv1 Protocol"));
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    // The newline and the byte 1 at the end show that control characters arrive unchanged.
    std::string event = "event " + std::to_string(i) + ";END\n\x01";
    expected += event;
    ASSERT_EQ(0, WriteAll(event));
  }
  // Closed before WaitReceived, so that the server reaches the end of its input and has the
  // complete text to return.
  CloseClient();
  EXPECT_EQ(expected, server.WaitReceived());
}

TEST_F(SslConnTest, ReadsThroughTheSession) {
  vtltest::ServerOptions options;
  options.cert = &server_;
  vtltest::TlsServer server(options, "<5>");
  ASSERT_EQ(0, Connect(server.port()));
  char buffer[16];
  int got = 0;
  ASSERT_EQ(0, ed_vtl_read(&conn_, buffer, sizeof buffer, &got));
  // The count bounds the text, as the buffer is not taken to end with a null character.
  EXPECT_EQ("<5>", std::string(buffer, got));
  CloseClient();
  server.WaitReceived();
}

// One server the client must refuse: host is the name the client expects, rc the code it must
// report. The other fields shape the server, and a case should differ from a good server in one
// respect, so that the code can have just one cause.
struct RefusalCase {
  const char* name;
  const char* host;
  // True signs the server's certificate with an authority that is not in the client's keystore.
  bool otherAuthority;
  std::string cipherList;
  int maxVersion;
  int rc;
};

// GoogleTest finds this by the argument's namespace and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SslRefusalTest : public SslConnTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SslRefusalTest, ServerIsRefusedWithTheClientsError) {
  const RefusalCase& c = GetParam();
  Cert other = vtltest::MakeAuthority("Other Authority");
  // The leaf of the other authority carries the right host name, so trust is the one thing that
  // fails.
  Cert leaf = c.otherAuthority ? vtltest::MakeLeaf(other, "localhost", {"localhost"}, {}) : server_;
  // NULL-SHA256 uses an RSA key exchange, so the server needs an RSA certificate for it. With
  // another key type the server could not use the suite at all, and the refusal would prove
  // nothing about the client.
  if (c.cipherList.find("NULL") != std::string::npos)
    leaf = vtltest::MakeLeaf(ca_, "localhost", {"localhost"}, {}, vtltest::KeyType::kRsa);
  vtltest::ServerOptions options;
  options.cert = &leaf;
  options.cipherList = c.cipherList;
  options.maxVersion = c.maxVersion;
  // The lower limit has to come down with the upper one, which pins the server to TLS 1.1.
  if (c.maxVersion == TLS1_1_VERSION) options.minVersion = TLS1_1_VERSION;
  vtltest::TlsServer server(options);
  target_.host = c.host;
  EXPECT_EQ(c.rc, Connect(server.port()));
  EXPECT_EQ(nullptr, conn_.soc) << "a failed handshake leaves no secure socket";
  EXPECT_TRUE(trace_->Has("ed_vtl_secure_soc_init failed, rc=" + std::to_string(c.rc) +
                          ", error message = " + Strerror(c.rc)))
      << trace_->Text();
  EXPECT_EQ(-1, ed_vtl_check_ssl_connection(&conn_));
  CloseClient();
  // The refusal came before application data: the server must have received none.
  EXPECT_EQ("", server.WaitReceived());
}

// The security level 0 in two cipher lists lets the OpenSSL server itself accept what the client
// is to refuse. The name function supplies the last part of each test's name, so case names must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SslRefusalTest,
    ::testing::Values(RefusalCase{"WrongAuthority", "localhost", true, "", 0, VTL_RC_PEER_UNTRUSTED},
                      RefusalCase{"WrongHostName", "events.example", false, "", 0, VTL_RC_PEER_NAME_MISMATCH},
                      RefusalCase{"WrongAddress", "127.0.0.9", false, "", 0, VTL_RC_PEER_NAME_MISMATCH},
                      RefusalCase{"NullSuite", "localhost", false, "NULL-SHA256:@SECLEVEL=0", TLS1_2_VERSION,
                                  VTL_RC_PROTOCOL_REFUSED},
                      RefusalCase{"CbcSuite", "localhost", false, "ECDHE-ECDSA-AES128-SHA", TLS1_2_VERSION,
                                  VTL_RC_PROTOCOL_REFUSED},
                      RefusalCase{"Tls11", "localhost", false, "ALL:@SECLEVEL=0", TLS1_1_VERSION,
                                  VTL_RC_PROTOCOL_REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SslConnTest, AesNameIsOfferedWithGcm) {
  vtltest::ServerOptions options;
  options.cert = &server_;
  // The server takes just this GCM suite, and only up to TLS 1.2. The client below names a CBC
  // suite, so the handshake can succeed only if the AES name also brings in GCM.
  options.cipherList = "ECDHE-ECDSA-AES256-GCM-SHA384";
  options.maxVersion = TLS1_2_VERSION;
  vtltest::TlsServer server(options);
  target_.cipher_list = "SSL_RSA_WITH_RC4_128_MD5, TLS_RSA_WITH_AES_256_CBC_SHA";
  ASSERT_EQ(0, Connect(server.port())) << trace_->Text();
  // The trace shows the codes of the configured names, 04 for the RC4 suite and 35 for the AES
  // suite, although the RC4 suite is not offered.
  EXPECT_TRUE(trace_->Has("Selected SSLv3 and TLSv1 Cipher Specs: 0435"));
  EXPECT_TRUE(trace_->Has("Selected SSLv2 Cipher Specs: \n") || trace_->Has("Selected SSLv2 Cipher Specs:"));
  EXPECT_TRUE(trace_->Has("SSL_RSA_WITH_RC4_128_MD5 is a weak cipher and is never offered"));
  ASSERT_EQ(0, WriteAll("x"));
  CloseClient();
  EXPECT_EQ("x", server.WaitReceived());
}

TEST_F(SslConnTest, CipherListOfWeakSuitesOnlyFailsTheSetUp) {
  target_.cipher_list = "SSL_RSA_WITH_RC4_128_MD5,SSL_RC4_128_WITH_MD5,SSL_RSA_WITH_3DES_EDE_CBC_SHA";
  // A local connection without a descriptor is enough, since the set-up fails before a socket is
  // needed; conn_ stays empty for TearDown.
  EdSslConn conn{};
  conn.owns_env = 1;
  EXPECT_EQ(VTL_RC_NO_CIPHERS, ed_vtl_prepare_eipc_handle(&conn, &target_, ED_VTL_CLIENT));
  // After a failed preparation the environment is still there, so the caller has to run the
  // cleanup on this path too.
  EXPECT_NE(nullptr, conn.env) << "kept for the release";
  EXPECT_TRUE(trace_->Has("ed_vtl_environment_init failed, rc=205"));
  ed_vtl_cleanup_eipc_handle(&conn);
  EXPECT_EQ(nullptr, conn.env);
}

TEST_F(SslConnTest, FipsModeThatCannotStartFailsWithoutFallBack) {
  // With a provider present the mode could start, and the failure tested here would not happen.
  if (OSSL_PROVIDER_available(nullptr, "fips")) GTEST_SKIP() << "a FIPS provider is installed";
  target_.fips_mode = 1;
  target_.cipher_list = "TLS_RSA_WITH_AES_128_CBC_SHA";
  EdSslConn conn{};
  conn.owns_env = 1;
  EXPECT_EQ(VTL_RC_FIPS_INIT, ed_vtl_prepare_eipc_handle(&conn, &target_, ED_VTL_CLIENT));
  auto fips = trace_->Lines("Failed to initialize Uzo module in FIPS mode");
  ASSERT_EQ(1u, fips.size());
  EXPECT_NE(std::string::npos, fips[0].find(" ERR ")) << fips[0];
  EXPECT_TRUE(trace_->Has("Selected FIPS-approved Cipher Specs: 2F"));
  // Exactly one failed initialisation shows that no second attempt was made without FIPS mode.
  EXPECT_EQ(1u, trace_->Lines("ed_vtl_environment_init failed, rc=207").size());
  // The environment cannot open connections: nothing runs without FIPS.
  conn.fd = -1;
  EXPECT_EQ(VTL_RC_BAD_STATE, ed_vtl_do_ssl_handshake(&conn, nullptr));
  ed_vtl_cleanup_eipc_handle(&conn);
}

TEST_F(SslConnTest, ValidatorSeesThePartnerAndMayReject) {
  vtltest::ServerOptions options;
  options.cert = &server_;
  vtltest::TlsServer server(options);
  g_verdict = 42;
  EXPECT_EQ(42, Connect(server.port(), RecordingValidator));
  // The validator runs once for a handshake, and its 42 comes back from Connect unchanged.
  EXPECT_EQ(1, g_validatorCalls);
  EXPECT_EQ("localhost", g_seenSubject);
  EXPECT_EQ("Test Authority", g_seenIssuer);
  EXPECT_EQ(nullptr, conn_.soc);
  EXPECT_TRUE(
      trace_->Has("The partner certificate was rejected by the user-defined callback function. "
                  "Closing connection"));
  CloseClient();
  server.WaitReceived();
}

TEST_F(SslConnTest, WithoutValidatorNoCertificateIsExamined) {
  vtltest::ServerOptions options;
  options.cert = &server_;
  vtltest::TlsServer server(options);
  ASSERT_EQ(0, Connect(server.port()));
  EXPECT_FALSE(trace_->Has("Calling the user-defined callback function"));
  EdCertInfo info{};
  // The certificate can still be asked for after the handshake. The alternative names come as one
  // string, in the order DNS then IP, separated by a comma.
  ASSERT_EQ(0, ed_vtl_peer_cert_info(&conn_, &info));
  EXPECT_STREQ("DNS:localhost,IP:127.0.0.1", reinterpret_cast<const char*>(info.subject_alt_names));
  CloseClient();
  server.WaitReceived();
}

// Both ends through the library: a server connection accepts, the accepted
// connection shares its environment.
class SslServerRoleTest : public SslConnTest {
 protected:
  void MakeServerKeystore(const std::string& password) {
    vtltest::WriteKeystore(root_.Path("/etc/vek/server"), {&ca_}, &server_, "default", password);
  }
  int PrepareServer(const EdVtlTarget& target) {
    server_conn_.secured = 1;
    server_conn_.owns_env = 1;
    return ed_vtl_prepare_eipc_handle(&server_conn_, &target, ED_VTL_SERVER);
  }
  // accepted_ borrows the environment of server_conn_, so it is released first and the owner after
  // it. Tests may have cleaned accepted_ already; the call must cope with an empty connection.
  void TearDown() override {
    ed_vtl_cleanup_eipc_handle(&accepted_);
    ed_vtl_cleanup_eipc_handle(&server_conn_);
    SslConnTest::TearDown();
  }
  EdSslConn server_conn_{};
  EdSslConn accepted_{};
};

TEST_F(SslServerRoleTest, StashFileIsGivenInsteadOfThePassword) {
  MakeServerKeystore("s3cret-pw");
  // The newline at the end is not part of the password: the keystore was written without it and
  // still opens. Mode 0600 keeps the file to its owner, which the library insists on.
  vtltest::WriteFile(root_.Path("/etc/vek/server.sth"), "s3cret-pw\n", 0600);
  EdVtlTarget target{};
  target.key_store = "/etc/vek/server";
  target.key_store_stash_file = "/etc/vek/server.sth";
  // A wrong password beside a good stash file: the set-up succeeds only because the stash file is
  // the one used.
  target.key_store_pw = "wrong-password";
  EXPECT_EQ(0, PrepareServer(target)) << trace_->Text();
  EXPECT_FALSE(trace_->Has("wrong-password"));
  EXPECT_FALSE(trace_->Has("s3cret-pw"));
}

TEST_F(SslServerRoleTest, PasswordUnlocksTheKeyAndIsNeverTraced) {
  MakeServerKeystore("s3cret-pw");
  EdVtlTarget target{};
  target.key_store = "/etc/vek/server";
  target.key_store_pw = "wrong-password";
  EXPECT_EQ(VTL_RC_KEYSTORE_PASSWORD, PrepareServer(target));
  EXPECT_FALSE(trace_->Has("wrong-password")) << trace_->Text();
  // Releases what the failed attempt left before the same connection is prepared again, since a
  // second preparation would set it up anew.
  ed_vtl_cleanup_eipc_handle(&server_conn_);
  target.key_store_pw = "s3cret-pw";
  EXPECT_EQ(0, PrepareServer(target));
}

TEST_F(SslServerRoleTest, UnsafeStashFileIsRefused) {
  MakeServerKeystore("s3cret-pw");
  // The content is right, so the refusal can come only from mode 0644, which lets group and others
  // read the file.
  vtltest::WriteFile(root_.Path("/etc/vek/server.sth"), "s3cret-pw", 0644);
  EdVtlTarget target{};
  target.key_store = "/etc/vek/server";
  target.key_store_stash_file = "/etc/vek/server.sth";
  EXPECT_EQ(VTL_RC_STASH_UNSAFE, PrepareServer(target));
  EXPECT_TRUE(trace_->Has(std::string("ed_vtl_environment_init failed, rc=213, error message = ") +
                          Strerror(VTL_RC_STASH_UNSAFE)));
}

TEST_F(SslServerRoleTest, AcceptedConnectionsShareTheServerEnvironment) {
  MakeServerKeystore("");
  Cert clientCert = vtltest::MakeLeaf(ca_, "publisher", {"publisher.example"}, {});
  vtltest::WriteKeystore(root_.Path("/etc/vek/client"), {&ca_}, &clientCert, "pub");
  EdVtlTarget serverTarget{};
  serverTarget.key_store = "/etc/vek/server";
  // Makes the server ask for a client certificate; the client answers with the one labelled "pub",
  // whose subject the validator records.
  serverTarget.req_client_aut = 1;
  ASSERT_EQ(0, PrepareServer(serverTarget)) << trace_->Text();
  target_.key_label = "pub";
  // The second round reuses the server environment after the first accepted connection was cleaned
  // up, which would fail if that cleanup had released it.
  for (int round = 0; round < 2; ++round) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    // The second round runs on non-blocking descriptors, as accepted
    // connections may be.
    if (round == 1) {
      for (int fd : fds) ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
    }
    // Starts from an empty connection, so nothing of the previous round is left in it.
    accepted_ = EdSslConn{};
    accepted_.fd = fds[1];
    ed_vtl_adopt_server_environment(&accepted_, &server_conn_);
    EXPECT_EQ(1, accepted_.secured);
    EXPECT_EQ(0, accepted_.owns_env);
    // Each side of the handshake waits for messages of the other, so the accepting side needs its
    // own thread.
    auto serverSide = std::async(std::launch::async, [&] {
      int rc = ed_vtl_do_ssl_handshake(&accepted_, RecordingValidator);
      std::string got;
      char buffer[64];
      int n = 0;
      // Reads until the peer closes. After a failed handshake rc is not 0 and no read is tried.
      for (int r = 0; rc == 0 && (r = ed_vtl_read(&accepted_, buffer, sizeof buffer, &n)) != VTL_RC_CLOSED;) {
        if (r == 0) {
          got.append(buffer, n);
        } else if (r == VTL_RC_WOULD_BLOCK) {
          // Sleeps until bytes arrive instead of spinning on a non-blocking descriptor; the time
          // limit of -1 means wait without end.
          pollfd p{accepted_.fd, POLLIN, 0};
          poll(&p, 1, -1);
        } else {
          break;
        }
      }
      // A failed handshake is returned as text, so the comparison below prints its code.
      return rc == 0 ? got : "handshake " + std::to_string(rc);
    });
    conn_ = EdSslConn{};
    conn_.fd = fds[0];
    conn_.secured = 1;
    conn_.owns_env = 1;
    ASSERT_EQ(0, ed_vtl_prepare_eipc_handle(&conn_, &target_, ED_VTL_CLIENT));
    // In the second round the descriptor is non-blocking and nothing here retries, so the call
    // itself has to wait until the handshake is complete.
    ASSERT_EQ(0, ed_vtl_do_ssl_handshake(&conn_, nullptr)) << trace_->Text();
    ASSERT_EQ(0, WriteAll("round " + std::to_string(round)));
    CloseClient();
    // get() also waits for the thread to end; only then may this thread read g_seenSubject or
    // clean up accepted_.
    EXPECT_EQ("round " + std::to_string(round), serverSide.get());
    EXPECT_EQ("publisher", g_seenSubject);
    ed_vtl_cleanup_eipc_handle(&accepted_);
    EXPECT_EQ(nullptr, accepted_.env);
    EXPECT_NE(nullptr, server_conn_.env) << "the server keeps its environment";
    close(fds[0]);
    close(fds[1]);
    // Both descriptors are closed above; -1 keeps TearDown from closing that number a second time.
    conn_.fd = -1;
  }
}

}  // namespace
