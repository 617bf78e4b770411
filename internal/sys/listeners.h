// Which process holds a listening TCP port: the LISTEN sockets of the port in
// /proc/net/tcp and tcp6, then the process with a descriptor on one of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/base/err.h"

namespace quelto::sys {

struct PortHolder {
  bool listening = false;  // a socket of this network namespace listens on the port
  // The first process found holding such a socket; 0 when none can be seen
  // (one of another PID namespace, a socket whose holder has exited).
  pid_t pid = 0;
  std::string comm;  // its /proc/PID/comm, without the newline
};

// The holder of TCP port on any address, IPv4 or IPv6. procRoot is /proc but
// for tests. An error only when neither socket table can be read.
base::Expected<PortHolder> tcpPortHolder(uint16_t port, const std::string& procRoot = "/proc");

}  // namespace quelto::sys
