/*
 * Builds the record of a root run and routes the run's activity into it. RunLogSession opens a
 * RunLog, then swaps the options' output stream and Host for a LogTee and a LoggingHost that share
 * it, so progress text and host calls pass through to their old targets and leave entries on the
 * way. RunLog owns the file, the list of secrets and the mutex that guards both. Entries are
 * redacted first, then escaped, then written in one piece. The session has to outlive the use of
 * the options' output, since that points into it.
 */
#include "internal/setup/runlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/errors.h"
#include "internal/setup/proxy.h"
#include "internal/sys/file.h"

namespace quelto::setup {

namespace {

using std::chrono::system_clock;

// "2026-12-19T00:47:12.123Z" with sep between the parts of the time.
std::string utcStamp(system_clock::time_point t, char sep) {
  // The count of milliseconds is split into whole seconds for gmtime_r and a rest for the
  // fraction: 1500 ms after the epoch gives second 1 and rest 500, so "1970-01-01T00:00:01.500Z"
  // with ':' as sep. File names use '-' as sep, the stamps inside the log ':'.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}{}{:02}{}{:02}.{:03}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, sep, tm.tm_min, sep, tm.tm_sec,
                     ms.count() % 1000);
}

// ASCII digits only, independent of the locale. An empty view passes, so callers have to fix the
// length first, as isRunLogName does.
bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An argument as a reader can take it back apart: quoted when it is empty
// or holds a blank, a quote or a control character.
std::string shownArg(const std::string& arg) {
  // A backslash also forces quoting, so it cannot be mistaken for the start of an escape. Bytes of
  // 0x80 and above count as plain, which leaves UTF-8 names unquoted.
  const bool plain = !arg.empty() && std::none_of(arg.begin(), arg.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || c == '"' || c == '\'' || c == '\\' || u == 0x7f;
  });
  return plain ? base::escapeControl(arg) : base::quote(arg);
}

std::string errText(const std::optional<base::Err>& err) {
  return err ? err->message() : std::string("ok");
}

// Removes all but the newest kRunLogsKept logs: regular files of the naming
// pattern, oldest name first; anything else in the directory stays.
void prune(int dirfd) {
  // closedir closes the descriptor that fdopendir took over, so the scan works on a duplicate and
  // the caller's dirfd stays open for the fstatat and unlinkat calls.
  const int copy = ::dup(dirfd);
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  // The stream owns the copy only once fdopendir succeeds; on failure it has to be closed here.
  if (d == nullptr) {
    ::close(copy);
    return;
  }
  // Names are collected first and removed only after the scan has ended, so the directory does not
  // change under readdir and the total is known before anything goes.
  std::vector<std::string> logs;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!isRunLogName(name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      logs.push_back(name);
  }
  ::closedir(d);
  // Name order is time order, because the fields have fixed widths and run from the year down to
  // the millisecond.
  std::sort(logs.begin(), logs.end());
  if (logs.size() <= kRunLogsKept) return;
  // With 23 logs and 20 kept, i takes 0, 1 and 2, which are the three oldest names.
  for (size_t i = 0; i + kRunLogsKept < logs.size(); ++i)
    (void)::unlinkat(dirfd, logs[i].c_str(), 0);  // a log that cannot go is left for the next run
}

}  // namespace

std::string runLogDir(const Environment& env) {
  std::string_view value = env.value("QUELTO_SETUP_LOG_DIR");
  return std::string(value.empty() ? kRunLogDir : value);
}

std::string runLogName(system_clock::time_point t) {
  return utcStamp(t, '-') + ".log";
}

// Checks the shape only, not the ranges: a month of 99 passes. prune relies on this to tell logs
// from other files in the directory. The length test comes first, since the indexing and the
// substr calls below need all 28 characters (24 of the stamp and 4 of ".log").
bool isRunLogName(std::string_view n) {
  // YYYY-MM-DDTHH-MM-SS.mmmZ.log
  if (n.size() != 28 || !n.ends_with("Z.log")) return false;
  for (size_t dash : {size_t{4}, size_t{7}, size_t{13}, size_t{16}})
    if (n[dash] != '-') return false;
  if (n[10] != 'T' || n[19] != '.') return false;
  return digits(n.substr(0, 4)) && digits(n.substr(5, 2)) && digits(n.substr(8, 2)) &&
         digits(n.substr(11, 2)) && digits(n.substr(14, 2)) && digits(n.substr(17, 2)) &&
         digits(n.substr(20, 3));
}

base::Expected<std::shared_ptr<RunLog>> RunLog::open(const std::string& dirPath,
                                                     system_clock::time_point start) {
  const std::string dir = base::cleanPath(dirPath);
  const std::string parent = sys::dirName(dir);
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the leaf is the whole
  // string. For "/" the leaf is empty and is refused below.
  const std::string leaf = dir.substr(dir.find_last_of('/') + 1);
  if (leaf.empty() || leaf == "." || leaf == "..")
    return base::fail(base::errorf("{} is not a directory name", dir));

  // The parent (/var/log) is the system's; the log directory and its files
  // are made here and never reached through a link.
  QUELTO_TRY(sys::mkdirAll(parent, 0755));
  // O_NOFOLLOW is absent here on purpose of the split: the parent may itself be a link, while the
  // leaf below may not.
  sys::Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up) return base::fail(base::Err::fromErrno("open " + parent, errno));
  // An existing entry is accepted for now; the openat and fstat that follow decide whether it is a
  // directory that root owns.
  if (::mkdirat(up.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(base::Err::fromErrno("mkdir " + dir, errno));
  sys::Fd logs(::openat(up.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logs) return base::fail(base::Err::fromErrno("open " + dir, errno));
  // Owner and mode are read from the open descriptor, not the path, so the directory checked is
  // the one the log is created in, even if the name is changed meanwhile.
  struct stat dst {};
  if (::fstat(logs.get(), &dst) != 0) return base::fail(base::Err::fromErrno("stat " + dir, errno));
  if (dst.st_uid != 0)
    return base::fail(base::errorf("{} is owned by uid {}, not root", dir, dst.st_uid));
  // A directory from before may be wider than 0700, and the umask may have narrowed a new one;
  // either way the mode ends up as 0700.
  if ((dst.st_mode & 07777) != 0700 && ::fchmod(logs.get(), 0700) != 0)
    return base::fail(base::Err::fromErrno("chmod " + dir, errno));

  // Two runs in one millisecond: the later takes the next free one.
  for (int attempt = 0;; ++attempt) {
    // If the name for 12.999 is taken, the next attempt asks for 13.000, with the carry done by
    // the time arithmetic. O_EXCL makes the claim atomic, so two runs cannot end up with the same
    // file.
    const std::string name = runLogName(start + std::chrono::milliseconds(attempt));
    const std::string path = dir + "/" + name;
    sys::Fd file(::openat(logs.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600));
    if (!file) {
      // Only a taken name is retried, and attempt 1000 is the last; any other error ends the
      // search at once.
      if (errno == EEXIST && attempt < 1000) continue;
      return base::fail(base::Err::fromErrno("create " + path, errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
      return base::fail(base::Err::fromErrno("stat " + path, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0)
      return base::fail(base::errorf("{} is not a regular file owned by root", path));
    // The umask can take bits away from the mode given to openat, so it is set again on the
    // descriptor.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0)
      return base::fail(base::Err::fromErrno("chmod " + path, errno));
    // Pruning comes after the new file exists, so this run's log is counted among those kept.
    prune(logs.get());
    return std::make_shared<RunLog>(std::move(file), path);
  }
}

// Each value is trimmed before it is stored, so a secret read with a trailing newline still
// matches where it appears without one. Blank values and ones already known are skipped. Text
// written earlier is not changed, so secrets have to be added before anything that may contain
// them is logged.
void RunLog::addSecrets(const std::vector<std::string>& secrets) {
  std::lock_guard lock(mu_);
  for (const std::string& secret : secrets) {
    std::string s = base::trimmed(secret);
    if (s.empty() || std::find(secrets_.begin(), secrets_.end(), s) != secrets_.end()) continue;
    secrets_.push_back(std::move(s));
  }
  // Longest first: a secret inside another must not leave the rest of the
  // longer one behind.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string RunLog::redact(std::string_view text) const {
  std::lock_guard lock(mu_);
  return redactLocked(text);
}

// Needs mu_ held by the caller. line() and command() use it under their own lock, since calling
// redact() there would lock the non-recursive mutex twice.
std::string RunLog::redactLocked(std::string_view text) const {
  return Redact(text, secrets_);
}

// Called with mu_ held and with a complete entry, so entries from different threads do not mix.
void RunLog::write(std::string_view text) {
  int err = 0;
  (void)sys::writeAll(file_.get(), text, err);  // a log that cannot be written never stops a run
}

void RunLog::line(std::string_view text) {
  std::lock_guard lock(mu_);
  // Taken under the lock, so waiting threads get their stamps in the order their entries are
  // written. All lines of one text share this stamp.
  const std::string stamp = utcStamp(system_clock::now(), ':');
  // Redaction has to see the original bytes: escaping first could alter a secret so that it no
  // longer matches. It also precedes the split, so a secret that spans two lines is still found.
  const std::string clean = base::escapeControl(redactLocked(text), true);
  std::string out;
  for (std::string_view l : base::split(clean, "\n"))
    out += stamp + " " + std::string(l) + "\n";
  write(out);
}

// The whole entry is built in one string and written under a single lock, so commands that run
// side by side keep their output beneath their own header. The stamp is the time of logging, after
// the command has returned; the start is that time less the duration shown.
void RunLog::command(const std::string& program, const std::vector<std::string>& args,
                     const CommandResult& result, std::chrono::steady_clock::duration took) {
  std::lock_guard lock(mu_);
  const std::string stamp = utcStamp(system_clock::now(), ':');
  // Each argument redacted as it stands, before quoting changes its bytes.
  std::string cmd = "$ " + shownArg(redactLocked(program));
  for (const std::string& a : args)
    cmd += " " + shownArg(redactLocked(a));
  const double secs = std::chrono::duration<double>(took).count();
  std::string out = stamp + " " + cmd + "\n" + stamp + "   " +
                    base::escapeControl(redactLocked(errText(result.err))) +
                    fmt::format(" after {:.3f} s", secs);

  // Redacted before it is cut, so no part of a secret is left at the cut.
  std::string output = redactLocked(result.output);
  // The size after redaction, so it can differ from the number of bytes the command printed. The
  // limit and the cut marker below count in the same bytes.
  const size_t total = output.size();
  if (total == 0) {
    write(out + ", no output\n");
    return;
  }
  out += fmt::format(", output {} bytes:\n", total);
  // With 5000 bytes, 4096 are kept and the marker reports 904 more. The limit applies before
  // escaping, so the text in the file can be longer than that.
  const bool cut = total > kRunLogOutputLimit;
  if (cut) output.resize(kRunLogOutputLimit);
  // Drops one final newline, which would otherwise show as an empty "  | " line at the end.
  if (output.ends_with('\n')) output.pop_back();
  const std::string shown = base::escapeControl(output, true);
  for (std::string_view l : base::split(shown, "\n"))
    out += "  | " + std::string(l) + "\n";
  if (cut)
    out += fmt::format("  [output cut at {} bytes, {} more not logged]\n", kRunLogOutputLimit,
                       total - kRunLogOutputLimit);
  write(out);
}

// A last line without a newline would otherwise be missing from the log.
LogTee::~LogTee() {
  if (!pending_.empty()) log_->line(pending_);
}

// Logs at each newline and keeps the rest in pending_. After "ab" and then "c\nd", the log has
// "abc" as one line and pending_ holds "d". Joining the pieces first also lets a secret split over
// two writes be redacted.
void LogTee::take(std::string_view text) {
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pending_.append(text.substr(pos, nl - pos));
    log_->line(pending_);
    pending_.clear();
    pos = nl + 1;
  }
  pending_.append(text.substr(pos));
}

// No put area is ever set, so single characters arrive here one by one. An eof argument carries no
// character and is answered with a value that means success.
LogTee::int_type LogTee::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  out_.put(c);
  take(std::string_view(&c, 1));
  return ch;
}

// Reports all n characters as taken whatever the state of out_; a failed target shows through
// sync().
std::streamsize LogTee::xsputn(const char* s, std::streamsize n) {
  out_.write(s, n);
  take(std::string_view(s, static_cast<size_t>(n)));
  return n;
}

// Flushes the target only. pending_ stays as it is, so a flush in the middle of a line does not
// break that line in two in the log. Returning -1 makes the wrapping ostream set its badbit.
int LogTee::sync() {
  out_.flush();
  return out_ ? 0 : -1;
}

// The pattern of the logged calls in this class: the inner host acts first, the outcome becomes
// one line, and the result goes back unchanged.
base::Status LoggingHost::CanExecute(const std::string& user, const std::string& path) {
  auto st = inner_->CanExecute(user, path);
  log_->line(fmt::format("can-execute {} {}: {}", user, path,
                         st ? std::string("ok") : st.error().message()));
  return st;
}

base::Status LoggingHost::Chown(const std::string& path, const std::string& user,
                                const std::string& group) {
  auto st = inner_->Chown(path, user, group);
  log_->line(fmt::format("chown {}:{} {}: {}", user, group, path,
                         st ? std::string("ok") : st.error().message()));
  return st;
}

bool LoggingHost::ContainerExists(const std::string& name) {
  const bool yes = inner_->ContainerExists(name);
  log_->line(fmt::format("container {}: {}", name, yes ? "exists" : "absent"));
  return yes;
}

base::Status LoggingHost::Dial(const std::string& network, const std::string& address,
                               std::chrono::milliseconds timeout) {
  // The readiness wait dials every few milliseconds; its outcome is logged
  // by the progress lines and the error.
  return inner_->Dial(network, address, timeout);
}

base::Expected<int> LoggingHost::HTTPGet(const sys::Context& ctx, const std::string& url) {
  auto status = inner_->HTTPGet(ctx, url);
  log_->line(fmt::format("GET {}: {}", url,
                         status ? fmt::format("status {}", *status) : status.error().message()));
  return status;
}

// Forwarded without an entry, as are UserExists, UserInGroup and ReadFile.
base::Expected<std::string> LoggingHost::LookPath(const std::string& program) {
  return inner_->LookPath(program);
}

CommandResult LoggingHost::Run(const sys::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) {
  // The steady clock keeps the duration right even if the system time is set while the command
  // runs.
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = inner_->Run(ctx, program, args);
  log_->command(program, args, r, std::chrono::steady_clock::now() - start);
  return r;
}

bool LoggingHost::UnitExists(const std::string& unit) {
  const bool yes = inner_->UnitExists(unit);
  log_->line(fmt::format("unit {}: {}", unit, yes ? "exists" : "absent"));
  return yes;
}

base::Expected<MainProcess> LoggingHost::UnitMainProcess(const sys::Context& ctx,
                                                         const std::string& unit) {
  // Three outcomes: an error, a pid of 0 reported as "none" with the unit's state, or a process
  // with its children. The error is tested first because main-> needs a value.
  auto main = inner_->UnitMainProcess(ctx, unit);
  std::string what;
  if (!main) {
    what = main.error().message();
  } else if (main->pid == 0) {
    what = "none (" + main->activeState + ")";
  } else {
    std::vector<std::string> children;
    for (pid_t child : main->children)
      children.push_back(std::to_string(child));
    what = fmt::format("pid {} ({}), children: {}", main->pid, main->activeState,
                       children.empty() ? std::string("none") : base::join(children, " "));
  }
  log_->line(fmt::format("main process of {}: {}", unit, what));
  return main;
}

bool LoggingHost::UserExists(const std::string& user) {
  return inner_->UserExists(user);
}

bool LoggingHost::UserInGroup(const std::string& user, const std::string& group) {
  return inner_->UserInGroup(user, group);
}

// Only the size and mode are logged, so the contents of the file stay out of the log.
base::Status LoggingHost::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto st = inner_->WriteFile(path, data, mode);
  log_->line(fmt::format("write {} ({} bytes, mode {:04o}): {}", path, data.size(), mode,
                         st ? std::string("ok") : st.error().message()));
  return st;
}

base::Expected<std::string> LoggingHost::ReadFile(const std::string& path, size_t limit) {
  return inner_->ReadFile(path, limit);
}

base::Status LoggingHost::RemoveFile(const std::string& path) {
  auto st = inner_->RemoveFile(path);
  log_->line(fmt::format("remove {}: {}", path, st ? std::string("ok") : st.error().message()));
  return st;
}

base::Status LoggingHost::MakeDirectory(const std::string& path, mode_t mode) {
  auto st = inner_->MakeDirectory(path, mode);
  log_->line(fmt::format("mkdir {} (mode {:04o}): {}", path, mode,
                         st ? std::string("ok") : st.error().message()));
  return st;
}

base::Status LoggingHost::RemoveDirectory(const std::string& path) {
  auto st = inner_->RemoveDirectory(path);
  log_->line(fmt::format("rmdir {}: {}", path, st ? std::string("ok") : st.error().message()));
  return st;
}

base::Expected<std::vector<std::string>> LoggingHost::ResolveHost(const std::string& name) {
  auto addresses = inner_->ResolveHost(name);
  // The error case has to come first, since the other two read the value.
  log_->line(fmt::format("resolve {}: {}", name,
                         !addresses           ? addresses.error().message()
                         : addresses->empty() ? std::string("no address")
                                              : base::join(*addresses, ", ")));
  return addresses;
}

sys::PlainHTTPAnswer LoggingHost::FetchHTTP(const sys::Context& ctx, const std::string& address,
                                            const std::string& hostHeader,
                                            const std::string& path) {
  sys::PlainHTTPAnswer a = inner_->FetchHTTP(ctx, address, hostHeader, path);
  // Status 0 stands for no HTTP status, and then the entry says whether the connection was made at
  // all. An error is appended in either case, so a status and an error can appear together.
  std::string what = a.status != 0 ? fmt::format("status {}, {} bytes", a.status, a.body.size())
                                   : std::string(a.connected ? "connected" : "not connected");
  if (a.err) what += ": " + a.err->message();
  log_->line(fmt::format("GET http://{}{} (Host: {}): {}", address, path, hostHeader, what));
  return a;
}

// The tests run from least to most known: no answer, no listener, a listener whose pid is 0, then
// a named process. The process name is text from outside, so it is escaped before it joins the
// line.
base::Expected<sys::PortHolder> LoggingHost::TCPPortHolder(uint16_t port) {
  auto holder = inner_->TCPPortHolder(port);
  std::string what;
  if (!holder) {
    what = holder.error().message();
  } else if (!holder->listening) {
    what = "nothing listens";
  } else if (holder->pid == 0) {
    what = "held by a process that cannot be seen";
  } else {
    what = fmt::format("held by {} (pid {})", base::escapeControl(holder->comm), holder->pid);
  }
  log_->line(fmt::format("TCP port {}: {}", port, what));
  return holder;
}

// Adds no entry itself; the entries come from the calls the tasks make through this host. RunLog's
// mutex keeps those entries whole if tasks run at the same time.
void LoggingHost::RunIndependent(const std::vector<std::function<void()>>& tasks) {
  inner_->RunIndependent(tasks);
}

RunLogSession::RunLogSession(Options& opts, const std::vector<std::string>& args,
                             std::ostream& errOut)
    : errOut_(errOut) {
  // Returning here leaves the options untouched and log_ null, which the other methods test before
  // they log.
  if (::geteuid() != 0) return;
  auto opened = RunLog::open(runLogDir(opts.Env));
  if (!opened) {
    errOut_ << "Warning: no run log: " << base::escapeControl(opened.error().message())
            << "; the run goes on without it\n"
            << std::flush;
    return;
  }
  // The order from here on matters: the proxy's secrets are registered before the first line is
  // written, and the options are redirected only once the log is ready.
  log_ = *opened;
  // What apt, curl or Docker print may name the proxy with its password; a
  // proxy that does not parse is refused later without its value shown.
  if (auto proxy = proxyFromEnv(opts.Env); proxy) log_->addSecrets(proxy->secrets());
  std::string command = "quelto-setup";
  for (const std::string& a : args)
    command += " " + shownArg(a);
  log_->line(fmt::format("{} (pid {})", command, ::getpid()));
  // opts.out() is read before opts.Out is replaced, so the tee writes to the former stream and not
  // to itself. The same holds for opts.host() below, which becomes the inner host.
  tee_ = std::make_unique<LogTee>(*opts.out(), log_);
  out_ = std::make_unique<std::ostream>(tee_.get());
  opts.Out = out_.get();
  opts.Host = std::make_shared<LoggingHost>(opts.host(), log_);
  // The callback holds its own reference to the log, so it stays valid even after the session is
  // gone. opts.Out has no such hold and is a plain pointer into this object.
  opts.OnSecrets = [log = log_](const std::vector<std::string>& secrets) {
    log->addSecrets(secrets);
  };
}

// Members are then destroyed in reverse order of declaration: the stream, then the tee it writes
// through, whose destructor logs an unfinished line, then the session's hold on the log.
RunLogSession::~RunLogSession() {
  if (out_) out_->flush();
}

void RunLogSession::addSecrets(const std::vector<std::string>& secrets) {
  if (log_) log_->addSecrets(secrets);
}

// Without a log only the message is printed, with no "Details" line. Progress output is flushed
// before the log path is shown.
int RunLogSession::fail(std::string_view message) {
  errOut_ << message << '\n';
  if (log_) {
    if (out_) out_->flush();
    log_->line(message);
    const std::string details = "Details: " + base::escapeControl(log_->path());
    log_->line(details);
    errOut_ << details << '\n';
  }
  errOut_ << std::flush;
  return 1;
}

// Does not end the process: it records the status and hands it back for the caller to return.
int RunLogSession::exit(int status) {
  if (log_) {
    if (out_) out_->flush();
    log_->line(fmt::format("exit status {}", status));
  }
  return status;
}

}  // namespace quelto::setup
