// TCP probes: open a connection within a time-out and close it again; the
// system resolver's addresses of a name; one plain-HTTP request to an address.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/err.h"
#include "internal/sys/context.h"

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

// The IPv4 and IPv6 addresses the system resolver (getaddrinfo, AF_UNSPEC)
// gives for name, numeric, each once, in the resolver's order. A name
// without any address is an empty list; any other failure of the resolver
// (a DNS server that does not answer) is an error "lookup NAME: reason".
base::Expected<std::vector<std::string>> resolveHost(const std::string& name);

// "[v6]:port" for an IPv6 address, "v4:port" otherwise.
std::string joinHostPort(std::string_view host, std::string_view port);

struct PlainHTTPRequest {
  std::string address;  // numeric "host:port" or "[v6]:port"
  std::string host;     // the Host header
  std::string path;     // starts with '/'
  // The whole exchange, connection included; the context may end it sooner.
  std::chrono::milliseconds timeout{5000};
  // Bytes of the body kept; the rest is not read.
  size_t maxBody = 4096;
};

struct PlainHTTPAnswer {
  bool connected = false;  // the TCP connection was made
  int status = 0;          // 0 when no status line came back
  std::string body;        // at most maxBody bytes
  // Why no complete answer came back: "connect: Connection refused", "i/o
  // timeout", a malformed answer, the context's cause.
  std::optional<base::Err> err;
};

// One HTTP/1.0 GET over a socket of its own (no proxy, no redirect, no TLS).
PlainHTTPAnswer plainHTTPGet(const Context& ctx, const PlainHTTPRequest& request);

}  // namespace quelto::sys
