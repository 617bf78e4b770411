/*
 * Hashes a whole buffer in one OpenSSL call and turns a failure into an error value.
 */
#include "internal/sys/sha256.h"

#include <openssl/evp.h>

namespace quelto::sys {

base::Expected<SHA256Digest> sha256(std::string_view data) {
  SHA256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; the length it reports must also match the array's 32 bytes.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return base::fail(base::Err("sha256: digest not available"));
  }
  return digest;
}

}  // namespace quelto::sys
