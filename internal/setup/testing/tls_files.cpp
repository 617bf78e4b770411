#include "internal/setup/testing/tls_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace quelto::setup::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

std::string pemOf(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio != nullptr && write(bio.get()) == 1, "write PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestCertificate makeCertificate(const CertificateOptions& options) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      options.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "generate key");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  check(x != nullptr, "X509_new");
  check(X509_set_version(x.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) == 1, "serial");
  check(X509_gmtime_adj(
            X509_getm_notBefore(x.get()),
            std::chrono::duration_cast<std::chrono::seconds>(options.notBefore).count()) != nullptr,
        "notBefore");
  check(X509_gmtime_adj(
            X509_getm_notAfter(x.get()),
            std::chrono::duration_cast<std::chrono::seconds>(options.notAfter).count()) != nullptr,
        "notAfter");
  check(X509_set_pubkey(x.get(), key.get()) == 1, "pubkey");
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn = options.names.empty() ? "quelto test" : options.names.front();
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1,
        "CN");
  check(X509_set_issuer_name(x.get(), name) == 1, "issuer");
  if (!options.names.empty()) {
    std::string san;
    for (const std::string& n : options.names)
      san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    check(ext != nullptr, "subjectAltName");
    const int added = X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    check(added == 1, "add subjectAltName");
  }
  check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "sign");
  TestCertificate out;
  out.certPEM = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
  out.keyPEM = pemOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace quelto::setup::testing
