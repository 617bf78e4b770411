#include "internal/setup/tls_pair.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/sys/atomic_file.h"

namespace quelto::setup {

namespace {

// A full chain with every intermediate is a few KiB; a key less.
constexpr size_t kMaxPEMBytes = 1024 * 1024;

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// OpenSSL would otherwise ask for a passphrase on the terminal; Apache
// cannot give one at a reload either.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

bool holdsPrivateKey(std::string_view pem) {
  const size_t begin = pem.find("-----BEGIN ");
  return begin != std::string_view::npos && pem.find("PRIVATE KEY-----", begin) != pem.npos;
}

bool holdsCertificate(std::string_view pem) {
  return pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos ||
         pem.find("-----BEGIN TRUSTED CERTIFICATE-----") != std::string_view::npos;
}

bool encryptedKey(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

std::unique_ptr<BIO, BIOFree> memoryBIO(const std::string& text) {
  return std::unique_ptr<BIO, BIOFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

base::Expected<std::string> readPEM(const std::string& path) {
  auto text = QUELTO_TRY(sys::readRegularFile(path, kMaxPEMBytes));
  if (!text) return base::fail(base::Err::fromErrno("open " + path, ENOENT));
  return std::move(*text);
}

std::string utcTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
  return buf;
}

}  // namespace

base::Expected<std::vector<std::string>> checkCertificatePair(
    const std::string& certPath, const std::string& keyPath, std::string_view hostname,
    std::chrono::system_clock::time_point now) {
  const std::string pair = fmt::format("TLS certificate {} and private key {}", certPath, keyPath);
  auto fail = [&](std::string_view what) {
    // What OpenSSL queued while refusing the files is of no use to the
    // operator once the reason is named.
    ERR_clear_error();
    return base::fail(base::errorf("{}: {}", pair, what));
  };

  auto certText = readPEM(certPath);
  if (!certText) return base::fail(base::errorf("{}: {}", pair, certText.error()));
  auto keyText = readPEM(keyPath);
  if (!keyText) return base::fail(base::errorf("{}: {}", pair, keyText.error()));

  // The first certificate of the file is the one Apache serves; the rest is
  // the chain.
  auto certBIO = memoryBIO(*certText);
  std::unique_ptr<X509, X509Free> cert(
      certBIO ? PEM_read_bio_X509(certBIO.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert) {
    if (holdsPrivateKey(*certText) && !holdsCertificate(*certText))
      return fail(fmt::format("{} holds a private key, not a certificate", certPath));
    return fail(fmt::format("{} is not a PEM certificate", certPath));
  }

  auto keyBIO = memoryBIO(*keyText);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      keyBIO ? PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) {
    if (encryptedKey(*keyText))
      return fail(
          fmt::format("{} is encrypted; Apache cannot load it without its passphrase", keyPath));
    if (holdsCertificate(*keyText) && !holdsPrivateKey(*keyText))
      return fail(fmt::format("{} holds a certificate, not a private key", keyPath));
    return fail(fmt::format("{} is not a PEM private key", keyPath));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail("the private key does not belong to the certificate");
  ERR_clear_error();

  std::vector<std::string> warnings;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
      notAfter && X509_cmp_time(notAfter, &t) < 0)
    warnings.push_back(
        fmt::format("TLS certificate {} expired on {}", certPath, utcTime(notAfter)));
  if (const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
      notBefore && X509_cmp_time(notBefore, &t) > 0)
    warnings.push_back(
        fmt::format("TLS certificate {} is not valid before {}", certPath, utcTime(notBefore)));
  if (X509_check_host(cert.get(), hostname.data(), hostname.size(), 0, nullptr) != 1)
    warnings.push_back(fmt::format("TLS certificate {} does not cover {}", certPath, hostname));
  ERR_clear_error();
  return warnings;
}

base::Expected<CertificateFacts> certificateFacts(const std::string& certPath,
                                                  std::string_view hostname) {
  auto text = readPEM(certPath);
  if (!text) return base::fail(base::errorf("TLS certificate {}: {}", certPath, text.error()));
  auto bio = memoryBIO(*text);
  std::unique_ptr<X509, X509Free> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return base::fail(base::errorf("TLS certificate {} is not a PEM certificate", certPath));
  }
  CertificateFacts facts;
  struct tm tm {};
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  if (notAfter == nullptr || ASN1_TIME_to_tm(notAfter, &tm) != 1) {
    ERR_clear_error();
    return base::fail(base::errorf("TLS certificate {} has an unreadable expiry date", certPath));
  }
  facts.notAfter = std::chrono::system_clock::from_time_t(::timegm(&tm));
  facts.coversHost = X509_check_host(cert.get(), hostname.data(), hostname.size(), 0, nullptr) == 1;
  ERR_clear_error();
  return facts;
}

}  // namespace quelto::setup
