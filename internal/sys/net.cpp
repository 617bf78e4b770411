/*
 * Opens TCP connections, resolves names and makes one small HTTP request, on non-blocking sockets
 * with poll, so that time limits hold while connecting, writing and reading. dialTCP splits the
 * address, looks it up and tries the results one after another through dialOne, closing the
 * connection as soon as one succeeds. plainHTTPGet takes a numeric address only, and goes through
 * waitFor whenever the socket would block, which also lets the context end the wait. Failures come
 * back as values with the target in the text; plainHTTPGet fills its answer as it goes, so an
 * error can come with connected or status already set.
 */
#include "internal/sys/net.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/base/text.h"

#include "internal/sys/context.h"
#include "internal/sys/fd.h"

namespace quelto::sys {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// Used for error texts only, so a failure gives "?" instead of hiding the error being reported.
// IPv6 gets brackets to keep its colons apart from the port, as in "[::1]:80".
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
    // On a non-blocking socket EINPROGRESS is the normal answer. After EINTR the attempt also goes
    // on in the kernel, so both wait for the outcome instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR)
      return base::Err::fromErrno(where + ": connect", errno);
    while (true) {
      // -1 makes poll wait without limit, which is the case when dialTCP was given no timeout.
      int wait = -1;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return base::Err(where + ": i/o timeout");
        // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin until the
        // deadline; adding 1 makes poll sleep just past it instead.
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
    // A writable socket only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the errno that connect would have given.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return base::Err::fromErrno(where + ": connect", soErr);
  }
  // release comes first so that the destructor of sock does not close the same number again. After
  // EINTR Linux has already freed the descriptor, so that counts as closed.
  if (::close(sock.release()) != 0 && errno != EINTR) return base::Err::fromErrno("close", errno);
  return std::nullopt;
}

}  // namespace

// "[::1]:80" gives host "::1" and port "80", and "::1:80" is refused because its host part still
// has a colon. Host and port may come back empty, as from ":80" or "host:", and the port is not
// checked to be a number; callers deal with that.
base::Expected<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return base::fail(base::Err(fmt::format("address {}: {}", address, why)));
  };
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // This keeps address[close + 1] below in range when the bracket is the last character.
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
  // Catches brackets that are not one outer pair, such as "a]:80" or "[[::1]:80".
  if (hp.host.find_first_of("[]") != std::string::npos)
    return bad("unexpected '[' or ']' in address");
  return hp;
}

// Success means that one address accepted a connection; nothing is sent, and the connection is
// closed again. A timeout of zero or less sets no deadline.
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
  // One deadline covers every address and starts before the lookup, so time spent there is taken
  // from the attempts.
  if (timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // Without AI_PASSIVE a null host means the loopback address, so ":80" dials this machine.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints,
                         &found);
  if (rc != 0) {
    // EAI_SYSTEM means that the cause is in errno; gai_strerror would only say that there was a
    // system error.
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
  // Reached without an error only when the deadline had passed before the first attempt, as after
  // a slow lookup.
  if (!first) first = base::Err(prefix + " " + address + ": i/o timeout");
  return base::fail(*first);
}

namespace {

// The numeric text of a socket address, without the port.
std::string numericHost(const addrinfo& ai) {
  char host[NI_MAXHOST];
  if (::getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

// kDone means that the context ended, kTimeout that the time ran out without that. After kError
// errno is still the one from poll, and callers read it at once.
enum class Wait { kReady, kTimeout, kDone, kError };

// Waits until fd has one of events, the deadline passes or the context ends.
Wait waitFor(const Context& ctx, int fd, short events, Clock::time_point deadline) {
  while (true) {
    if (ctx.done()) return Wait::kDone;
    Clock::time_point until = deadline;
    // The earlier of the two deadlines bounds the sleep. When it has passed, ctx.done() is asked
    // again, so that an ended context is not reported as a plain timeout.
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return ctx.done() ? Wait::kDone : Wait::kTimeout;
    const int wait =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    // The descriptor of the context is polled along with the socket, so a cancellation wakes the
    // wait early. It is checked first below and wins when both are ready.
    struct pollfd pfds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
    const int ready = ::poll(pfds, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::kError;
    if (ready == 0) continue;  // the deadline check above decides
    if (pfds[1].revents != 0) return Wait::kDone;
    // poll also reports errors and hang-ups that were not asked for, so ready means that the next
    // call on fd will not block, not that it will succeed.
    return Wait::kReady;
  }
}

// The status code of "HTTP/1.x NNN ...", or 0.
int statusCode(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n'));
  if (!line.starts_with("HTTP/")) return 0;
  const size_t space = line.find(' ');
  // The three digits after the space must lie within the line: "HTTP/1.0 200" has its space at 8
  // and needs 8 + 4 = 12 characters.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  const char* first = line.data() + space + 1;
  auto [end, ec] = std::from_chars(first, first + 3, code);
  // Checking the end pointer refuses "20x", and the lower bound refuses "099" as well as "-12",
  // which from_chars would take as a number.
  if (ec != std::errc() || end != first + 3 || code < 100 || code > 999) return 0;
  return code;
}

// The value of Content-Length in the header lines, if any.
std::optional<size_t> contentLength(std::string_view head) {
  // Starting at the first line break skips the status line. at stays on the break before the next
  // header, and becomes npos after the last one, which ends the loop.
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? head.npos
                                                                                : next - at - 1);
    at = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::toLower(std::string(base::trimSpace(line.substr(0, colon)))) != "content-length")
      continue;
    const std::string_view value = base::trimSpace(line.substr(colon + 1));
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits. One that is not, or that overflows size_t, is passed over
    // and the search goes on, so the first usable header counts.
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

// Room for the status line and the headers of any ordinary answer.
constexpr size_t kMaxHead = 16 * 1024;

}  // namespace

// The reverse of splitHostPort: "::1" and "80" give "[::1]:80". The host is expected without
// brackets, since one with a colon gets a pair added.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A name that does not exist or has no address is an answer, an empty list, while a lookup that
// could not be completed is an error. Callers have to tell the two apart.
base::Expected<std::vector<std::string>> resolveHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  std::vector<std::string> addresses;
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return addresses;
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return base::fail(base::Err(fmt::format("lookup {}: {}", name, why)));
  }
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    std::string host = numericHost(*ai);
    // The resolver can name an address more than once; only the first is kept, so its order of
    // preference stays.
    if (!host.empty() && std::ranges::find(addresses, host) == addresses.end())
      addresses.push_back(std::move(host));
  }
  return addresses;
}

// Makes one request and follows no redirects. The context and request.timeout both bound it, and
// whichever ends first decides the error.
PlainHTTPAnswer plainHTTPGet(const Context& ctx, const PlainHTTPRequest& request) {
  PlainHTTPAnswer answer;
  const std::string where = "GET http://" + request.address + request.path;
  // These three helpers set err on the shared answer and return a copy, so what was learned before
  // the failure, such as connected, is kept.
  auto fail = [&](std::string why) {
    answer.err = base::Err(where + ": " + why);
    return answer;
  };
  auto failErrno = [&](std::string_view call, int e) {
    answer.err = base::Err::fromErrno(where + ": " + std::string(call), e);
    return answer;
  };
  auto ended = [&] {
    answer.err = ctx.err().value_or(base::Err::canceled());
    return answer;
  };
  // The request line and the header are this tool's own; nothing may end
  // them early.
  for (std::string_view part : {std::string_view(request.host), std::string_view(request.path)})
    if (part.find_first_of("\r\n \t") != std::string_view::npos || part.empty())
      return fail("invalid host or path");
  if (!request.path.starts_with('/')) return fail("invalid host or path");

  auto hp = splitHostPort(request.address);
  if (!hp) return fail(hp.error().message());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Both flags forbid name lookups, so this call does not wait on DNS, which neither the deadline
  // nor the context could interrupt. A host name in the address is an error here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0)
    return fail(std::string("address: ") + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  // On success getaddrinfo returns at least one entry, so the list is not null. Only the first is
  // tried.
  const addrinfo& ai = *list;

  // One deadline for connecting, writing and reading together, not one for each.
  const Clock::time_point deadline = Clock::now() + request.timeout;
  if (ctx.done()) return ended();
  Fd sock(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!sock) return failErrno("socket", errno);
  const int fd = sock.get();
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failErrno("connect", errno);
    switch (waitFor(ctx, fd, POLLOUT, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return fail("connect: i/o timeout");
      case Wait::kDone:
        return ended();
      case Wait::kError:
        return failErrno("poll", errno);
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return failErrno("connect", soErr);
  }
  // From here on a failure means that something accepted the connection but the exchange went
  // wrong.
  answer.connected = true;

  // HTTP/1.0 with "Connection: close" asks the server to close after its answer, so the end of the
  // connection can mark the end of the body.
  const std::string text = "GET " + request.path + " HTTP/1.0\r\nHost: " + request.host +
                           "\r\nUser-Agent: quelto-setup\r\nAccept: */*\r\nConnection: "
                           "close\r\n\r\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process. send may take only a part, so rest shrinks by what was sent.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return failErrno("write", errno);
    switch (waitFor(ctx, fd, POLLOUT, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return fail("write: i/o timeout");
      case Wait::kDone:
        return ended();
      case Wait::kError:
        return failErrno("poll", errno);
    }
  }

  // The answer up to the end of the connection, or until the head and the
  // body kept are in.
  const size_t limit = kMaxHead + request.maxBody;
  std::string data;
  char buf[4096];
  bool eof = false;
  while (data.size() < limit) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - data.size()), 0);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      // Stops early once the head and maxBody bytes after it are in, without waiting for the
      // server to close. With maxBody 0 the blank line alone is enough.
      const size_t headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos &&
          data.size() >= headEnd + 4 + request.maxBody)
        break;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return failErrno("read", errno);
    switch (waitFor(ctx, fd, POLLIN, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        // With nothing received a timeout is an error. Otherwise a server that answers but keeps
        // the connection open would fail although its answer is there.
        if (data.empty()) return fail("read: i/o timeout");
        eof = true;  // what came is judged below
        break;
      case Wait::kDone:
        return ended();
      case Wait::kError:
        return failErrno("poll", errno);
    }
    if (eof) break;
  }
  size_t headEnd = data.find("\r\n\r\n");
  size_t bodyStart = headEnd + 4;
  if (headEnd == std::string::npos) {
    // Some servers end lines with a bare LF. "HTTP/1.0 200 OK\n\nhi" has its head end at 15 and
    // its body at 17. The loop above does not stop early for this form.
    headEnd = data.find("\n\n");
    bodyStart = headEnd + 2;
  }
  if (headEnd == std::string::npos) {
    // A status line without the blank line after it still yields its code, next to the error.
    answer.status = statusCode(data);
    return fail(data.empty() ? "the server closed the connection without an answer"
                             : "malformed HTTP answer");
  }
  const std::string_view head = std::string_view(data).substr(0, headEnd);
  answer.status = statusCode(head);
  if (answer.status == 0) return fail("malformed HTTP answer");
  std::string_view body = std::string_view(data).substr(bodyStart);
  // Content-Length only cuts surplus bytes; a shorter body is kept as it came. With a length of 5,
  // 8 bytes received and maxBody 3, the body goes from 8 to 5 and then to 3.
  if (auto length = contentLength(head); length && *length < body.size())
    body = body.substr(0, *length);
  answer.body = std::string(body.substr(0, request.maxBody));
  return answer;
}

}  // namespace quelto::sys
