// Secure sockets of the SSL library: handshakes between two ends of the
// library and against a plain OpenSSL server, verification failures, weak
// suites, data in order, blocking codes and the partner certificate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>

#include "vtl/vtlssl.h"
#include "vtl_test_pki.h"

namespace {

using vtltest::Cert;

// Runs real TLS handshakes through the library and checks the result codes, the transferred data
// and what each end learns about its partner. A Side holds one end: MakeEnv configures and
// initialises its environment, Open ties a secure socket to a descriptor, and Handshake runs
// client and server at the same time over a socket pair. Result pairs hold the client's code first
// and the server's second. The parameterised suites reuse the fixture, one for the server's name
// and one for cipher suites offered by a plain OpenSSL server.
const std::pair<int, int> kBothOk{VTL_OK, VTL_OK};

// Owns everything of one end, so a test that stops at a failed ASSERT still releases it.
struct Side {
  vtl_handle env = nullptr;
  vtl_handle soc = nullptr;
  int fd = -1;
  // The order matters: the secure socket goes before the environment it was opened from, and the
  // descriptor goes last because closing the secure socket still sends the end of the session over
  // it.
  ~Side() {
    vtl_secure_soc_close(&soc);
    vtl_environment_close(&env);
    // The library leaves the descriptor to its owner. The value -1 means there is none, or that
    // the test has closed it already.
    if (fd >= 0) close(fd);
  }
};

class VtlSocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vtltest::MakeTempDir();
    ca_ = vtltest::MakeAuthority("Test Authority");
    server_ = vtltest::MakeLeaf(ca_, "localhost", {"localhost"}, {"127.0.0.1"});
    // The server folder holds the authority and the localhost certificate, while the client folder
    // holds only the authority and therefore gives the client no certificate to present.
    vtltest::WriteKeystore(dir_ + "/server", {&ca_}, &server_);
    vtltest::WriteKeystore(dir_ + "/client", {&ca_}, nullptr);
  }
  void TearDown() override { vtltest::RemoveTree(dir_); }

  // An initialised environment of the keystore folder `store`.
  void MakeEnv(Side& side, const std::string& store, bool server,
               const std::map<int, std::string>& buffers = {}, const std::map<int, int>& enums = {}) {
    // A failed ASSERT returns from this helper only, not from the calling test. ASSERT also needs
    // a void function, which is why the result goes into side instead of being returned.
    ASSERT_EQ(VTL_OK, vtl_environment_open(&side.env));
    ASSERT_EQ(VTL_OK, vtl_attribute_set_buffer(side.env, VTL_ATTR_KEYSTORE, (dir_ + "/" + store).c_str(), 0));
    if (server) {
      ASSERT_EQ(VTL_OK, vtl_attribute_set_enum(side.env, VTL_ATTR_SESSION_TYPE, VTL_SESSION_SERVER));
    }
    // The extra settings have to be applied before the environment is initialised, since it
    // refuses changes afterwards.
    for (const auto& [id, text] : buffers) {
      ASSERT_EQ(VTL_OK, vtl_attribute_set_buffer(side.env, id, text.c_str(), 0));
    }
    for (const auto& [id, value] : enums) {
      ASSERT_EQ(VTL_OK, vtl_attribute_set_enum(side.env, id, value));
    }
    int rc = vtl_environment_init(side.env);
    ASSERT_EQ(VTL_OK, rc) << vtl_strerror(rc);
  }
  static int Open(Side& side, int fd, const char* peer) {
    // The descriptor is stored before anything can fail, so Side closes it even when the secure
    // socket cannot be opened.
    side.fd = fd;
    int rc = vtl_secure_soc_open(side.env, &side.soc);
    if (rc == VTL_OK) rc = vtl_attribute_set_numeric_value(side.soc, VTL_ATTR_SOCKET_FD, fd);
    // A null peer leaves the name unset, as is done for servers; a client without it is refused at
    // its handshake.
    if (rc == VTL_OK && peer) rc = vtl_attribute_set_buffer(side.soc, VTL_ATTR_PEER_NAME, peer, 0);
    return rc;
  }
  // Handshake over a socket pair; returns the client's and the server's codes.
  std::pair<int, int> Handshake(Side& client, Side& server, const char* peer) {
    int fds[2];
    // EXPECT is used because this function returns a value, and ASSERT would not compile in it.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    EXPECT_EQ(VTL_OK, Open(client, fds[0], peer));
    EXPECT_EQ(VTL_OK, Open(server, fds[1], nullptr));
    // Both ends block until the other answers, so one thread running them in turn would hang; the
    // server's handshake gets its own thread.
    auto serverSide = std::async(std::launch::async, [&] {
      int rc = vtl_secure_soc_init(server.soc);
      // A failed server ends the connection so the client never waits.
      if (rc != VTL_OK) shutdown(server.fd, SHUT_RDWR);
      return rc;
    });
    int clientRc = vtl_secure_soc_init(client.soc);
    // The same in the other direction: without the shutdown a server still waiting for the client
    // would keep get() below from returning.
    if (clientRc != VTL_OK) shutdown(client.fd, SHUT_RDWR);
    // Waiting for the server's thread here also ensures that it no longer uses the references it
    // captured when the function returns.
    return {clientRc, serverSide.get()};
  }

  std::string dir_;
  Cert ca_;
  Cert server_;
};

TEST_F(VtlSocTest, DataCrossesInOrderBothWays) {
  Side client, server;
  MakeEnv(client, "client", false);
  MakeEnv(server, "server", true);
  auto [c, s] = Handshake(client, server, "localhost");
  ASSERT_EQ(VTL_OK, c) << vtl_strerror(c);
  ASSERT_EQ(VTL_OK, s) << vtl_strerror(s);
  int protocol = 0;
  ASSERT_EQ(VTL_OK, vtl_attribute_get_enum(client.soc, VTL_ATTR_PROTOCOL, &protocol));
  EXPECT_EQ(VTL_PROTOCOL_TLS, protocol);

  std::string sent;
  // Counting numbers make a lost, repeated or swapped part visible. The text comes to 288890
  // characters, much more than one read or write call carries.
  for (int i = 0; i < 50000; ++i) sent += std::to_string(i) + ",";
  // The reader has to run while the main thread writes, or a blocking write would stall once the
  // socket buffers are full. It may share sent by reference because the text is no longer changed.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    // The 3000 bytes here and the 7777 of the writer do not divide evenly, so reads and writes end
    // at different places in the stream.
    char buffer[3000];
    int n = 0;
    while (got.size() < sent.size() && vtl_secure_soc_read(server.soc, buffer, sizeof buffer, &n) == VTL_OK)
      got.append(buffer, static_cast<size_t>(n));
    // The answer goes out after the whole text has arrived, or after a failed read, so the client
    // does not wait for it in vain.
    int written = 0;
    vtl_secure_soc_write(server.soc, "done", 4, &written);
    return got;
  });
  size_t offset = 0;
  while (offset < sent.size()) {
    // The last chunk is whatever is left: if every write is taken whole, 37 chunks of 7777 are
    // followed by one of 1141.
    int chunk = static_cast<int>(std::min<size_t>(7777, sent.size() - offset));
    int written = 0;
    ASSERT_EQ(VTL_OK, vtl_secure_soc_write(client.soc, sent.data() + offset, chunk, &written));
    // A successful write of nothing would leave offset where it is and repeat this loop for ever.
    ASSERT_GT(written, 0);
    // Moving on by the accepted count, not by the chunk size, sends the rest of a partial write in
    // the next round.
    offset += static_cast<size_t>(written);
  }
  // This waits for the reader to finish, so the server's secure socket is no longer in use by the
  // other thread.
  EXPECT_EQ(sent, reader.get());
  char reply[8];
  int n = 0;
  ASSERT_EQ(VTL_OK, vtl_secure_soc_read(client.soc, reply, sizeof reply, &n));
  EXPECT_EQ("done", std::string(reply, n));
}

TEST_F(VtlSocTest, SessionIdAndItsEnd) {
  Side client, server;
  MakeEnv(client, "client", false);
  MakeEnv(server, "server", true);
  const char* text = nullptr;
  int length = 0;
  // The socket is opened without a handshake, to show that a session id is refused before a
  // session exists.
  ASSERT_EQ(VTL_OK, vtl_secure_soc_open(client.env, &client.soc));
  EXPECT_EQ(VTL_RC_SESSION_INVALID,
            vtl_attribute_get_buffer(client.soc, VTL_ATTR_SESSION_ID, &text, &length));
  // Handshake opens a new secure socket into the same field, so this first one must be closed or
  // its handle would be lost.
  vtl_secure_soc_close(&client.soc);
  ASSERT_EQ(kBothOk, Handshake(client, server, "localhost"));
  ASSERT_EQ(VTL_OK, vtl_attribute_get_buffer(server.soc, VTL_ATTR_SESSION_ID, &text, &length));
  const void* raw = nullptr;
  int rawLength = 0;
  ASSERT_EQ(VTL_OK, vtl_attribute_get_data(server.soc, VTL_ATTR_SESSION_ID, &raw, &rawLength));
  // The text form writes each byte of the raw id as two uppercase hex digits, so 16 bytes would
  // give 32 characters.
  EXPECT_EQ(2 * rawLength, length);
  EXPECT_EQ(std::string(text).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The partner closes: the read sees it and the session is over.
  vtl_secure_soc_close(&server.soc);
  // Only the server's secure socket was closed and its descriptor is still open, so VTL_RC_CLOSED
  // comes from the end of the TLS session, not from a broken connection.
  char buffer[16];
  int n = 0;
  EXPECT_EQ(VTL_RC_CLOSED, vtl_secure_soc_read(client.soc, buffer, sizeof buffer, &n));
  EXPECT_EQ(VTL_RC_SESSION_INVALID,
            vtl_attribute_get_buffer(client.soc, VTL_ATTR_SESSION_ID, &text, &length));
  // After the partner's end has been seen, the client can no longer write, and the error names the
  // session instead of the connection.
  EXPECT_EQ(VTL_RC_SESSION_INVALID, vtl_secure_soc_write(client.soc, "x", 1, &n));
}

struct VerifyCase {
  const char* name;
  // The name or address the client demands of the server, not the one the server uses for itself.
  const char* peer;
  int clientRc;
};

// Lets GoogleTest print the case by its name in messages.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VtlVerifyTest : public VtlSocTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VtlVerifyTest, ServerIsCheckedByAuthorityAndName) {
  Side client, server;
  MakeEnv(client, "client", false);
  MakeEnv(server, "server", true);
  // Only the client's code is compared, because the check of authority and name takes place at the
  // client.
  EXPECT_EQ(GetParam().clientRc, Handshake(client, server, GetParam().peer).first);
}

INSTANTIATE_TEST_SUITE_P(Cases, VtlVerifyTest,
                         ::testing::Values(VerifyCase{"HostName", "localhost", VTL_OK},
                                           VerifyCase{"HostNameAnyCase", "LocalHost", VTL_OK},
                                           VerifyCase{"Address", "127.0.0.1", VTL_OK},
                                           VerifyCase{"OtherName", "server.example",
                                                      VTL_RC_PEER_NAME_MISMATCH},
                                           VerifyCase{"NamePrefix", "local", VTL_RC_PEER_NAME_MISMATCH},
                                           VerifyCase{"OtherAddress", "127.0.0.2", VTL_RC_PEER_NAME_MISMATCH},
                                           VerifyCase{"IPv6Address", "::1", VTL_RC_PEER_NAME_MISMATCH}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VtlSocTest, ServerOfAnotherAuthorityIsRefused) {
  Cert other = vtltest::MakeAuthority("Other Authority");
  // This client trusts only the other authority. The server's name is right, so the unknown issuer
  // is the only ground for the refusal.
  vtltest::WriteKeystore(dir_ + "/other", {&other}, nullptr);
  Side client, server;
  MakeEnv(client, "other", false);
  MakeEnv(server, "server", true);
  EXPECT_EQ(VTL_RC_PEER_UNTRUSTED, Handshake(client, server, "localhost").first);
}

TEST_F(VtlSocTest, ExpiredServerCertificateIsRefused) {
  // Authority and name are correct and only the validity has ended. The server's environment still
  // initialises with this certificate; it is the client that refuses it, with the same code as for
  // an unknown authority.
  Cert expired = vtltest::MakeLeaf(ca_, "localhost", {"localhost"}, {}, vtltest::KeyType::kEc, -1);
  vtltest::WriteKeystore(dir_ + "/expired", {}, &expired);
  Side client, server;
  MakeEnv(client, "client", false);
  MakeEnv(server, "expired", true);
  EXPECT_EQ(VTL_RC_PEER_UNTRUSTED, Handshake(client, server, "localhost").first);
}

TEST_F(VtlSocTest, ClientNeedsThePeerName) {
  Side client;
  MakeEnv(client, "client", false);
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  // With the other end closed no handshake could succeed, so VTL_RC_NO_PEER_NAME shows that the
  // missing name is noticed before the connection is used.
  close(fds[1]);
  ASSERT_EQ(VTL_OK, Open(client, fds[0], nullptr));
  EXPECT_EQ(VTL_RC_NO_PEER_NAME, vtl_secure_soc_init(client.soc));
  // This socket has neither a descriptor nor a peer name; the code returned shows that the missing
  // descriptor is reported first.
  Side unset;
  MakeEnv(unset, "client", false);
  ASSERT_EQ(VTL_OK, vtl_secure_soc_open(unset.env, &unset.soc));
  EXPECT_EQ(VTL_RC_BAD_STATE, vtl_secure_soc_init(unset.soc)) << "no descriptor yet";
}

TEST_F(VtlSocTest, ClientAuthentication) {
  Cert clientCert = vtltest::MakeLeaf(ca_, "publisher", {"publisher.example"}, {});
  // The certificate is stored as "pub", so the client has to choose it through the label attribute
  // in the first block.
  vtltest::WriteKeystore(dir_ + "/client-own", {&ca_}, &clientCert, "pub");
  {
    // Each block has its own pair of ends, which are closed at the closing brace before the next
    // combination starts.
    Side client, server;
    MakeEnv(client, "client-own", false, {{VTL_ATTR_LABEL, "pub"}});
    MakeEnv(server, "server", true, {}, {{VTL_ATTR_CLIENT_AUTH, VTL_CLIENT_AUTH_ON}});
    ASSERT_EQ(kBothOk, Handshake(client, server, "localhost"));
    int value = 0;
    // Read from a connected socket, this attribute tells whether the partner has shown a
    // certificate. The third block reads it at both ends of one connection and gets different
    // answers.
    ASSERT_EQ(VTL_OK, vtl_attribute_get_enum(server.soc, VTL_ATTR_CLIENT_AUTH, &value));
    EXPECT_EQ(VTL_CLIENT_AUTH_ON, value);
    const vtl_cert_element* elements = nullptr;
    int count = 0;
    ASSERT_EQ(VTL_OK, vtl_attribute_get_cert_info(server.soc, VTL_ATTR_CERT_INFO, &elements, &count));
    // Stays false when the subject's common name is missing from the list, so an absent element
    // fails the test as a wrong one does.
    bool found = false;
    for (int i = 0; i < count; ++i)
      if (elements[i].id == VTL_CERT_SUBJECT_CN)
        found = std::string(reinterpret_cast<const char*>(elements[i].value)) == "publisher";
    EXPECT_TRUE(found);
  }
  {
    Side client, server;
    // This client trusts the authority but has no certificate of its own, which the server
    // demands.
    MakeEnv(client, "client", false);
    MakeEnv(server, "server", true, {}, {{VTL_ATTR_CLIENT_AUTH, VTL_CLIENT_AUTH_ON}});
    auto [c, s] = Handshake(client, server, "localhost");
    EXPECT_EQ(VTL_RC_NO_PEER_CERTIFICATE, s) << vtl_strerror(s);
    // In TLS 1.3 the client learns of the refusal at its first read.
    char buffer[4];
    int n = 0;
    // If the handshake already failed at the client, its code is kept. Otherwise the read returns
    // an error without waiting for long, because the failed server has shut the connection down.
    if (c == VTL_OK) c = vtl_secure_soc_read(client.soc, buffer, sizeof buffer, &n);
    // Which error arrives depends on when the refusal is noticed, so only success is ruled out.
    EXPECT_NE(VTL_OK, c);
  }
  {
    Side client, server;
    MakeEnv(client, "client", false);
    MakeEnv(server, "server", true);
    ASSERT_EQ(kBothOk, Handshake(client, server, "localhost"));
    // Here the server did not ask for a certificate, and the connection still succeeds.
    int value = 0;
    ASSERT_EQ(VTL_OK, vtl_attribute_get_enum(server.soc, VTL_ATTR_CLIENT_AUTH, &value));
    EXPECT_EQ(VTL_CLIENT_AUTH_OFF, value);
    ASSERT_EQ(VTL_OK, vtl_attribute_get_enum(client.soc, VTL_ATTR_CLIENT_AUTH, &value));
    EXPECT_EQ(VTL_CLIENT_AUTH_ON, value) << "the server always presents a certificate";
  }
}

TEST_F(VtlSocTest, PartnerCertificateElements) {
  Side client, server;
  MakeEnv(client, "client", false);
  MakeEnv(server, "server", true);
  ASSERT_EQ(kBothOk, Handshake(client, server, "localhost"));
  const vtl_cert_element* elements = nullptr;
  int count = 0;
  ASSERT_EQ(VTL_OK, vtl_attribute_get_cert_info(client.soc, VTL_ATTR_CERT_INFO, &elements, &count));
  std::map<intptr_t, std::string> texts;
  std::map<intptr_t, intptr_t> numbers;
  for (int i = 0; i < count; ++i) {
    // An element with a length holds the address of its text in value; with length 0 value is the
    // number itself. The length is passed on, so the text needs no NUL at its end.
    if (elements[i].length > 0)
      texts[elements[i].id] =
          std::string(reinterpret_cast<const char*>(elements[i].value), elements[i].length);
    else
      numbers[elements[i].id] = elements[i].value;
  }
  EXPECT_EQ(3, numbers[VTL_CERT_VERSION]);
  EXPECT_EQ("localhost", texts[VTL_CERT_SUBJECT_CN]);
  EXPECT_EQ("DE", texts[VTL_CERT_SUBJECT_COUNTRY]);
  EXPECT_EQ("Test Org", texts[VTL_CERT_SUBJECT_ORG]);
  // The full name is listed with the common name first and the country last, joined by commas
  // without spaces.
  EXPECT_EQ("CN=localhost,O=Test Org,C=DE", texts[VTL_CERT_SUBJECT_DN]);
  EXPECT_EQ("Test Authority", texts[VTL_CERT_ISSUER_CN]);
  EXPECT_EQ("DNS:localhost,IP:127.0.0.1", texts[VTL_CERT_SUBJECT_ALT_NAMES]);
  EXPECT_FALSE(texts[VTL_CERT_SERIAL].empty());
  // The time has the form YYYYMMDDHHMMSSZ: 14 digits and the Z for UTC, 15 characters together.
  EXPECT_EQ(15u, texts[VTL_CERT_NOT_BEFORE].size());
  EXPECT_EQ('Z', texts[VTL_CERT_NOT_AFTER].back());
  // This uses count because the [] operator of the map would insert an empty entry and so hide
  // whether the element was listed.
  EXPECT_EQ(0u, texts.count(VTL_CERT_SUBJECT_LOCALITY)) << "absent elements are not listed";
  EXPECT_LE(count, VTL_CERT_ELEMENTS_MAX);
}

TEST_F(VtlSocTest, NonBlockingWriteAsksForRepeatAndLosesNothing) {
  Side client, server;
  MakeEnv(client, "client", false);
  MakeEnv(server, "server", true);
  ASSERT_EQ(kBothOk, Handshake(client, server, "localhost"));
  // The sockets become non-blocking only after the handshake, which is written for blocking ends.
  // The current flags are read first so that O_NONBLOCK is added to them and none is lost.
  ASSERT_EQ(0, fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK));
  ASSERT_EQ(0, fcntl(server.fd, F_SETFL, fcntl(server.fd, F_GETFL) | O_NONBLOCK));
  char buffer[16384];
  int n = 0;
  // The client has not sent anything yet, so the read must ask for a repeat instead of waiting or
  // reporting a closed connection.
  EXPECT_EQ(VTL_RC_WOULD_BLOCK, vtl_secure_soc_read(server.soc, buffer, sizeof buffer, &n));
  std::string sent;
  std::string block(1000, 'a');
  int rc = VTL_OK;
  // Nobody reads during this loop, so the socket buffer fills up. The bound of 10000 blocks, about
  // 10 MB, ends the test if that does not happen.
  for (int i = 0; i < 10000 && rc == VTL_OK; ++i) {
    // The letter changes from block to block and starts again after 26 (block 27 is all 'b'), so a
    // missing or doubled block shows in the comparison.
    block.assign(1000, static_cast<char>('a' + i % 26));
    int written = 0;
    rc = vtl_secure_soc_write(client.soc, block.data(), 1000, &written);
    // Only the bytes the library accepted count as sent; the rest has to go out with the repeated
    // write.
    sent.append(block, 0, static_cast<size_t>(written));
    // A partial write is treated like a refusal and the accepted part is cut off: if 600 of 1000
    // bytes went out, block keeps the other 400 for the repeat.
    if (rc == VTL_OK && written < 1000) rc = VTL_RC_WOULD_BLOCK, block.erase(0, written);
  }
  ASSERT_EQ(VTL_RC_WOULD_BLOCK, rc) << "the socket buffer never filled";
  std::string got;
  // Drain, then repeat the write that was refused.
  while (vtl_secure_soc_read(server.soc, buffer, sizeof buffer, &n) == VTL_OK) got.append(buffer, n);
  int written = 0;
  // The repeat passes the same unsent bytes, as OpenSSL expects after a write that would block. As
  // long as it is refused, the server reads on to make room.
  while ((rc = vtl_secure_soc_write(client.soc, block.data(), static_cast<int>(block.size()), &written)) ==
         VTL_RC_WOULD_BLOCK) {
    while (vtl_secure_soc_read(server.soc, buffer, sizeof buffer, &n) == VTL_OK) got.append(buffer, n);
  }
  ASSERT_EQ(VTL_OK, rc);
  sent += block.substr(0, static_cast<size_t>(written));
  // The repeated write may have left data that the server has not read yet, so reading goes on
  // until as many bytes have arrived as were accepted.
  while (got.size() < sent.size()) {
    if (vtl_secure_soc_read(server.soc, buffer, sizeof buffer, &n) == VTL_OK) got.append(buffer, n);
  }
  EXPECT_EQ(sent, got);
}

TEST_F(VtlSocTest, WritingToAClosedPeerDoesNotRaiseSigpipe) {
  Side client, server;
  MakeEnv(client, "client", false);
  MakeEnv(server, "server", true);
  ASSERT_EQ(kBothOk, Handshake(client, server, "localhost"));
  // The descriptor is closed directly, without ending the TLS session, as if the partner's process
  // had died.
  close(server.fd);
  // Keeps Side from closing the number again, which might belong to another file by then.
  server.fd = -1;
  int written = 0;
  int rc = VTL_OK;
  // A first write could still be accepted, so up to ten are tried until one fails. A SIGPIPE would
  // end the whole test program here by default.
  for (int i = 0; i < 10 && rc == VTL_OK; ++i) rc = vtl_secure_soc_write(client.soc, "x", 1, &written);
  EXPECT_TRUE(rc == VTL_RC_CLOSED || rc == VTL_RC_IO) << rc;
}

// Against a server of plain OpenSSL: what it offers decides.
struct SuiteCase {
  const char* name;
  // Suites for TLS 1.2 and below in OpenSSL's notation; those of TLS 1.3 are separate and stand in
  // cipherSuites.
  std::string cipherList;
  std::string cipherSuites;
  // The row Tls11 sets both bounds to the same version, so that server can speak nothing else.
  int minVersion, maxVersion;
  // The key must fit the suites: ECDHE-RSA and plain RSA key exchange need an RSA certificate,
  // while the ECDSA rows use server_.
  bool rsa;
  std::string clientCodes;  // attribute 206, empty: not set
  int clientRc;
};

void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }

class VtlSuiteTest : public VtlSocTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(VtlSuiteTest, OnlyStrongSuitesAreNegotiated) {
  const SuiteCase& c = GetParam();
  // The leaf is declared before the server that is given its address, so it outlives the server.
  Cert leaf =
      c.rsa ? vtltest::MakeLeaf(ca_, "localhost", {"localhost"}, {}, vtltest::KeyType::kRsa) : server_;
  vtltest::ServerOptions options;
  options.cert = &leaf;
  options.cipherList = c.cipherList;
  options.cipherSuites = c.cipherSuites;
  options.minVersion = c.minVersion;
  options.maxVersion = c.maxVersion;
  vtltest::TlsServer tls(options);
  Side client;
  std::map<int, std::string> buffers;
  // The attribute is left unset for an empty text, so such rows test the library's default list.
  if (!c.clientCodes.empty()) buffers[VTL_ATTR_CIPHERS_V3_TLS] = c.clientCodes;
  MakeEnv(client, "client", false, buffers);
  // The client owns the connected descriptor from here on, and the name matches the certificate in
  // every row, so the suites and versions decide the outcome.
  ASSERT_EQ(VTL_OK, Open(client, vtltest::ConnectLoopback(tls.port()), "localhost"));
  int rc = vtl_secure_soc_init(client.soc);
  // The server's last error is added because a failed negotiation often shows its reason only
  // there.
  EXPECT_EQ(c.clientRc, rc) << vtl_strerror(rc) << " / server: " << tls.lastError();
  if (rc == VTL_OK) {
    int written = 0;
    ASSERT_EQ(VTL_OK, vtl_secure_soc_write(client.soc, "hello", 5, &written));
  }
  // The session is closed first, so that its end goes out before the connection is shut down
  // below.
  vtl_secure_soc_close(&client.soc);
  shutdown(client.fd, SHUT_RDWR);
  // After a refused handshake the server must not have received any text at all.
  EXPECT_EQ(rc == VTL_OK ? "hello" : "", tls.WaitReceived());
}

// SECLEVEL=0 makes OpenSSL itself offer weak suites, so those refusals come from the client. The
// codes select by key size: 35 is met by an AES-256-GCM suite, while 2F asks for AES-128 and fails
// against a server with only AES-256. Naming a code does not bring back a weak suite: "022F" still
// refuses the NULL cipher, and 2F does not allow AES128-SHA with RSA key exchange.
INSTANTIATE_TEST_SUITE_P(Cases, VtlSuiteTest,
                         ::testing::Values(SuiteCase{"Tls13Default", "", "", 0, 0, false, "", VTL_OK},
                                           SuiteCase{"Tls12AesGcm", "ECDHE-ECDSA-AES128-GCM-SHA256", "", 0,
                                                     TLS1_2_VERSION, false, "", VTL_OK},
                                           SuiteCase{"Tls12AesGcmRsa", "ECDHE-RSA-AES256-GCM-SHA384", "", 0,
                                                     TLS1_2_VERSION, true, "35", VTL_OK},
                                           SuiteCase{"NullCipher", "NULL-SHA256:@SECLEVEL=0", "", 0,
                                                     TLS1_2_VERSION, true, "", VTL_RC_PROTOCOL_REFUSED},
                                           SuiteCase{"NullCipherAsked", "NULL-SHA256:@SECLEVEL=0", "", 0,
                                                     TLS1_2_VERSION, true, "022F", VTL_RC_PROTOCOL_REFUSED},
                                           SuiteCase{"AesCbcRsaKeyExchange", "AES128-SHA", "", 0,
                                                     TLS1_2_VERSION, true, "2F", VTL_RC_PROTOCOL_REFUSED},
                                           SuiteCase{"Tls11", "ALL:@SECLEVEL=0", "", TLS1_1_VERSION,
                                                     TLS1_1_VERSION, false, "", VTL_RC_PROTOCOL_REFUSED},
                                           SuiteCase{"OtherKeySize", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                                     "TLS_AES_256_GCM_SHA384", 0, 0, false, "2F",
                                                     VTL_RC_PROTOCOL_REFUSED}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
