/*
 * Prepares and runs a local pebble server. Starting it first moves old accounts aside, then
 * creates a CA, a listener certificate signed by that CA and a configuration naming the files, and
 * finally launches the process and waits for both its ports. Each step needs the files of those
 * before it, and the first failure ends the start.
 */
#include "internal/setup/testing/pebble.h"

#include <chrono>

#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/sys/file.h"

namespace quelto::setup::testing {

using namespace std::chrono_literals;

// The command has 120 seconds. A failure reports the trimmed output, while a success returns it
// unchanged.
base::Expected<std::string> runChecked(const std::string& program,
                                       const std::vector<std::string>& args) {
  auto [ctx, release] = sys::withTimeout(sys::Context::background(), 120s);
  sys::RunResult r = sys::run(ctx, program, args);
  release();
  if (!r.ok())
    return base::fail(base::errorf("{} {}: {} ({})", program, base::join(args, " "), *r.err,
                                   base::trimmed(r.output)));
  return r.output;
}

base::Expected<std::unique_ptr<Pebble>> Pebble::start(const std::string& workDir,
                                                      const std::string& accountsDir) {
  auto file = [&](std::string_view name) { return base::joinPath({workDir, name}); };
  QUELTO_TRY(sys::mkdirAll(workDir, 0700));
  if (sys::lstatPath(accountsDir)) {
    for (int i = 0;; ++i) {
      const std::string aside = file("accounts-set-aside-" + std::to_string(i));
      // Earlier accounts in the same work directory are kept: if accounts-set-aside-0 exists, the
      // next try is accounts-set-aside-1. Moving onto an existing directory would put the accounts
      // inside it.
      if (sys::lstatPath(aside)) continue;
      // mv, not rename: the work directory may be on another file system.
      QUELTO_TRY(runChecked("mv", {accountsDir, aside}));
      break;
    }
  }
  QUELTO_TRY(
      runChecked("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=quelto test ACME listener CA", "-keyout", file("ca.key"), "-out",
                             file("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
  QUELTO_TRY(
      runChecked("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                             "-keyout", file("listener.key"), "-out", file("listener.csr")}));
  QUELTO_TRY(sys::writeFileSync(file("listener.ext"),
                                "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                                0600));
  QUELTO_TRY(
      runChecked("openssl", {"x509", "-req", "-in", file("listener.csr"), "-CA", file("ca.pem"),
                             "-CAkey", file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                             file("listener.ext"), "-out", file("listener.pem")}));
  const std::string config =
      "{\"pebble\": {\"listenAddress\": \"127.0.0.1:14000\",\n"
      " \"managementListenAddress\": \"127.0.0.1:15000\",\n"
      " \"certificate\": \"" +
      file("listener.pem") + "\", \"privateKey\": \"" + file("listener.key") +
      "\",\n \"httpPort\": 80, \"tlsPort\": 443, \"ocspResponderURL\": \"\",\n"
      " \"externalAccountBindingRequired\": false}}\n";
  QUELTO_TRY(sys::writeFileSync(file("pebble.json"), config, 0600));

  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Pebble> pebble(new Pebble(file("ca.pem")));
  // Going through env sets the variables for pebble alone and leaves the test process's own
  // environment as it was.
  pebble->process_ = std::make_unique<BackgroundProcess>(
      "/usr/bin/env",
      std::vector<std::string>{"PEBBLE_VA_ALWAYS_VALID=1", "PEBBLE_VA_NOSLEEP=1",
                               "PEBBLE_WFE_NONCEREJECT=0", "pebble", "-config", file("pebble.json"),
                               "-dnsserver", "127.0.0.1:8053"});
  // Both ports are awaited because issuingRootPEM() needs the management one. On failure stop()
  // ends the process and puts its log into the error.
  if (!pebble->process_->waitListening("127.0.0.1:14000", 30s) ||
      !pebble->process_->waitListening("127.0.0.1:15000", 30s))
    return base::fail(base::Err("pebble did not come up: " + pebble->stop()));
  return pebble;
}

Pebble::~Pebble() {
  stop();
}

// --fail turns an HTTP error status into a failed command, so an error page is not returned as a
// certificate. --noproxy keeps a proxy set in the environment out of this local request.
base::Expected<std::string> Pebble::issuingRootPEM() const {
  return runChecked("curl", {"-sS", "--fail", "--noproxy", "*", "--max-time", "20", "--cacert",
                             listenerCA_, "https://127.0.0.1:15000/roots/0"});
}

// The destructor also comes here, so process_->stop() is called a second time after an explicit
// stop().
std::string Pebble::stop() {
  if (!process_) return "";
  return base::trimmed(process_->stop().output);
}

}  // namespace quelto::setup::testing
