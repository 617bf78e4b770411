#include "internal/setup/tls_pair.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/tls_files.h"

namespace quelto::setup {
namespace {

using testing::CertificateOptions;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::makeCertificate;
using ::testing::Not;
using testing::TempDir;

const std::string kHost = "q.example.org";

TEST(CheckCertificatePair, RefusesWhatApacheCouldNotLoadAndNamesBothFiles) {
  TempDir dir{"quelto-tls-pair"};
  const testing::TestCertificate good = makeCertificate({.names = {kHost}});
  const testing::TestCertificate other = makeCertificate({.names = {kHost}, .rsa = true});
  const std::string encryptedKey =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG9w0BBQwwHAQI\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string cert;  // file contents; "<none>" leaves the file out
    std::string key;
    std::string wantWhat;  // after "TLS certificate C and private key K: "
  } cases[] = {
      {"a key of another certificate", good.certPEM, other.keyPEM,
       "the private key does not belong to the certificate"},
      {"a file that is no PEM certificate", "not a certificate\n", good.keyPEM,
       "@C is not a PEM certificate"},
      {"the key given as the certificate", good.keyPEM, good.keyPEM,
       "@C holds a private key, not a certificate"},
      {"the certificate given as the key", good.certPEM, good.certPEM,
       "@K holds a certificate, not a private key"},
      {"a key that is no PEM key", good.certPEM, "garbage\n", "@K is not a PEM private key"},
      {"an encrypted key", good.certPEM, encryptedKey,
       "@K is encrypted; Apache cannot load it without its passphrase"},
      {"a missing key", good.certPEM, "<none>", "open @K: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cert = dir.file(std::string(c.name) + ".crt");
    const std::string key = dir.file(std::string(c.name) + ".key");
    dir.write(std::string(c.name) + ".crt", c.cert);
    if (c.key != "<none>") dir.write(std::string(c.name) + ".key", c.key, 0600);
    auto got = checkCertificatePair(cert, key, kHost);
    ASSERT_FALSE(got);
    std::string what = c.wantWhat;
    for (auto [mark, path] : {std::pair{"@C", cert}, std::pair{"@K", key}})
      if (auto at = what.find(mark); at != std::string::npos) what.replace(at, 2, path);
    EXPECT_EQ(got.error().message(),
              "TLS certificate " + cert + " and private key " + key + ": " + what);
    // The keys' bytes never reach a message.
    for (const std::string* pem : {&good.keyPEM, &other.keyPEM})
      EXPECT_THAT(got.error().message(), Not(HasSubstr(pem->substr(28, 40))));
  }
}

TEST(CheckCertificatePair, WarnsAboutExpiryAndHostNames) {
  TempDir dir{"quelto-tls-pair"};
  using std::chrono::hours;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    CertificateOptions options;
    std::vector<std::string> want;  // "@C" is the certificate's path
  } cases[] = {
      {"valid for the host name", {.names = {kHost}}, {}},
      {"a chain whose first certificate covers it by a wildcard", {.names = {"*.example.org"}}, {}},
      {"expired",
       {.names = {kHost}, .notBefore = hours(-48), .notAfter = hours(-24)},
       {"TLS certificate @C expired on *"}},
      {"not valid yet",
       {.names = {kHost}, .notBefore = hours(24)},
       {"TLS certificate @C is not valid before *"}},
      {"another host name",
       {.names = {"other.example.net"}},
       {"TLS certificate @C does not cover q.example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TestCertificate pair = makeCertificate(c.options);
    const std::string cert = dir.write(std::string(c.name) + ".crt", pair.certPEM);
    const std::string key = dir.write(std::string(c.name) + ".key", pair.keyPEM, 0600);
    auto got = checkCertificatePair(cert, key, kHost, now);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::string want = c.want[i];
      want.replace(want.find("@C"), 2, cert);
      if (want.ends_with('*')) {
        want.pop_back();
        EXPECT_THAT((*got)[i], ::testing::StartsWith(want));
        EXPECT_THAT((*got)[i], ::testing::EndsWith(" UTC"));
      } else {
        EXPECT_EQ((*got)[i], want);
      }
    }
  }
}

}  // namespace
}  // namespace quelto::setup
