// Whether Certbot will renew the certificate it issued: its timer or cron
// entry, its renewal configuration for the name, and a dry run against the
// ACME server the certificate came from.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/setup/host.h"
#include "internal/sys/context.h"

namespace quelto::setup {

// What Certbot is told beyond the host name: the ACME server and the CA
// bundle it trusts for it, both empty for Certbot's own defaults.
struct ACMESettings {
  std::string server;
  std::string caBundle;
};

// certbot with args, then "--server URL" when a server is set; behind
// "env REQUESTS_CA_BUNDLE=..." when a CA bundle is. The program and its
// arguments.
std::pair<std::string, std::vector<std::string>> certbotInvocation(const ACMESettings& acme,
                                                                   std::vector<std::string> args);

// The same command as an operator types it ("REQUESTS_CA_BUNDLE=... certbot
// ... --server ..."), each outside word quoted for the shell.
std::string certbotShellCommand(const ACMESettings& acme, const std::string& args);

// The host files the check reads; stage tests point them into a sandbox.
struct RenewalFiles {
  std::string renewalDir = "/etc/letsencrypt/renewal";  // <dir>/<name>.conf
  std::string certbotCron = "/etc/cron.d/certbot";
  // Present while systemd runs the host; Debian's cron entry steps aside then.
  std::string systemdRunDir = "/run/systemd/system";
  std::chrono::seconds dryRunLimit{120};
};

// The warnings, each with its fix; nothing when renewal is proven. Never an
// error: a renewal that cannot succeed does not fail the run. The dry run
// runs under ctx with its own limit.
std::vector<std::string> checkRenewal(const sys::Context& ctx, Host& host,
                                      const std::string& certName, const ACMESettings& acme,
                                      const RenewalFiles& files);

// The parts of a cron file's lines that run "certbot ... renew" for the
// host as it runs now (a line Debian guards with "! -d /run/systemd/system"
// does not run under systemd).
bool cronRunsRenewal(std::string_view cron, bool systemdRunning);

// The [renewalparams] values of a Certbot renewal configuration, by key.
struct RenewalParams {
  std::string authenticator;
  std::string installer;
};
RenewalParams parseRenewalParams(std::string_view conf);

}  // namespace quelto::setup
