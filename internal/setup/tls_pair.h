// The operator's certificate and key as Apache will load them: both parsed
// with OpenSSL and the key checked against the certificate, because
// "apache2ctl configtest" loads neither and a bad pair only shows when the
// reload takes Apache down.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"

namespace quelto::setup {

// A plain error naming both files and what is wrong with them (the caller
// labels it), or the warnings about a usable pair: a certificate that has
// expired or is not valid yet, or that does not cover hostname. Nothing of the
// files' content is ever part of a message.
base::Expected<std::vector<std::string>> checkCertificatePair(
    const std::string& certPath, const std::string& keyPath, std::string_view hostname,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What the first certificate of a PEM file says about its validity: the end
// of its validity and whether it covers hostname. A plain error naming the
// file when it cannot be read or parsed.
struct CertificateFacts {
  std::chrono::system_clock::time_point notAfter;
  bool coversHost = false;
};
base::Expected<CertificateFacts> certificateFacts(const std::string& certPath,
                                                  std::string_view hostname);

}  // namespace quelto::setup
