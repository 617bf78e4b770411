// Certificates and keys made in-process for the TLS tests: a self-signed
// certificate for chosen names and validity, and its key, as PEM text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quelto::setup::testing {

struct TestCertificate {
  std::string certPEM;
  std::string keyPEM;
};

struct CertificateOptions {
  std::vector<std::string> names;  // DNS names; the first is also the subject's CN
  // Relative to now; the default is valid from yesterday for 30 days.
  std::chrono::hours notBefore{-24};
  std::chrono::hours notAfter{24 * 30};
  bool rsa = false;  // an RSA key instead of EC P-256
};

// Throws on an OpenSSL failure (test code only).
TestCertificate makeCertificate(const CertificateOptions& options);

}  // namespace quelto::setup::testing
