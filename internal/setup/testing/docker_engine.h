// A real Docker Engine for tests: Debian's dockerd started by the test with
// its own data root, exec root and pid file on /var/run/docker.sock, a
// loopback registry on 127.0.0.1:5000, and small images made from a static
// busybox with docker import. Everything is held under the machine-wide
// Docker test lock and stopped and removed when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/err.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"

namespace quelto::setup::testing {

inline constexpr const char* kDockerTestLock = "/run/lock/quelto-tests-docker.lock";
inline constexpr const char* kRegistry = "127.0.0.1:5000";

class DockerEngine {
 public:
  // The engine, or null with the reason this machine cannot run one in why.
  static std::unique_ptr<DockerEngine> start(std::string& why);
  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // The docker client with these arguments (two minutes at most).
  sys::RunResult docker(const std::vector<std::string>& args) const;

  // An image named ref from busybox with its applets sh, echo, cat, httpd and
  // sleep, the given executable scripts (path below / -> content) and, when
  // cmd is not empty, that default command.
  base::Status importImage(const std::string& ref,
                           const std::map<std::string, std::string>& scripts,
                           const std::vector<std::string>& cmd = {}) const;

  // Starts the loopback registry (once).
  base::Status startRegistry();
  // Pushes ref (which names the loopback registry), removes every local
  // copy, and returns the digest the registry gave it ("sha256:...").
  base::Expected<std::string> pushAndForget(const std::string& ref) const;

  // Stops the daemon early (for the tests of an engine that is down).
  void stopDaemon();

  // A directory for the test's own files, removed at the end.
  const TempDir& scratch() const { return scratch_; }

 private:
  DockerEngine() = default;

  sys::Fd lockFd_;  // held to the end, after the scratch files are gone
  TempDir scratch_{"quelto-docker"};
  std::string root_;  // data root, exec root, pid file and logs
  pid_t daemon_ = -1;
  pid_t registry_ = -1;
  std::vector<std::string> traces_;  // dockerd's files outside root_ that were not there before
};

}  // namespace quelto::setup::testing
