#include "internal/sys/net.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "internal/base/errorf.h"
#include "internal/sys/context.h"
#include "internal/sys/fd.h"

namespace quelto::sys {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

std::string numericAddress(const addrinfo& ai) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (ai.ai_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

// One attempt; an error or nothing.
std::optional<base::Err> dialOne(const std::string& prefix, const addrinfo& ai,
                                 std::optional<Clock::time_point> deadline) {
  const std::string where = prefix + " " + numericAddress(ai);
  Fd sock(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  const int fd = sock.get();
  if (!sock) return base::Err::fromErrno(where + ": socket", errno);

  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR)
      return base::Err::fromErrno(where + ": connect", errno);
    while (true) {
      int wait = -1;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return base::Err(where + ": i/o timeout");
        wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
      }
      struct pollfd pfd {
        fd, POLLOUT, 0
      };
      int ready = ::poll(&pfd, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return base::Err::fromErrno(where + ": poll", errno);
      if (ready == 0) continue;  // the deadline check above decides
      break;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return base::Err::fromErrno(where + ": connect", soErr);
  }
  if (::close(sock.release()) != 0 && errno != EINTR) return base::Err::fromErrno("close", errno);
  return std::nullopt;
}

}  // namespace

base::Expected<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return base::fail(base::Err(fmt::format("address {}: {}", address, why)));
  };
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size()) return bad("missing port in address");
    if (address[close + 1] != ':') return bad("missing port in address");
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
    hp.port = std::string(address.substr(colon + 1));
  }
  if (hp.host.find_first_of("[]") != std::string::npos)
    return bad("unexpected '[' or ']' in address");
  return hp;
}

base::Status dialTCP(const std::string& network, const std::string& address,
                     std::chrono::milliseconds timeout) {
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return base::fail(base::Err(fmt::format("dial {}: unknown network {}", network, network)));
  }
  const std::string prefix = "dial " + network;
  auto hp = splitHostPort(address);
  if (!hp) return base::fail(base::errorf("{} {}: {}", prefix, address, hp.error()));
  if (hp->port.empty()) return base::fail(base::Err(prefix + " " + address + ": missing port"));

  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints,
                         &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return base::fail(base::Err(
        fmt::format("{}: lookup {}: {}", prefix, hp->host.empty() ? address : hp->host, why)));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

  // Like Go's serial dialer: try each address in turn, report the first error.
  std::optional<base::Err> first;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (deadline && Clock::now() >= *deadline) break;
    auto err = dialOne(prefix, *ai, deadline);
    if (!err) return {};
    if (!first) first = err;
  }
  if (!first) first = base::Err(prefix + " " + address + ": i/o timeout");
  return base::fail(*first);
}

}  // namespace quelto::sys
