/*
 * Runs the preflight against a fake host that serves the token only if the code under test really
 * set it up. World ties the parts together: its fetch hook answers by address and reads the token
 * back through the written configuration, and its reload callback decides from the recorded calls
 * whether that configuration is live. The tests then compare the result with the exact sequence of
 * host calls. They cover the verdicts and their messages, a token that cannot be put in place, a
 * cancellation at three points, and a clean-up that fails.
 */
#include "internal/setup/acme_preflight.h"

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/testing/fake_host.h"

namespace quelto::setup {
namespace {

using base::Err;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::FakeHost;
using Verdict = ACMEPreflightResult::Verdict;

const std::string kName = "q.example.org";
const std::string kConf = "/etc/apache2/conf-enabled/quelto-acme-preflight.conf";
const std::string kDir = "/run/quelto-acme-preflight";

// How an address answers the preflight's request.
enum class Serves { kToken, kOther, kNothing };

// A FakeHost whose writes into the token's directory can fail (the token's
// name is random, so FakeHost's failures by path cannot name it).
class PreflightHost : public FakeHost {
 public:
  std::optional<Err> tokenWriteErr;

  base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    // The call is recorded before it fails, since tokenFile() learns the random name from the
    // calls, and the test looks for the failing call there too. The configuration lies outside
    // kDir and goes to FakeHost.
    if (tokenWriteErr && path.starts_with(kDir + "/")) {
      calls.push_back("writefile " + path);
      return base::fail(*tokenWriteErr);
    }
    return FakeHost::WriteFile(path, data, mode);
  }
};

sys::PlainHTTPAnswer answer(bool connected, int status, std::string body, std::optional<Err> err) {
  sys::PlainHTTPAnswer a;
  a.connected = connected;
  a.status = status;
  a.body = std::move(body);
  a.err = std::move(err);
  return a;
}

// A host whose port 80 answers as the case says. The token is served only
// while its file and the configuration naming it are in place and Apache
// was reloaded after they were written, as Apache would.
struct World {
  PreflightHost host;
  ACMEPreflightFiles files{kConf, kDir};
  UndoLog undo;
  std::ostringstream out;
  std::map<std::string, Serves> serves;  // address -> answer
  // Read after onReload has run, so a hook can choose the outcome of the very reload it is called
  // from.
  base::Status reloadResult;
  // Runs on each reload, the clean-up's included. Hooks tell the two apart with removed(kConf).
  std::function<void()> onReload;
  bool live = false;  // the written token is what Apache serves

  World() {
    // The hook captures this, so a World has to stay where it was constructed; a copy's hook would
    // still read the original.
    host.fetchHook = [this](const std::string& address, const std::string& hostHeader,
                            const std::string& path) -> sys::PlainHTTPAnswer {
      auto it = serves.find(address);
      // An address without an entry refuses the connection, as if nothing listened there.
      const Serves s = it == serves.end() ? Serves::kNothing : it->second;
      if (s == Serves::kNothing) return answer(false, 0, "", Err("connect: Connection refused"));
      // Connected but without the token: before a reload has made it live, or when the request
      // does not carry the name as its Host. The connected flag is what later separates "none
      // answers with the token" from "unreachable".
      if (s == Serves::kOther || !live || hostHeader != kName)
        return answer(true, 404, "Not Found\n", std::nullopt);
      return answer(true, 200, servedToken(path), std::nullopt);
    };
  }

  // What the configuration written maps path to, read back from the file.
  std::string servedToken(const std::string& path) const {
    // An empty string from here still goes out with status 200, and the preflight must refuse it
    // because the body is not the token.
    auto conf = host.written.find(kConf);
    if (conf == host.written.end()) return "";
    // The last segment of the URL is also the file's name: a path ending in /quelto-preflight-ab
    // stands for quelto-preflight-ab in kDir.
    const std::string file = kDir + "/" + path.substr(path.rfind('/') + 1);
    // Both lines have to be there for this exact path. An Alias alone would not do, since a
    // proxying site could still take the request.
    if (conf->second.find("Alias " + path + " \"" + file + "\"\n") == std::string::npos ||
        conf->second.find("ProxyPass " + path + " !\n") == std::string::npos)
      return "";
    // Returned as written, with its newline, so the trimming in the preflight is exercised as
    // well.
    auto token = host.written.find(file);
    return token == host.written.end() ? "" : token->second;
  }

  base::Expected<ACMEPreflightResult> run(const sys::Context& ctx = sys::Context::background()) {
    return runACMEPreflight(ctx, host, &out, kName, files, undo, [this](const sys::Context&) {
      host.calls.push_back("reload");
      // Apache serves what is written at the moment of a reload.
      live = host.written.contains(kConf) && !removed(kConf);
      if (onReload) onReload();
      return reloadResult;
    });
  }
  bool removed(const std::string& path) const {
    return std::ranges::find(host.calls, "removefile " + path) != host.calls.end();
  }
  // The token's file, from the call that wrote it.
  std::string tokenFile() const {
    // Takes the first write into kDir and drops the 10 characters of "writefile ". Empty when the
    // run failed before it wrote a token, as when the directory could not be made.
    for (const std::string& c : host.calls)
      if (c.starts_with("writefile " + kDir + "/")) return c.substr(10);
    return "";
  }
};

// The expected messages are spelled out in full instead of being built with the code's own format
// strings, so a change of wording shows up as a failure.
std::string noRecord() {
  return "TLS provisioning postponed: the host name q.example.org has no A or AAAA record. Point "
         "its DNS at this server, then run quelto-setup again.";
}
std::string heldBy(const std::string& comm, pid_t pid) {
  return "TLS provisioning postponed: port 80 is held by another server (" + comm + ", pid " +
         std::to_string(pid) +
         "), so the ACME server cannot reach Apache for q.example.org. Stop it or move it off port "
         "80, then run quelto-setup again.";
}
const std::string kNothingListens =
    "TLS provisioning postponed: nothing listens on port 80 of this host, so the ACME server "
    "cannot reach Apache for q.example.org. Make Apache listen on port 80 (Listen 80 in "
    "/etc/apache2/ports.conf), then run quelto-setup again.";
const std::string kNotRouted =
    "TLS provisioning postponed: Apache does not route the challenge path for this name "
    "(http://q.example.org/.well-known/acme-challenge/ on 127.0.0.1 did not return the preflight "
    "token). Check that no other site, alias or rewrite rule takes q.example.org on port 80, then "
    "run quelto-setup again.";
const std::string kNoneAnswers =
    "Preflight: q.example.org resolves to 203.0.113.7, 2001:db8::7, of which none answers with the "
    "token.";
const std::string kUnreachable =
    "Preflight: q.example.org (203.0.113.7, 2001:db8::7) is unreachable from here, possibly NAT "
    "without hairpinning.";

// IPv4 before IPv6, the order in which they must be asked. The second also checks that the address
// is put in brackets before the port: [2001:db8::7]:80.
const std::vector<std::string> kTwo = {"203.0.113.7", "2001:db8::7"};

// Each row sets what loopback and the two addresses answer, and expects a verdict, its note and
// the addresses asked. Asking stops at the first address that returns the token, and goes no
// further than loopback when that fails.
TEST(ACMEPreflight, CausesAndVerdicts) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    Serves local;
    std::optional<sys::PortHolder> holder;  // none: the holder cannot be read
    Serves v4;
    Serves v6;
    Verdict want;
    std::string wantNote;
    std::vector<std::string> wantFetched;  // the addresses asked, in order
  } cases[] = {
      {"no address at all", {}, Serves::kToken, {}, Serves::kToken, Serves::kToken,
       Verdict::kConclusive, noRecord(), {}},
      {"token through loopback and the first address", kTwo, Serves::kToken, {}, Serves::kToken,
       Serves::kToken, Verdict::kPassed, "", {"127.0.0.1:80", "203.0.113.7:80"}},
      {"token only through the IPv6 address", kTwo, Serves::kToken, {}, Serves::kOther,
       Serves::kToken, Verdict::kPassed, "",
       {"127.0.0.1:80", "203.0.113.7:80", "[2001:db8::7]:80"}},
      {"another server holds port 80", kTwo, Serves::kOther,
       sys::PortHolder{true, 4242, "nginx"}, Serves::kToken, Serves::kToken, Verdict::kConclusive,
       heldBy("nginx", 4242), {"127.0.0.1:80"}},
      {"nothing listens on port 80", kTwo, Serves::kNothing, sys::PortHolder{false, 0, ""},
       Serves::kToken, Serves::kToken, Verdict::kConclusive, kNothingListens, {"127.0.0.1:80"}},
      {"Apache answers something else", kTwo, Serves::kOther,
       sys::PortHolder{true, 812, "apache2"}, Serves::kToken, Serves::kToken, Verdict::kConclusive,
       kNotRouted, {"127.0.0.1:80"}},
      {"httpd answers something else", kTwo, Serves::kOther, sys::PortHolder{true, 812, "httpd"},
       Serves::kToken, Serves::kToken, Verdict::kConclusive, kNotRouted, {"127.0.0.1:80"}},
      {"a holder that cannot be seen", kTwo, Serves::kOther, sys::PortHolder{true, 0, ""},
       Serves::kToken, Serves::kToken, Verdict::kConclusive, kNotRouted, {"127.0.0.1:80"}},
      {"a holder that cannot be read", kTwo, Serves::kOther, std::nullopt, Serves::kToken,
       Serves::kToken, Verdict::kConclusive, kNotRouted, {"127.0.0.1:80"}},
      {"addresses answer, none with the token", kTwo, Serves::kToken, {}, Serves::kOther,
       Serves::kNothing, Verdict::kInconclusive, kNoneAnswers,
       {"127.0.0.1:80", "203.0.113.7:80", "[2001:db8::7]:80"}},
      {"no address reachable", kTwo, Serves::kToken, {}, Serves::kNothing, Serves::kNothing,
       Verdict::kInconclusive, kUnreachable,
       {"127.0.0.1:80", "203.0.113.7:80", "[2001:db8::7]:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Without an entry the name resolves to an empty list, which is a different case from a
    // resolver error.
    if (!c.addresses.empty()) w.host.addresses[kName] = c.addresses;
    w.serves = {{"127.0.0.1:80", c.local}, {"203.0.113.7:80", c.v4}, {"[2001:db8::7]:80", c.v6}};
    if (c.holder) {
      w.host.portHolder = *c.holder;
    } else {
      // Rows that get the token through loopback also come here; it does them no harm, as the
      // holder is not looked up then.
      w.host.portHolderErr = Err("open /proc/net/tcp: Permission denied");
    }
    auto got = w.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->verdict, c.want);
    EXPECT_EQ(got->note, c.wantNote);
    EXPECT_THAT(got->warnings, IsEmpty());
    EXPECT_EQ(w.out.str(), "Checking that the ACME server can reach this host...\n");
    // Nothing may be left for the log's destructor to take back a second time.
    EXPECT_TRUE(w.undo.empty());

    std::vector<std::string> fetched;
    for (const std::string& call : w.host.calls)
      if (call.starts_with("fetch ")) {
        const std::vector<std::string_view> parts = base::split(call, " ");
        // A recorded fetch reads "fetch ADDRESS HOST PATH". The third part shows that the name is
        // sent as Host although the connection goes to an IP address.
        ASSERT_EQ(parts.size(), 4u) << call;
        EXPECT_EQ(parts[2], kName) << call;
        fetched.emplace_back(parts[1]);
      }
    EXPECT_THAT(fetched, ElementsAreArray(c.wantFetched));
    if (c.addresses.empty()) {
      // Without an address the resolver is the only thing touched: no file is written and Apache
      // is not reloaded.
      EXPECT_THAT(w.host.calls, ElementsAreArray({"resolve " + kName}));
      continue;
    }
    // The token set up, served, and everything taken back, Apache last.
    const std::string file = w.tokenFile();
    ASSERT_THAT(file, ::testing::StartsWith(kDir + "/quelto-preflight-"));
    // The prefix contains hyphens but hex digits do not, so the last hyphen is where the token
    // starts. Its 16 bytes make 32 digits.
    const std::string token = file.substr(file.rfind('-') + 1);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(w.host.written[file], token + "\n");
    // The whole sequence is compared, so an extra call or a changed order fails as well as an
    // absent one.
    std::vector<std::string> want = {"resolve " + kName, "mkdir " + kDir + " 0755",
                                     "writefile " + file, "writefile " + kConf, "reload"};
    for (const std::string& address : c.wantFetched)
      want.push_back("fetch " + address + " " + kName +
                     " /.well-known/acme-challenge/quelto-preflight-" + token);
    // Port 80's holder is asked only when loopback did not give the token.
    if (c.want == Verdict::kConclusive) want.push_back("portholder 80");
    // The removals mirror the set-up in reverse, and the reload follows them so that Apache drops
    // the configuration.
    want.insert(want.end(), {"removefile " + kConf, "removefile " + file, "rmdir " + kDir,
                             "reload"});
    EXPECT_THAT(w.host.calls, ElementsAreArray(want));
  }
}

// A preflight that cannot put its token in place is no reason to hold
// Certbot back: a warning, and whatever it made is taken back.
TEST(ACMEPreflight, ATokenThatCannotBeServedIsAWarning) {
  struct Case {
    const char* name;
    std::string failing;  // the call that fails; "reload" for the reload serving the token
    // Only the rows that got as far as the configuration end in a reload. Each list also includes
    // the removal of the very thing that could not be made, as that removal was registered first.
    std::vector<std::string> wantAfter;  // the calls of the clean-up; TOKEN the token's file
  } cases[] = {
      {"the directory", "mkdir " + kDir + " 0755", {"rmdir " + kDir}},
      {"the token file", "writefile TOKEN", {"removefile TOKEN", "rmdir " + kDir}},
      {"the configuration", "writefile " + kConf,
       {"removefile " + kConf, "removefile TOKEN", "rmdir " + kDir, "reload"}},
      {"the reload", "reload",
       {"removefile " + kConf, "removefile TOKEN", "rmdir " + kDir, "reload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.host.addresses[kName] = {"203.0.113.7"};
    w.serves = {{"127.0.0.1:80", Serves::kToken}, {"203.0.113.7:80", Serves::kToken}};
    const Err why("No space left on device");
    if (c.failing == "reload") {
      // Only the reload that would serve the token fails.
      w.onReload = [&w, why] {
        // Reset on each call, so only a reload made before the configuration is removed fails. If
        // the clean-up's reload failed too, the run would end in an error and not in a warning.
        w.reloadResult = base::Status{};
        if (!w.removed(kConf)) w.reloadResult = base::fail(why);
      };
    } else if (c.failing == "writefile TOKEN") {
      w.host.tokenWriteErr = why;
    } else {
      // The key is the text of the call, so this fails the mkdir or the configuration's write and
      // nothing else.
      w.host.fileErrors.emplace(c.failing, why);
    }
    auto got = w.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->verdict, Verdict::kNotDone);
    EXPECT_EQ(got->note, "");
    // Exactly one warning: removing something that was never made must not add a second one about
    // the clean-up.
    EXPECT_THAT(got->warnings,
                ElementsAreArray(std::vector<std::string>{
                    "ACME preflight not done: its token could not be served: No space left on "
                    "device"}));
    EXPECT_TRUE(w.undo.empty());
    EXPECT_EQ(std::ranges::count_if(w.host.calls,
                                    [](const std::string& call) {
                                      return call.starts_with("fetch ");
                                    }),
              0);
    // The calls after the failing one are exactly the clean-up.
    const std::string file = w.tokenFile();
    std::vector<std::string> want;
    for (const std::string& call : c.wantAfter)
      want.push_back(base::replaceAll(call, "TOKEN", file));
    const std::string failing = base::replaceAll(c.failing, "TOKEN", file);
    // Finds the first match. For "reload" that is the one serving the token, so the clean-up's own
    // reload stays in the part compared below.
    auto at = std::ranges::find(w.host.calls, failing);
    ASSERT_NE(at, w.host.calls.end());
    EXPECT_THAT(std::vector<std::string>(at + 1, w.host.calls.end()), ElementsAreArray(want));
  }
}

// An interrupt while the token is served ends the preflight as a
// cancellation, and the token and its configuration are gone all the same.
TEST(ACMEPreflight, ACancellationInTheMiddleRemovesTheToken) {
  struct Case {
    const char* name;
    std::string cancelAt;  // the call after which the run is cancelled
  } cases[] = {
      {"after the reload that serves the token", "reload"},
      {"during the request through loopback", "fetch 127.0.0.1:80"},
      {"during the request through the name's address", "fetch 203.0.113.7:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.host.addresses[kName] = {"203.0.113.7"};
    // The name's address answers without the token, so the last row cannot pass before the
    // cancellation counts.
    w.serves = {{"127.0.0.1:80", Serves::kToken}, {"203.0.113.7:80", Serves::kOther}};
    auto [ctx, cancel] = sys::withCancel(sys::Context::background());
    if (c.cancelAt == "reload") {
      w.onReload = [&w, cancel = cancel] {
        // Cancels in the first reload only. That reload still succeeds, so the run goes on to the
        // loopback fetch and stops at the check behind it.
        if (!w.removed(kConf)) cancel();
      };
    } else {
      auto serve = w.host.fetchHook;
      // Wraps the hook World installed: the cancellation comes first, then the usual answer, so a
      // complete answer must not hide it.
      w.host.fetchHook = [serve, cancel = cancel, at = c.cancelAt](
                             const std::string& address, const std::string& hostHeader,
                             const std::string& path) {
        // In the last row there is no further address to ask, so the loop does not notice the
        // cancellation; it surfaces in the check after the rollback.
        if (("fetch " + address).starts_with(at)) cancel();
        return serve(address, hostHeader, path);
      };
    }
    auto got = w.run(ctx);
    ASSERT_FALSE(got) << "verdict " << static_cast<int>(got->verdict);
    EXPECT_TRUE(got.error().isCanceled()) << got.error().message();
    EXPECT_TRUE(w.undo.empty());
    const std::string file = w.tokenFile();
    ASSERT_FALSE(file.empty());
    // Only the last four calls are compared, since the number of fetches before them depends on
    // where the run was cancelled.
    const std::vector<std::string> tail(w.host.calls.end() - 4, w.host.calls.end());
    EXPECT_THAT(tail, ElementsAreArray(std::vector<std::string>{
                          "removefile " + kConf, "removefile " + file, "rmdir " + kDir, "reload"}));
  }
}

// A clean-up step that fails is a warning with its repair; an Apache that
// cannot be brought back without the configuration stops the stage.
TEST(ACMEPreflight, ACleanUpThatFailsIsReported) {
  {
    World w;
    w.host.addresses[kName] = {"203.0.113.7"};
    w.serves = {{"127.0.0.1:80", Serves::kToken}, {"203.0.113.7:80", Serves::kToken}};
    // The removal fails but the reload after it succeeds, so this stays a warning.
    w.host.fileErrors.emplace("removefile " + kConf, Err("remove " + kConf + ": Read-only file system"));
    auto got = w.run();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->verdict, Verdict::kPassed);
    // The path appears three times: in the step's label, in the error's own text and in the
    // command that repairs it.
    EXPECT_THAT(got->warnings,
                ElementsAreArray(std::vector<std::string>{
                    "ACME preflight clean-up incomplete: remove " + kConf + ": remove " + kConf +
                    ": Read-only file system; run: rm -f " + kConf}));
  }
  {
    World w;
    w.host.addresses[kName] = {"203.0.113.7"};
    w.serves = {{"127.0.0.1:80", Serves::kToken}, {"203.0.113.7:80", Serves::kToken}};
    w.onReload = [&w] {
      w.reloadResult = base::Status{};
      // The reverse of the earlier hook: the reload that serves the token works, the one after the
      // removal fails.
      if (w.removed(kConf))
        w.reloadResult = base::fail(Err("Apache reload failed: apache2 is not active"));
    };
    auto got = w.run();
    // The token did come back through the address, but an Apache that does not reload outranks the
    // passed verdict.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("apache2 is not active"));
    // The label given to the log's final step has to appear in the error, so the reader learns
    // which step failed.
    EXPECT_THAT(got.error().message(),
                ::testing::HasSubstr("reload Apache without " + kConf + ": "));
    // The log is emptied even when its final step fails, so its destructor does not repeat the
    // reload.
    EXPECT_TRUE(w.undo.empty());
  }
}

}  // namespace
}  // namespace quelto::setup
