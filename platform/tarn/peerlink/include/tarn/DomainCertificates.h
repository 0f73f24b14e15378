// The domain's own certificate authority and the node certificates it
// issues, for the TLS links between the moxads (PeerLink). "moxa domain
// create" makes the authority and one certificate per node; moxad loads the
// files below (each path resolved under the node's root).
//
// Keys are ECDSA P-256; certificates are X.509 v3 signed with SHA-256. A node
// certificate names its node twice, as subject CN and as a DNS subject
// alternative name, and may be used for both ends of a link.
//
// Thread safety: the functions share no state; OpenSSL is initialised on
// first use.
#pragma once

#include <string>
#include <vector>

#include "qn/paths.h"

namespace tarn {

// The authority's certificate, on every node.
inline constexpr const auto& kDomainCaCertPath = qn::paths::kCaCert;
// The authority's private key, only on the node that created the domain,
// mode 0600 in a folder of mode 0700.
inline constexpr const auto& kDomainCaKeyPath = qn::paths::kCaKey;
// This node's certificate and private key (mode 0600).
inline constexpr const auto& kNodeCertPath = qn::paths::kNodeCert;
inline constexpr const auto& kNodeKeyPath = qn::paths::kNodeKey;

struct PemCredentials {
  std::string certificatePem;
  std::string privateKeyPem;  // secret: never logged
};

// A new self-signed authority for domain `clusterName` (valid `days` days).
// False with `*error` set when OpenSSL fails.
bool makeDomainAuthority(const std::string& clusterName, int days, PemCredentials* out, std::string* error);

// A new key and certificate for node `nodeName`, signed by `authority`.
bool issueNodeCertificate(const PemCredentials& authority, const std::string& clusterName,
                          const std::string& nodeName, int days, PemCredentials* out, std::string* error);

// Whether `certificatePem` was issued by the authority `caPem`, is valid now
// and names `nodeName` (CN or DNS alternative name). False with `*error`.
bool verifyNodeCertificate(const std::string& caPem, const std::string& certificatePem,
                           const std::string& nodeName, std::string* error);

// Whether the private key `keyPem` belongs to the certificate `certificatePem`.
bool keyMatchesCertificate(const std::string& certificatePem, const std::string& keyPem);

// Writes `text` to `path` (a path of the real file system) as a whole
// (temporary file, fsync, rename) with `mode`, creating missing folders with
// mode 0755, or 0700 for a folder named "private". False with `*error`.
bool writeCredentialFile(const std::string& path, const std::string& text, unsigned mode, std::string* error);

}  // namespace tarn
