/*
 * Brings up a dockerd for tests behind a file lock, makes images for it and takes everything down
 * in the destructor. start() creates the object early and fills it step by step, so a later
 * failure just returns null and the destructor undoes what exists by then; pids of -1 and an empty
 * root_ are skipped. Images go from importImage() to the local daemon, and from there through
 * pushAndForget() to the registry, which startRegistry() must have started.
 */
#include "internal/setup/testing/docker_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/sys/file.h"
#include "internal/sys/net.h"

namespace quelto::setup::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lstat does not follow links, so a dangling symlink counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The fixed directories cover a PATH that leaves out sbin. The result is empty when the program is
// nowhere.
std::string findProgram(const std::string& name) {
  auto path = sys::lookPath(name);
  if (path) return *path;
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string candidate = dir + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Starts program in a session of its own with output to log; the child's pid.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& log) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // execv wants mutable pointers ended by a null. They point into argv, which must not change from
  // here on, and all of this is built before the fork so that the child allocates no memory.
  std::vector<char*> cargv;
  for (std::string& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  // A signal mask survives exec. Emptying it lets the program receive SIGTERM even when the
  // calling thread had that blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The parent sees this status only as an early end of the child, through exited().
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::close_range(3, ~0U, 0);
  ::execv(program.c_str(), cargv.data());
  ::_exit(127);
}

// Whether pid is still our child running program (its comm is the program's
// base name, cut to 15 characters as the kernel keeps it).
bool stillOurs(pid_t pid, const std::string& program) {
  if (pid <= 0) return false;
  auto comm = sys::readFile(fmt::format("/proc/{}/comm", pid));
  if (!comm) return false;
  // Trimming drops the newline that ends comm. "docker-registry" has exactly 15 characters and so
  // is compared whole.
  return base::trimmed(*comm) == fs::path(program).filename().string().substr(0, 15);
}

// SIGTERM, a wait, then SIGKILL; the child is reaped.
void stopChild(pid_t& pid, const std::string& program, std::chrono::seconds grace) {
  if (pid <= 0) return;
  if (stillOurs(pid, program)) ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // waitpid gives 0 only while the child still runs. The pid (now reaped) or -1 (no such child)
  // ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // pid is the caller's own variable, so a second stop, such as the destructor's after
  // stopDaemon(), returns at once.
  pid = -1;
}

// A true result has also reaped the child. The kernel may then reuse the number, so callers set
// their pid to -1.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// The last n bytes of a log for an error message; empty when the file cannot be read.
std::string tail(const std::string& path, size_t n = 1500) {
  auto text = sys::readFile(path);
  if (!text) return "";
  return text->size() > n ? text->substr(text->size() - n) : *text;
}

// Mount points below dir, deepest first.
std::vector<std::string> mountsBelow(const std::string& dir) {
  std::vector<std::string> found;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    // The added slash keeps a sibling such as "/x/engine2" from matching "/x/engine".
    if (point.starts_with(dir + "/")) found.push_back(point);
  }
  // A mount inside another has the longer path, so sorting by length puts "/r/a/b" before "/r/a".
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

// What dockerd creates outside its own directories, to be removed again when
// it was not there before.
const std::vector<std::string>& hostTraces() {
  static const std::vector<std::string> traces = {"/etc/docker/key.json", "/run/docker",
                                                  "/sys/class/net/docker0"};
  return traces;
}

}  // namespace

// The checks that need no lock come first, so a machine without the programs or without root is
// turned away before it waits for other tests.
std::unique_ptr<DockerEngine> DockerEngine::start(std::string& why) {
  const std::string dockerd = findProgram("dockerd");
  if (dockerd.empty() || findProgram("docker").empty()) {
    why = "dockerd or the docker client is not installed (package docker.io)";
    return nullptr;
  }
  if (findProgram("busybox").empty() || findProgram("tar").empty()) {
    why = "busybox is not installed (package busybox-static)";
    return nullptr;
  }
  if (::geteuid() != 0) {
    why = "a Docker daemon needs root";
    return nullptr;
  }

  std::unique_ptr<DockerEngine> engine(new DockerEngine());
  engine->lockFd_.reset(::open(kDockerTestLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Without LOCK_NB this waits for as long as another process holds the lock.
  if (!engine->lockFd_ || ::flock(engine->lockFd_.get(), LOCK_EX) != 0) {
    why = std::string("cannot lock ") + kDockerTestLock;
    return nullptr;
  }
  // This has to follow the lock: before it, the daemon of another test still running could answer
  // and be taken for a foreign one.
  if (engine->docker({"info"}).ok()) {
    why = "a Docker daemon that these tests did not start answers on /var/run/docker.sock";
    return nullptr;
  }
  // Noted before dockerd starts. Afterwards its own traces would look as if they had been there
  // already, and the destructor would leave them.
  for (const std::string& trace : hostTraces())
    if (!exists(trace)) engine->traces_.push_back(trace);
  engine->root_ = engine->scratch_.file("engine");
  (void)sys::mkdirAll(engine->root_, 0700);
  const std::string log = engine->root_ + "/dockerd.log";
  // The last two flags keep dockerd from changing the host's firewall rules and IP forwarding,
  // which the destructor does not put back.
  engine->daemon_ =
      spawn(dockerd,
            {"--host", "unix:///var/run/docker.sock", "--group", "docker", "--data-root",
             engine->root_ + "/data", "--exec-root", engine->root_ + "/exec", "--pidfile",
             engine->root_ + "/dockerd.pid", "--iptables=false", "--ip-forward=false"},
            log);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!engine->docker({"info"}).ok()) {
    if (exited(engine->daemon_)) {
      // exited() has reaped it, so the destructor must not signal this number.
      engine->daemon_ = -1;
      // The log is read before the return, because destroying engine deletes root_ and the log
      // with it.
      why = "dockerd could not start here: " + tail(log);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > until) {
      why = "dockerd did not answer within a minute: " + tail(log);
      return nullptr;
    }
    std::this_thread::sleep_for(200ms);
  }
  return engine;
}

// The order matters: containers are removed while the daemon can still answer, then the processes
// end, then mounts go, and only then the files below them.
DockerEngine::~DockerEngine() {
  if (daemon_ > 0) {
    auto ids = docker({"ps", "-aq"});
    std::vector<std::string> rm = {"rm", "-f"};
    for (std::string_view id : base::split(base::trimSpace(ids.output), "\n"))
      if (!base::trimSpace(id).empty()) rm.emplace_back(base::trimSpace(id));
    // The list starts with "rm" and "-f", so more than two entries means at least one container
    // was found.
    if (rm.size() > 2) (void)docker(rm);
  }
  stopChild(registry_, "docker-registry", 10s);
  stopDaemon();
  if (!root_.empty()) {
    // Leftover mounts would block remove_all or lead it into their contents. MNT_DETACH takes them
    // off the tree even when busy.
    for (const std::string& point : mountsBelow(root_))
      ::umount2(point.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  for (const std::string& trace : traces_) {
    if (!exists(trace)) continue;
    // A network interface cannot be deleted as a file; its sysfs entry goes when the link does.
    if (trace == "/sys/class/net/docker0") {
      (void)sys::run(sys::Context::background(), findProgram("ip"), {"link", "delete", "docker0"});
    } else {
      std::error_code ec;
      fs::remove_all(trace, ec);
    }
  }
}

sys::RunResult DockerEngine::docker(const std::vector<std::string>& args) const {
  auto [ctx, cancel] = sys::withTimeout(sys::Context::background(), 120s);
  sys::RunResult r = sys::run(ctx, "docker", args);
  cancel();
  return r;
}

base::Status DockerEngine::importImage(const std::string& ref,
                                       const std::map<std::string, std::string>& scripts,
                                       const std::vector<std::string>& cmd) const {
  // Shared by all engines in the process, so each image gets its own directory and tarball name.
  static int counter = 0;
  const std::string dir = scratch_.file(fmt::format("image-{}", counter++));
  QUELTO_TRY(sys::mkdirAll(dir + "/bin", 0755));
  std::error_code ec;
  fs::copy_file(findProgram("busybox"), dir + "/bin/busybox", ec);
  if (ec) return base::fail(base::errorf("copy busybox: {}", ec.message()));
  for (const char* applet : {"sh", "echo", "cat", "httpd", "sleep"}) {
    // The relative target resolves within the image's own /bin, and busybox picks the applet from
    // the name it is called by.
    fs::create_symlink("busybox", dir + "/bin/" + applet, ec);
    if (ec) return base::fail(base::errorf("link {}: {}", applet, ec.message()));
  }
  for (const auto& [path, content] : scripts) {
    // path begins with a slash, so "/bin/run" lands in the image's /bin.
    const std::string target = dir + path;
    QUELTO_TRY(sys::mkdirAll(sys::dirName(target), 0755));
    QUELTO_TRY(sys::writeFileSync(target, content, 0755));
    QUELTO_TRY(sys::chmodPath(target, 0755));
  }
  const std::string tarball = dir + ".tar";
  sys::RunResult tar =
      sys::run(sys::Context::background(), "tar", {"-C", dir, "-cf", tarball, "."});
  if (!tar.ok()) return base::fail(base::errorf("tar: {} ({})", *tar.err, tar.output));
  std::vector<std::string> args = {"import"};
  if (!cmd.empty()) {
    // {"httpd", "-f"} becomes CMD ["httpd","-f"]. The strings go in unescaped, so they must hold
    // no quote or backslash.
    std::string json = "CMD [";
    for (size_t i = 0; i < cmd.size(); ++i)
      json += (i ? ",\"" : "\"") + cmd[i] + "\"";
    args.insert(args.end(), {"--change", json + "]"});
  }
  args.insert(args.end(), {tarball, ref});
  sys::RunResult r = docker(args);
  if (!r.ok()) return base::fail(base::errorf("docker import: {} ({})", *r.err, r.output));
  return {};
}

base::Status DockerEngine::startRegistry() {
  if (registry_ > 0) return {};
  const std::string program = findProgram("docker-registry");
  if (program.empty())
    return base::fail(base::Err("docker-registry is not installed (package docker-registry)"));
  const std::string config = scratch_.write(
      "registry.yml", fmt::format("version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                                  "    rootdirectory: {}\nhttp:\n  addr: {}\n",
                                  scratch_.file("registry"), kRegistry));
  const std::string log = scratch_.file("registry.log");
  registry_ = spawn(program, {"serve", config}, log);
  const auto until = std::chrono::steady_clock::now() + 30s;
  // A successful connection is the sign of readiness; between attempts the loop looks for an early
  // exit and the 30 second limit.
  while (!sys::dialTCP("tcp", kRegistry, 1s)) {
    if (exited(registry_)) {
      registry_ = -1;
      return base::fail(base::Err("docker-registry ended: " + tail(log)));
    }
    if (std::chrono::steady_clock::now() > until)
      return base::fail(base::Err("docker-registry did not listen: " + tail(log)));
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

base::Expected<std::string> DockerEngine::pushAndForget(const std::string& ref) const {
  sys::RunResult push = docker({"push", ref});
  if (!push.ok()) return base::fail(base::errorf("docker push: {} ({})", *push.err, push.output));
  // The push reports "TAG: digest: sha256:... size: N".
  std::string digest;
  for (std::string_view line : base::split(push.output, "\n")) {
    const size_t at = line.find("digest: sha256:");
    if (at == std::string_view::npos) continue;
    // Skips the 8 characters of "digest: ", so "v1: digest: sha256:ab size: 5" yields "sha256:ab".
    // If several lines match, the last one counts.
    std::string_view rest = line.substr(at + 8);
    digest = std::string(rest.substr(0, rest.find(' ')));
  }
  if (digest.empty()) return base::fail(base::Err("no digest in: " + push.output));
  const std::string repo = ref.substr(0, ref.rfind(':'));
  // The image may be known locally by tag and by digest. Removing the tag must succeed; the digest
  // name may be gone with it, so that result is ignored.
  sys::RunResult rmi = docker({"rmi", ref});
  if (!rmi.ok()) return base::fail(base::errorf("docker rmi: {} ({})", *rmi.err, rmi.output));
  (void)docker({"rmi", repo + "@" + digest});
  return digest;
}

// Leaves daemon_ at -1, which makes the destructor skip its docker commands. The lock and the
// files stay until then.
void DockerEngine::stopDaemon() {
  stopChild(daemon_, "dockerd", 30s);
}

}  // namespace quelto::setup::testing
