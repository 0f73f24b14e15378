/*
 * Checks the domain's certificates and the files that hold them, with real keys and a real file
 * system. The fixture makes an authority and a certificate for node n1, which the certificate
 * tests then verify, mismatch or misuse. The credential file tests need no fixture: each works in
 * its own temporary folder and inspects modes, sizes and link counts with stat().
 */
#include "tarn/DomainCertificates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarn {
namespace {

class DomainCertificatesTest : public ::testing::Test {
 protected:
  // Runs anew for each test, so no test sees credentials changed by another. The authority comes
  // first because it signs n1's certificate.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(makeDomainAuthority("Alpha", 10, &ca_, &error)) << error;
    ASSERT_TRUE(issueNodeCertificate(ca_, "Alpha", "n1", 10, &n1_, &error)) << error;
  }
  PemCredentials ca_, n1_;
};

TEST_F(DomainCertificatesTest, NodeCertificateVerifiesAgainstItsAuthorityOnly) {
  std::string error;
  EXPECT_TRUE(verifyNodeCertificate(ca_.certificatePem, n1_.certificatePem, "n1", &error)) << error;
  EXPECT_TRUE(keyMatchesCertificate(n1_.certificatePem, n1_.privateKeyPem));
  EXPECT_FALSE(keyMatchesCertificate(n1_.certificatePem, ca_.privateKeyPem));

  // The chain is good here and just the name is wrong, so the error must speak of the name.
  EXPECT_FALSE(verifyNodeCertificate(ca_.certificatePem, n1_.certificatePem, "n2", &error));
  EXPECT_NE(error.find("does not name node n2"), std::string::npos) << error;

  PemCredentials other;
  // Same domain name, different key: the signature has to decide, not the issuer's name.
  ASSERT_TRUE(makeDomainAuthority("Alpha", 10, &other, &error)) << error;
  EXPECT_FALSE(verifyNodeCertificate(other.certificatePem, n1_.certificatePem, "n1", &error));
  EXPECT_NE(error.find("does not verify"), std::string::npos) << error;

  // A node certificate cannot issue others: it is no authority.
  PemCredentials forged;
  // Issuing is expected to succeed, so the refusal must come from the verification below.
  ASSERT_TRUE(issueNodeCertificate(n1_, "Alpha", "n2", 10, &forged, &error)) << error;
  EXPECT_FALSE(verifyNodeCertificate(ca_.certificatePem, forged.certificatePem, "n2", &error));
}

TEST_F(DomainCertificatesTest, BrokenAuthorityIsAnError) {
  PemCredentials broken{ca_.certificatePem, "not a key"};
  PemCredentials out;
  std::string error;
  EXPECT_FALSE(issueNodeCertificate(broken, "Alpha", "n1", 10, &out, &error));
  EXPECT_FALSE(error.empty());
  // Now the key is readable but is n1's, which reaches the check that key and certificate form a
  // pair.
  broken.privateKeyPem = n1_.privateKeyPem;
  EXPECT_FALSE(issueNodeCertificate(broken, "Alpha", "n1", 10, &out, &error));
  EXPECT_NE(error.find("does not belong"), std::string::npos) << error;
}

TEST(CredentialFileTest, SecretsAreWrittenWithTheirModeInAPrivateFolder) {
  // mkdtemp() writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/qn-creds-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::string error;
  ASSERT_TRUE(writeCredentialFile(dir + "/ssl/private/node.key", "secret", 0600, &error)) << error;
  ASSERT_TRUE(writeCredentialFile(dir + "/ssl/private/node.key", "secret2", 0600, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/ssl/private/node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // "secret2" has 7 bytes and "secret" 6, so the second write replaced the first.
  EXPECT_EQ(st.st_size, 7);
  ASSERT_EQ(::stat((dir + "/ssl/private").c_str(), &st), 0);
  // The folder that directly holds the key is closed to others, while its parent "ssl" stays open
  // at 0755.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/ssl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::filesystem::remove_all(dir);
}

// A file left at the temporary name (a crash, or someone else's link to a
// file of theirs) is replaced, never written through.
TEST(CredentialFileTest, SecretNeverGoesIntoAFileLeftAtItsTemporaryName) {
  char pattern[] = "/tmp/qn-creds-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/node.key";
  const std::string theirs = dir + "/theirs";
  std::ofstream(theirs) << "theirs";
  ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
  // A second hard link to `theirs` at the writer's temporary name: opening and writing that name
  // would change `theirs` itself.
  ASSERT_EQ(::link(theirs.c_str(), (path + ".tmp." + std::to_string(::getpid())).c_str()), 0);
  std::string error;
  ASSERT_TRUE(writeCredentialFile(path, "secret", 0600, &error)) << error;
  std::ifstream in(theirs);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "theirs");
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Down from 2: the planted link was removed. This would also fail if the writer used a different
  // temporary name and left the link in place.
  EXPECT_EQ(st.st_nlink, 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn
