/*
 * Finds out, before Certbot is called, whether a request for the ACME challenge path reaches this
 * host's Apache, by serving a random token there and fetching it back. The name is resolved first;
 * then the token's directory, its file and the Apache configuration are written, Apache is
 * reloaded, and the token is fetched through loopback and after that through the name's addresses.
 * A miss on loopback is conclusive, a miss on the addresses is not. The undo log links the steps:
 * each removal is registered before the thing it removes is made, and cleanUp rolls the log back
 * before the result leaves.
 */
#include "internal/setup/acme_preflight.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/setup/apache.h"
#include "internal/setup/errors.h"
#include "internal/sys/random.h"

namespace quelto::setup {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1:80";
constexpr uint16_t kHTTPPort = 80;

using Verdict = ACMEPreflightResult::Verdict;

// Turns 16 random bytes into 32 lower-case hex digits. The two-digit format keeps leading zeros
// (10 becomes "0a"), so the length is fixed, and hex digits need no escaping in the URL, the file
// name or the configuration.
base::Expected<std::string> newToken() {
  std::array<uint8_t, 16> bytes{};
  QUELTO_TRY(sys::fillRandom(bytes));
  std::string hex;
  for (uint8_t b : bytes)
    hex += fmt::format("{:02x}", b);
  return hex;
}

// Trims the body because the token file ends in a newline. The rest must match exactly, so a
// catch-all page answered with status 200 does not count.
bool hasToken(const sys::PlainHTTPAnswer& a, std::string_view token) {
  return a.status == 200 && base::trimSpace(a.body) == token;
}

std::string noRecordNote(std::string_view name) {
  return fmt::format(
      "TLS provisioning postponed: the host name {} has no A or AAAA record. Point its DNS at "
      "this server, then run quelto-setup again.",
      name);
}

// Why the token did not come back through 127.0.0.1: who holds port 80.
std::string localCause(Host& host, std::string_view name) {
  // The lookup may fail, so both tests below check holder first. A failed lookup, an unknown pid
  // or an empty process name ends in the last message, about routing.
  auto holder = host.TCPPortHolder(kHTTPPort);
  if (holder && !holder->listening)
    return fmt::format(
        "TLS provisioning postponed: nothing listens on port 80 of this host, so the ACME server "
        "cannot reach Apache for {}. Make Apache listen on port 80 (Listen 80 in "
        "/etc/apache2/ports.conf), then run quelto-setup again.",
        name);
  if (holder && holder->pid != 0 && !holder->comm.empty() && holder->comm != "apache2" &&
      holder->comm != "httpd")
    return fmt::format(
        "TLS provisioning postponed: port 80 is held by another server ({}, pid {}), so the ACME "
        "server cannot reach Apache for {}. Stop it or move it off port 80, then run quelto-setup "
        "again.",
        base::escapeControl(holder->comm), holder->pid, name);
  return fmt::format(
      "TLS provisioning postponed: Apache does not route the challenge path for this name "
      "(http://{}/.well-known/acme-challenge/ on 127.0.0.1 did not return the preflight token). "
      "Check that no other site, alias or rewrite rule takes {} on port 80, then run quelto-setup "
      "again.",
      name, name);
}

// The token through each address of the name.
ACMEPreflightResult verdict(Verdict v, std::string note = "") {
  ACMEPreflightResult r;
  r.verdict = v;
  r.note = std::move(note);
  return r;
}

// One address that returns the token is enough to pass. Without one the verdict stays
// inconclusive, because a host behind NAT may fail to reach its own public address while the ACME
// server can.
ACMEPreflightResult remoteCheck(const sys::Context& ctx, Host& host, const std::string& name,
                                const std::vector<std::string>& addresses, const std::string& path,
                                std::string_view token) {
  bool answered = false;
  for (const std::string& address : addresses) {
    if (ctx.done()) break;
    sys::PlainHTTPAnswer a = host.FetchHTTP(ctx, sys::joinHostPort(address, "80"), name, path);
    if (hasToken(a, token)) return verdict(Verdict::kPassed);
    // A single accepted connection, whatever it answered, selects the note about wrong answers
    // over the one about unreachable addresses.
    answered = answered || a.connected;
  }
  const std::string list = base::join(addresses, ", ");
  if (answered)
    return verdict(Verdict::kInconclusive,
                   fmt::format("Preflight: {} resolves to {}, of which none answers with the token.",
                               name, list));
  return verdict(
      Verdict::kInconclusive,
      fmt::format("Preflight: {} ({}) is unreachable from here, possibly NAT without hairpinning.",
                  name, list));
}

}  // namespace

// The Alias maps just the one token URL to its file. The ProxyPass exclusion keeps a site that
// proxies everything to a backend from passing that URL on, and the Directory block opens the
// token's directory, which the default access rules may deny.
std::string preflightConf(std::string_view urlPath, std::string_view tokenFile,
                          std::string_view tokenDir) {
  return fmt::format(
      "# quelto-setup: a one-time token that shows the ACME challenge path of this host\n"
      "# reaches Apache. The run that wrote this file removes it again.\n"
      "Alias {0} {1}\n"
      "ProxyPass {0} !\n"
      "<Directory {2}>\n"
      "\tOptions None\n"
      "\tAllowOverride None\n"
      "\tRequire all granted\n"
      "</Directory>\n",
      urlPath, apacheQuote(tokenFile), apacheQuote(tokenDir));
}

base::Expected<ACMEPreflightResult> runACMEPreflight(
    const sys::Context& ctx, Host& host, std::ostream* out, const std::string& hostname,
    const ACMEPreflightFiles& files, UndoLog& undo,
    const std::function<base::Status(const sys::Context&)>& reload) {
  progress(out, "Checking that the ACME server can reach this host...");
  ACMEPreflightResult result;
  auto addresses = host.ResolveHost(hostname);
  // A resolver that fails says nothing about the name, so the verdict stays kNotDone; only a
  // successful, empty answer is conclusive. Nothing has been registered in undo yet, so neither
  // return needs cleanUp.
  if (!addresses) {
    result.warnings.push_back("ACME preflight not done: " +
                              base::trimmed(addresses.error().message()));
    return result;
  }
  if (addresses->empty()) return verdict(Verdict::kConclusive, noRecordNote(hostname));

  // Everything from here is taken back before returning, also when the
  // stage returns by a path nobody thought of (the log's destructor).
  auto cleanUp = [&](ACMEPreflightResult r) -> base::Expected<ACMEPreflightResult> {
    std::vector<UndoFailure> failures = undo.rollback();
    // A failure of the final step, the reload, outranks the result and becomes the error. Failures
    // of other steps only add warnings.
    if (auto final = std::ranges::find_if(failures, &UndoFailure::final); final != failures.end())
      return base::fail(withRollbackReport(final->err, failures));
    for (const UndoFailure& f : failures)
      r.warnings.push_back("ACME preflight clean-up incomplete: " + describeUndoFailure(f));
    // Asked after the rollback, so a cancelled run reports its cancellation only once the removals
    // have been tried.
    QUELTO_TRY(errIfCanceled(ctx));
    return r;
  };
  auto notDone = [&](const base::Err& err) {
    ACMEPreflightResult r;
    r.warnings.push_back("ACME preflight not done: its token could not be served: " +
                         base::trimmed(err.message()));
    return cleanUp(std::move(r));
  };

  auto token = newToken();
  if (!token) return notDone(token.error());
  const std::string name = std::string(kPreflightTokenPrefix) + *token;
  const std::string path = std::string(kACMEChallengePrefix) + name;
  const std::string tokenFile = base::joinPath({files.tokenDir, name});

  // The removals run in reverse order: configuration, token file, directory, since rmdir needs an
  // empty directory. The closures copy their paths but refer to host, which must therefore outlive
  // undo.
  undo.add("remove " + files.tokenDir, "rmdir " + shellWord(files.tokenDir),
           [&host, dir = files.tokenDir](const sys::Context&) { return host.RemoveDirectory(dir); });
  // The modes 0755 and 0644 let Apache's unprivileged workers reach and read the token.
  if (auto st = host.MakeDirectory(files.tokenDir, 0755); !st) return notDone(st.error());
  undo.add("remove " + tokenFile, "rm -f " + shellWord(tokenFile),
           [&host, tokenFile](const sys::Context&) { return host.RemoveFile(tokenFile); });
  if (auto st = host.WriteFile(tokenFile, *token + "\n", 0644); !st) return notDone(st.error());
  undo.add("remove " + files.conf, "rm -f " + shellWord(files.conf),
           [&host, conf = files.conf](const sys::Context&) { return host.RemoveFile(conf); });
  // Set only now, because Apache cannot have seen anything of the preflight before the
  // configuration is written. A failure further up is thus taken back without a reload.
  undo.setFinal("reload Apache without " + files.conf, std::string(kReloadRepair), reload);
  if (auto st = host.WriteFile(files.conf, preflightConf(path, tokenFile, files.tokenDir), 0644);
      !st)
    return notDone(st.error());
  if (auto st = reload(ctx); !st) {
    if (ctx.done()) return cleanUp(std::move(result));
    return notDone(st.error());
  }

  sys::PlainHTTPAnswer local = host.FetchHTTP(ctx, std::string(kLoopback), hostname, path);
  // Must come before the token test: a fetch cut short by a cancellation also lacks the token and
  // would be blamed on Apache's routing.
  if (ctx.done()) return cleanUp(std::move(result));
  // Loopback involves neither DNS nor NAT, so a miss here lies with this host. localCause runs
  // before the rollback starts, so it sees port 80 as it was during the fetch.
  if (!hasToken(local, *token))
    return cleanUp(verdict(Verdict::kConclusive, localCause(host, hostname)));
  return cleanUp(remoteCheck(ctx, host, hostname, *addresses, path, *token));
}

}  // namespace quelto::setup
