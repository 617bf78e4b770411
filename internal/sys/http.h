// HTTP probes over libcurl, loaded on the first request: one GET, redirects followed, certificates
// checked, the body read up to a limit and discarded, any status code returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/err.h"
#include "internal/sys/context.h"

namespace quelto::sys {

struct HTTPGetOptions {
  // The whole exchange: connection, redirects, headers and body.
  std::chrono::milliseconds timeout{8000};
  // Bytes of the body read before the transfer is stopped (not an error).
  size_t maxBody = 64 * 1024;
  // The trusted certificates: a directory looked up by subject hash (the
  // HASH.0 links update-ca-certificates keeps), so a request reads the few
  // certificates its chain needs instead of parsing the whole bundle.
  std::string caPath = "/etc/ssl/certs";
};

// The status code of the final response. A transport failure (refused,
// unresolved, certificate rejected, time-out, the context ending) is an error
// 'Get "URL": reason'; when the context ended it is the cause. Only http and
// https are spoken, also across redirects. A proxy from the environment is
// used, but never for this machine's loopback names and addresses. When
// libcurl cannot be loaded the reason is 'libcurl.so.4 cannot be loaded: ...'.
base::Expected<int> httpGet(const Context& ctx, const std::string& url,
                            const HTTPGetOptions& options = {});

// Loads the shared library soname as httpGet loads libcurl.so.4 and resolves
// the functions it calls, keeping nothing: the error is 'SONAME cannot be
// loaded: reason'.
base::Status loadHTTPLibrary(const std::string& soname);

}  // namespace quelto::sys
