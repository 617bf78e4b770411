// TCP probes: open a connection within a time-out and close it again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/err.h"

namespace quelto::sys {

// Connects to address ("host:port", "[v6]:port") on network "tcp", "tcp4" or
// "tcp6" within timeout, then closes the connection. Errors name the address
// the way Go's net package does: "dial tcp 127.0.0.1:9: connect: Connection
// refused", "dial tcp 10.0.0.1:80: i/o timeout", "dial tcp: lookup HOST: ...".
// A timeout of zero or less means none.
base::Status dialTCP(const std::string& network, const std::string& address,
                     std::chrono::milliseconds timeout);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" and "[host]:port"; the host may be empty. Errors like
// "address localhost: missing port in address".
base::Expected<HostPort> splitHostPort(std::string_view address);

}  // namespace quelto::sys
