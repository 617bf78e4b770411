#include "internal/setup/docker.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/setup/collect.h"
#include "internal/setup/errors.h"
#include "internal/setup/pins.h"
#include "internal/setup/setup.h"
#include "internal/setup/testing/fake_host.h"
#include "internal/setup/testing/run_binary.h"
#include "internal/setup/testing/sandbox.h"
#include "internal/setup/testing/sandbox_paths.h"
#include "internal/setup/testing/skip.h"
#include "internal/sys/file.h"

namespace quelto::setup {
namespace {

using base::Err;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kExit1;
using testing::says;
using Reply = FakeHost::Reply;

// A throwaway ed25519 key made with gpg; gpg printed the fingerprint below.
constexpr std::string_view kFixtureKey = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayU25xYJKwYBBAHaRw8BAQdAcrPC1yD6J7I6hhFGygHl93c6C46yQi54kRaV
uVUy8Ca0JUZpeHR1cmUgS2V5IDxmaXh0dXJlQGV4YW1wbGUuaW52YWxpZD6IkAQT
FggAOBYhBFdQedVefO1KDDa4S9mxtcdwVNSyBQJrJTbnAhsDBQsJCAcCBhUKCQgL
AgQWAgMBAh4BAheAAAoJENmxtcdwVNSy/mEA/1G6Alfr4BE9YQ4aLEoMODX2+EP2
Zjmel+mbu/LViil2AP4uhnTyyUYHhOxN8IkGRNl5GYLQKetbjZyzWH0LHPn/DQ==
=Vqca
-----END PGP PUBLIC KEY BLOCK-----
)";
constexpr std::string_view kFixtureFingerprint = "575079D55E7CED4A0C36B84BD9B1B5C77054D4B2";

const std::string kUbuntuNoble =
    "PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n"
    "VERSION_CODENAME=noble\nID=ubuntu\nID_LIKE=debian\n";
const std::string kUbuntuNoCodename = "ID=ubuntu\nVERSION_ID=\"24.04\"\n";
const std::string kDebian12 =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
    "VERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";

const std::string kDownload = "/etc/apt/keyrings/docker.asc.quelto-setup.tmp";
const std::string kAptEnv = "env DEBIAN_FRONTEND=noninteractive apt-get";
const std::string kEnginePackages =
    "docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin";

DockerRepository fixtureRepository() {
  return {.BaseURL = "https://download.docker.com/linux/ubuntu",
          .KeyFingerprint = "5750 79D5 5E7C ED4A 0C36  B84B D9B1 B5C7 7054 D4B2"};
}

std::string hexBytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string message(const base::Status& st) {
  return st ? "ok" : st.error().message();
}

// A Prompter that answers every question the same and records the labels.
class StubPrompter : public Prompter {
 public:
  base::Expected<bool> Confirm(const std::string& label, bool def) override {
    asked.push_back(label + (def ? " [Y/n]" : " [y/N]"));
    if (err) return base::fail(*err);
    return answer;
  }
  base::Expected<std::string> Line(const std::string& label, const std::string&) override {
    asked.push_back(label);
    return base::fail(Err("unexpected question"));
  }
  base::Expected<std::string> Secret(const std::string& label) override { return Line(label, ""); }
  void print(std::string_view) override {}

  bool answer = true;
  std::optional<Err> err;
  std::vector<std::string> asked;
};

// A host with a Docker client and a daemon that answers, the service user in
// the docker group, and runuser.
void usableEngine(FakeHost& host) {
  host.addProgram("docker");
  host.addProgram("runuser");
  host.users.insert("quelto");
  host.memberships.insert({"quelto", "docker"});
}

// A host without Docker: its uname, dpkg and os-release answers.
void missingClient(FakeHost& host, const std::string& machine, const std::string& dpkgArch,
                   const std::string& osRelease) {
  host.addProgram("runuser");
  host.users.insert("quelto");
  host.onRun("uname -m", says(machine + "\n"));
  if (!dpkgArch.empty()) {
    host.addProgram("dpkg");
    host.onRun("dpkg --print-architecture", says(dpkgArch + "\n"));
  }
  host.files["/etc/os-release"] = osRelease;
}

// The installation steps' replies: the key download yields the fixture key,
// the engine packages bring the client, usermod adds the user to the group.
void installableEngine(FakeHost& host, std::string key = std::string(kFixtureKey)) {
  host.onRun(
      "curl -fsSL --proto =https --tlsv1.2 https://download.docker.com/linux/ubuntu/gpg -o " +
          kDownload,
      {"", std::nullopt, [&host, key] { host.files[kDownload] = key; }});
  host.onRun(kAptEnv + " install -y " + kEnginePackages,
             {"", std::nullopt, [&host] { host.addProgram("docker"); }});
  host.onRun("usermod -aG docker quelto", {"", std::nullopt, [&host] {
                                             host.memberships.insert({"quelto", "docker"});
                                           }});
}

const std::vector<std::string> kVerifyCommands = {
    "docker --version", "docker version", "docker info", "runuser -u quelto -- docker info"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> installCommands(const std::string& codenameURL) {
  return {
      "uname -m",
      "dpkg --print-architecture",
      kAptEnv + " update",
      kAptEnv + " install -y ca-certificates curl",
      "curl -fsSL --proto =https --tlsv1.2 " + codenameURL + "/gpg -o " + kDownload,
      kAptEnv + " update",
      kAptEnv + " install -y " + kEnginePackages,
  };
}

// The file operations of a run, in order: everything but the commands and
// the questions about users, units, programs and containers.
std::vector<std::string> fileCalls(const FakeHost& host) {
  std::vector<std::string> out;
  for (const std::string& call : host.calls)
    for (std::string_view op : {"readfile ", "writefile ", "removefile ", "mkdir "})
      if (call.starts_with(op)) out.push_back(call);
  return out;
}

// The file operations of a whole installation.
const std::vector<std::string> kInstallFileCalls = {
    "readfile /etc/os-release", "mkdir /etc/apt/keyrings 0755",
    "readfile " + kDownload,    "writefile /etc/apt/keyrings/docker.asc",
    "removefile " + kDownload,  "writefile /etc/apt/sources.list.d/docker.list",
};

// ---- ensureDocker ----

TEST(EnsureDocker, UsableEngineRunsOnlyTheChecks) {
  FakeHost host;
  usableEngine(host);
  std::ostringstream out;
  ASSERT_EQ(message(ensureDocker(sys::Context::background(), host, "quelto", &out, {})), "ok");
  EXPECT_THAT(host.commands(),
              ElementsAreArray(
                  concat({"docker --version", "docker version", "docker info"}, kVerifyCommands)));
  EXPECT_EQ(out.str(), "");
}

TEST(EnsureDocker, DaemonDownIsEnabledThenVerified) {
  struct Case {
    std::string name;
    std::vector<Reply> infoReplies;  // in order; the last repeats
    bool inGroup;
    std::vector<std::string> afterEnable;
    std::string want;
  };
  const std::string down = "Cannot connect to the Docker daemon. Is the docker daemon running?";
  const std::vector<Case> cases = {
      {"starts, user already in the group",
       {{down, kExit1}, says("Server Version: 28")},
       true,
       kVerifyCommands,
       "ok"},
      {"starts, user added",
       {{down, kExit1}, says("Server Version: 28")},
       false,
       concat({"usermod -aG docker quelto"}, kVerifyCommands),
       "ok"},
      {"stays down",
       {{down, kExit1}},
       true,
       {"docker --version", "docker version", "docker info"},
       "Docker unavailable: daemon not reachable: exit status 1 (" + down + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    usableEngine(host);
    if (!c.inGroup) {
      host.memberships.clear();
      host.onRun("usermod -aG docker quelto", {"", std::nullopt, [&host] {
                                                 host.memberships.insert({"quelto", "docker"});
                                               }});
    }
    for (const Reply& r : c.infoReplies)
      host.onRun("docker info", r);
    std::ostringstream out;
    EXPECT_EQ(message(ensureDocker(sys::Context::background(), host, "quelto", &out, {})), c.want);
    EXPECT_THAT(host.commands(),
                ElementsAreArray(concat({"docker --version", "docker version", "docker info",
                                         "systemctl enable --now docker"},
                                        c.afterEnable)));
    EXPECT_EQ(out.str(), "Enabling Docker...\n");
  }
}

TEST(EnsureDocker, UnsupportedPlatformIsRefusedBeforeAnyQuestion) {
  struct Case {
    std::string machine, dpkgArch, osRelease, detected;
  };
  const std::vector<Case> cases = {
      {"x86_64", "amd64", kDebian12, "debian 12 amd64"},
      {"x86_64", "arm64", kUbuntuNoble, "ubuntu 24.04 arm64"},  // dpkg beats uname
      {"aarch64", "", kUbuntuNoble, "ubuntu 24.04 aarch64"},    // no dpkg: uname as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detected);
    FakeHost host;
    missingClient(host, c.machine, c.dpkgArch, c.osRelease);
    StubPrompter prompter;
    std::ostringstream out;
    EXPECT_EQ(message(ensureDocker(sys::Context::background(), host, "quelto", &out,
                                   {.NonInteractive = false, .prompter = &prompter})),
              "Docker unavailable: automatic Docker Engine installation is supported on Ubuntu "
              "24.04 LTS amd64 only (detected " +
                  c.detected + ")");
    EXPECT_THAT(prompter.asked, IsEmpty());
    EXPECT_EQ(out.str(), "");
  }
}

TEST(EnsureDocker, PlatformDetectionFailureIsNamed) {
  FakeHost host;
  host.onRun("uname -m", {std::string(300, 'u'), kExit1});
  EXPECT_EQ(message(requireDockerInstallPlatform(sys::Context::background(), host)),
            "Docker unavailable: automatic Docker Engine installation is supported on Ubuntu "
            "24.04 LTS amd64 only: uname -m: exit status 1 (" +
                std::string(200, 'u') + "\u2026)");
}

TEST(EnsureDocker, NonInteractiveInstallRunsEveryStepInOrder) {
  struct Case {
    std::string name, osRelease, listLine;
  };
  const std::vector<Case> cases = {
      {"codename given", kUbuntuNoble,
       "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] "
       "https://download.docker.com/linux/ubuntu noble stable\n"},
      {"no codename on 24.04", kUbuntuNoCodename,
       "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] "
       "https://download.docker.com/linux/ubuntu noble stable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    missingClient(host, "x86_64", "amd64", c.osRelease);
    installableEngine(host);
    std::ostringstream out;
    ASSERT_EQ(message(ensureDocker(sys::Context::background(), host, "quelto", &out,
                                   {.NonInteractive = true}, fixtureRepository())),
              "ok");
    const std::vector<std::string> detect = {"uname -m", "dpkg --print-architecture"};
    EXPECT_THAT(
        host.commands(),
        ElementsAreArray(concat(
            concat(concat(detect, installCommands("https://download.docker.com/linux/ubuntu")),
                   {"systemctl enable --now docker", "usermod -aG docker quelto"}),
            kVerifyCommands)));
    EXPECT_THAT(host.written,
                ElementsAre(std::pair<const std::string, std::string>(
                                "/etc/apt/keyrings/docker.asc", std::string(kFixtureKey)),
                            std::pair<const std::string, std::string>(
                                "/etc/apt/sources.list.d/docker.list", c.listLine)));
    // Detection reads os-release twice: once to decide, once in the installation.
    // Without a proxy the daemon's proxy files are only looked for.
    EXPECT_THAT(fileCalls(host),
                ElementsAreArray(concat(concat({"readfile /etc/os-release"}, kInstallFileCalls),
                                        {"readfile " + std::string(kDockerDropInPath),
                                         "readfile " + std::string(kDockerProxyEnvPath)})));
    EXPECT_FALSE(host.files.contains(kDownload));
    EXPECT_EQ(out.str(),
              "Docker Engine is required for Quelto processing.\n"
              "Installing Docker Engine...\n"
              "Enabling Docker...\n");
  }
}

TEST(EnsureDocker, TheOperatorsAnswerDecides) {
  struct Case {
    std::string name;
    bool answer;
    std::optional<Err> err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"declined", false, std::nullopt,
       "Docker unavailable: Docker Engine is required to complete Quelto setup"},
      {"input ended", true, Err("EOF"), "Docker unavailable: EOF"},
      {"accepted", true, std::nullopt, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    missingClient(host, "x86_64", "amd64", kUbuntuNoble);
    installableEngine(host);
    StubPrompter prompter;
    prompter.answer = c.answer;
    prompter.err = c.err;
    std::ostringstream out;
    EXPECT_EQ(message(ensureDocker(sys::Context::background(), host, "quelto", &out,
                                   {.NonInteractive = false, .prompter = &prompter},
                                   fixtureRepository())),
              c.want);
    EXPECT_THAT(prompter.asked, ElementsAre("Install Docker Engine now? [Y/n]"));
    EXPECT_THAT(out.str(),
                ::testing::StartsWith("Docker Engine is required for Quelto processing.\n"));
    if (c.want != "ok") {
      EXPECT_THAT(host.commands(), ElementsAre("uname -m", "dpkg --print-architecture"));
      EXPECT_THAT(host.written, IsEmpty());
    }
  }
}

// ---- installDockerEngine ----

TEST(InstallDockerEngine, EachFailingCommandIsNamedWithItsOutputCut) {
  struct Case {
    std::string command;
    size_t limit;
    std::string cause;  // before " (output…)"
    bool removesDownload = false;
  };
  const std::string url = "https://download.docker.com/linux/ubuntu";
  const std::vector<Case> cases = {
      {kAptEnv + " install -y ca-certificates curl", 800,
       "apt-get install ca-certificates curl: exit status 1"},
      {"curl -fsSL --proto =https --tlsv1.2 " + url + "/gpg -o " + kDownload, 800,
       "download Docker APT signing key: exit status 1", true},
      {kAptEnv + " install -y " + kEnginePackages, 800,
       "apt-get install " + kEnginePackages + ": exit status 1"},
  };
  const std::string output(1000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeHost host;
    host.onRun(c.command, {output, kExit1});  // replies are used in the order given
    missingClient(host, "x86_64", "amd64", kUbuntuNoble);
    installableEngine(host);
    EXPECT_EQ(message(installDockerEngine(sys::Context::background(), host, nullptr,
                                          fixtureRepository())),
              "Docker Engine installation failed: " + c.cause + " (" + std::string(c.limit, 'x') +
                  "\u2026)");
    // The failing step is the last one run; then the download is cleared away.
    EXPECT_EQ(host.commands().back(), c.command);
    const auto files = fileCalls(host);
    EXPECT_EQ(!files.empty() && files.back() == "removefile " + kDownload, c.removesDownload);
  }
}

TEST(InstallDockerEngine, EachFailingFileStepIsNamedAndWhatItLeftIsRemoved) {
  struct Case {
    std::string call;
    std::string cause;
    std::vector<std::string> tail;  // the file calls from the failing one on
  };
  const std::string key = "/etc/apt/keyrings/docker.asc";
  const std::vector<Case> cases = {
      {"mkdir /etc/apt/keyrings 0755",
       "create /etc/apt/keyrings: boom",
       {"mkdir /etc/apt/keyrings 0755"}},
      {"readfile " + kDownload,
       "read " + kDownload + ": boom",
       {"readfile " + kDownload, "removefile " + kDownload}},
      {"writefile " + key,
       "write " + key + ": boom",
       {"writefile " + key, "removefile " + kDownload}},
      {"removefile " + kDownload, "boom", {"removefile " + kDownload}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    FakeHost host;
    host.fileErrors.emplace(c.call, Err("boom"));
    missingClient(host, "x86_64", "amd64", kUbuntuNoble);
    installableEngine(host);
    auto st = installDockerEngine(sys::Context::background(), host, nullptr, fixtureRepository());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Docker Engine installation failed: " + c.cause);
    EXPECT_EQ(asError(st.error())->Component, "Docker Engine installation failed");
    const auto files = fileCalls(host);
    ASSERT_GE(files.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(files.end() - static_cast<long>(c.tail.size()), files.end()),
              c.tail);
    // No engine package is installed after a failed key step.
    EXPECT_THAT(host.commands(),
                ::testing::Not(::testing::Contains(HasSubstr("install -y " + kEnginePackages))));
  }
}

TEST(InstallDockerEngine, WhatTheCleanupCouldNotRemoveIsNamedWithTheCommand) {
  FakeHost host;
  missingClient(host, "x86_64", "amd64", kUbuntuNoble);
  installableEngine(host, "<html>moved</html>\n");
  host.fileErrors.emplace("removefile /etc/apt/sources.list.d/docker.list",
                          Err("remove /etc/apt/sources.list.d/docker.list: Read-only file system"));
  auto st = installDockerEngine(sys::Context::background(), host, nullptr, fixtureRepository());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::EndsWith("; remove /etc/apt/sources.list.d/docker.list: Read-only file "
                                  "system (remove it: sudo rm -f "
                                  "/etc/apt/sources.list.d/docker.list)"));
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("Docker Engine installation failed: Docker APT signing key: "));
  EXPECT_EQ(asError(st.error())->Component, "Docker Engine installation failed");
}

TEST(InstallDockerEngine, TheTwoAptUpdatesAreToldApart) {
  // Both updates run the same command; the second is named by its purpose.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Docker Engine installation failed: apt-get update: exit status 100 (E: boom)"},
      {1,
       "Docker Engine installation failed: apt-get update (Docker repository): exit status 100 "
       "(E: boom)"},
  };
  for (const auto& [okBefore, want] : cases) {
    SCOPED_TRACE(want);
    FakeHost host;
    missingClient(host, "x86_64", "amd64", kUbuntuNoble);
    installableEngine(host);
    for (int i = 0; i < okBefore; ++i)
      host.onRun(kAptEnv + " update", says(""));
    host.onRun(kAptEnv + " update", {"E: boom\n", Err("exit status 100")});
    EXPECT_EQ(message(installDockerEngine(sys::Context::background(), host, nullptr,
                                          fixtureRepository())),
              want);
  }
}

TEST(InstallDockerEngine, UnsupportedPlatformStopsBeforeAnyChange) {
  FakeHost host;
  missingClient(host, "x86_64", "amd64", kDebian12);
  EXPECT_EQ(message(installDockerEngine(sys::Context::background(), host, nullptr)),
            "Docker Engine installation failed: automatic Docker Engine installation is "
            "supported on Ubuntu 24.04 LTS amd64 only");
  EXPECT_THAT(host.commands(), ElementsAre("uname -m", "dpkg --print-architecture"));
  EXPECT_THAT(fileCalls(host), ElementsAre("readfile /etc/os-release"));
}

TEST(InstallDockerEngine, AKeyWithAnotherFingerprintIsNeverTrusted) {
  struct Case {
    std::string name;
    std::string key;
    std::string cause;
  };
  const std::string expected(kFixtureFingerprint);
  const std::vector<Case> cases = {
      {"another key", std::string(kFixtureKey),
       "Docker APT signing key fingerprint " + expected +
           " does not match the expected 9DC858229FC7DD38854AE2D88D81803C0EBFCD88"},
      {"not a key", "<html>moved</html>\n",
       "Docker APT signing key: no PGP PUBLIC KEY BLOCK (expected fingerprint "
       "9DC858229FC7DD38854AE2D88D81803C0EBFCD88)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    missingClient(host, "x86_64", "amd64", kUbuntuNoble);
    installableEngine(host, c.key);
    DockerRepository repo = fixtureRepository();
    repo.KeyFingerprint = "9DC858229FC7DD38854AE2D88D81803C0EBFCD88";
    EXPECT_EQ(message(installDockerEngine(sys::Context::background(), host, nullptr, repo)),
              "Docker Engine installation failed: " + c.cause);
    const auto files = fileCalls(host);
    ASSERT_GE(files.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(files.end() - 3, files.end()),
                ElementsAre("removefile " + kDownload, "removefile /etc/apt/keyrings/docker.asc",
                            "removefile /etc/apt/sources.list.d/docker.list"));
    EXPECT_THAT(host.written, IsEmpty());
  }
}

TEST(InstallDockerEngine, TheBuiltRepositoryIsDockersUnlessConfigured) {
  // The defaults of the build settings; a build for a local mirror changes both.
  DockerRepository built = builtDockerRepository();
  EXPECT_THAT(built.BaseURL,
              ::testing::MatchesRegex("https://[A-Za-z0-9.-]+(:[0-9]+)?/linux/ubuntu"));
  EXPECT_THAT(built.KeyFingerprint, ::testing::MatchesRegex("[0-9A-F]{40}"));
}

// ---- OpenPGP fingerprints ----

TEST(OpenPGPFingerprints, ArmoredFixture) {
  auto fprs = openPGPFingerprints(kFixtureKey);
  ASSERT_TRUE(fprs) << fprs.error().message();
  EXPECT_THAT(*fprs, ElementsAre(std::string(kFixtureFingerprint)));

  const std::vector<std::pair<std::string, std::string>> broken = {
      {"", "no PGP PUBLIC KEY BLOCK"},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDME\n", "unterminated armor"},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----\n",
       "invalid base64 in armor"},
      {std::string("\x99\x00\x10", 3) + "short", "truncated packet"},
  };
  for (const auto& [text, want] : broken) {
    SCOPED_TRACE(want);
    auto r = openPGPFingerprints(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

// The fixture's public-key packet body (an ed25519 key), framed in each
// header form OpenPGP allows; the fingerprint does not depend on the framing.
TEST(OpenPGPFingerprints, EveryPacketHeaderForm) {
  const std::string body = hexBytes(
      "046b2536e716092b06010401da470f0101074072b3c2d720fa27b23a861146ca01e5f7773a0b8eb2422e789116"
      "95b95532f026");
  ASSERT_EQ(body.size(), 51u);
  const std::string userID(200, 'u');  // new format, two-octet length 200: C0 08
  const std::string trailer = hexBytes("cdc008") + userID;
  struct Case {
    std::string name, data;
  };
  const std::vector<Case> cases = {
      {"old format, one-octet length", hexBytes("9833") + body},
      {"old format, two-octet length", hexBytes("990033") + body},
      {"old format, four-octet length", hexBytes("9a00000033") + body},
      {"new format, one-octet length", hexBytes("c633") + body + trailer},
      {"new format, five-octet length", hexBytes("c6ff00000033") + body + trailer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fprs = openPGPFingerprints(c.data);
    ASSERT_TRUE(fprs) << fprs.error().message();
    EXPECT_THAT(*fprs, ElementsAre(std::string(kFixtureFingerprint)));
  }
  std::string v5 = body;
  v5[0] = 5;
  auto r = openPGPFingerprints(hexBytes("c633") + v5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported OpenPGP key version 5");
  auto partial = openPGPFingerprints(hexBytes("c6e0") + body);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "partial-length packet in a key file");
}

// gpg itself is the reference: throwaway keys made in a scratch home, both
// armored and binary, one and two keys in a file.
TEST(OpenPGPFingerprints, AgreeWithGpg) {
  SystemHost sys;
  if (commandExists(sys, {"gpg"}).empty()) QUELTO_SKIP() << "gpg is not installed (package gnupg)";
  testing::TempDir home("quelto-gpg");
  ::chmod(home.path().c_str(), 0700);
  const auto ctx = sys::Context::background();
  auto gpg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--homedir", home.path(), "--batch", "--quiet"});
    return sys.Run(ctx, "gpg", args);
  };
  for (const char* uid : {"First <first@example.invalid>", "Second <second@example.invalid>"}) {
    auto r = gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", uid,
                  std::string(uid)[0] == 'F' ? "rsa2048" : "ed25519", "default", "never"});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  auto listed = gpg({"--with-colons", "--list-keys"});
  ASSERT_TRUE(listed.ok()) << listed.output;
  std::vector<std::string> want;  // the primary keys' fingerprints, in order
  bool primary = false;
  for (std::string_view line : base::split(listed.output, "\n")) {
    if (line.starts_with("pub:")) primary = true;
    if (line.starts_with("sub:")) primary = false;
    if (line.starts_with("fpr:") && primary) {
      want.push_back(std::string(base::split(line, ":")[9]));
      primary = false;
    }
  }
  ASSERT_EQ(want.size(), 2u);

  for (bool armor : {true, false}) {
    SCOPED_TRACE(armor ? "armored" : "binary");
    const std::string file = home.file(armor ? "keys.asc" : "keys.gpg");
    std::vector<std::string> args = {"--output", file, "--export"};
    if (armor) args.insert(args.begin(), "--armor");
    ASSERT_TRUE(gpg(args).ok());
    auto data = sys::readFile(file);
    ASSERT_TRUE(data);
    auto fprs = openPGPFingerprints(*data);
    ASSERT_TRUE(fprs) << fprs.error().message();
    EXPECT_THAT(*fprs, ::testing::UnorderedElementsAreArray(want));
  }
}

// ---- the pieces ----

TEST(ParseOSRelease, QuotesCommentsAndRepeats) {
  auto v = parseOSRelease(
      "# ID=debian\n"
      "ID='ubuntu'\n"
      "  VERSION_ID=\"24.04\"  \n"
      "NAME=\"Ubuntu \"Noble\"\"\n"
      "no equals sign\n"
      "\n"
      " KEY = a=b\n"
      "CODE=first\nCODE=second\n");
  EXPECT_EQ(v["ID"], "ubuntu");
  EXPECT_EQ(v["VERSION_ID"], "24.04");
  EXPECT_EQ(v["NAME"], "Ubuntu \"Noble");
  EXPECT_EQ(v["KEY"], " a=b");
  EXPECT_EQ(v["CODE"], "second");
  EXPECT_FALSE(v.contains("no equals sign"));
}

TEST(DetectDockerPlatform, FieldsAndFailures) {
  {
    FakeHost host;
    missingClient(host, "x86_64", "", kUbuntuNoCodename);
    auto p = detectDockerPlatform(sys::Context::background(), host);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Machine, "x86_64");
    EXPECT_EQ(p->Arch, "amd64");
    EXPECT_EQ(p->Codename, "noble");
    EXPECT_TRUE(dockerInstallSupported(*p));
  }
  {
    // A failing dpkg is passed over; a failing read of os-release is not.
    FakeHost host;
    host.onRun("dpkg --print-architecture", {"", kExit1});
    missingClient(host, "amd64", "amd64", kUbuntuNoble);
    host.files.erase("/etc/os-release");
    auto p = detectDockerPlatform(sys::Context::background(), host);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(),
              "read /etc/os-release: open /etc/os-release: No such file or directory");
  }
}

TEST(AptGet, RunsThroughEnvUnchanged) {
  FakeHost host;
  host.onRun(kAptEnv + " update", {"Hit:1\n", kExit1});
  CommandResult r = aptGet(sys::Context::background(), host, {"update"});
  EXPECT_EQ(r.output, "Hit:1\n");
  EXPECT_EQ(base::errString(r.err), "exit status 1");
}

TEST(ServiceUserDockerAccess, GroupStep) {
  struct Case {
    std::string name;
    std::string user;
    bool exists, inGroup;
    Reply usermod;
    bool usermodTakes;
    std::vector<std::string> commands;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no user name", "", false, false, {}, false, {}, "ok"},
      {"user missing", "quelto", false, false, {}, false, {}, "ok"},
      {"already a member", "quelto", true, true, {}, false, {}, "ok"},
      {"added", "quelto", true, false, {}, true, {"usermod -aG docker quelto"}, "ok"},
      {"usermod fails",
       "quelto",
       true,
       false,
       {std::string(500, 'm'), kExit1},
       false,
       {"usermod -aG docker quelto"},
       "Docker unavailable: usermod -aG docker quelto: exit status 1 (" + std::string(400, 'm') +
           "\u2026)"},
      {"usermod without effect",
       "quelto",
       true,
       false,
       {},
       false,
       {"usermod -aG docker quelto"},
       "Docker unavailable: user quelto is not in the docker group after usermod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    if (c.exists) host.users.insert(c.user);
    if (c.inGroup) host.memberships.insert({c.user, "docker"});
    Reply usermod = c.usermod;
    if (c.usermodTakes) usermod.effect = [&host] { host.memberships.insert({"quelto", "docker"}); };
    host.onRun("usermod -aG docker quelto", usermod);
    EXPECT_EQ(message(ensureServiceUserDockerAccess(sys::Context::background(), host, c.user)),
              c.want);
    EXPECT_THAT(host.commands(), ElementsAreArray(c.commands));
  }
}

TEST(VerifyDockerAccess, EachCheck) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> arrange;
    std::string user;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all good", [](FakeHost&) {}, "quelto", "ok"},
      {"no user checks without a name", [](FakeHost& h) { h.memberships.clear(); }, "", "ok"},
      {"runuser absent", [](FakeHost& h) { h.programs.erase("runuser"); }, "quelto", "ok"},
      {"no client", [](FakeHost& h) { h.programs.erase("docker"); }, "quelto",
       "Docker unavailable: docker command not found after installation"},
      {"client broken",
       [](FakeHost& h) {
         h.onRun("docker --version", {"", kExit1});
       },
       "quelto", "Docker unavailable: docker --version failed: exit status 1"},
      {"daemon unreachable",
       [](FakeHost& h) {
         h.onRun("docker version", {std::string(600, 'd'), kExit1});
       },
       "quelto",
       "Docker unavailable: daemon not reachable: exit status 1 (" + std::string(400, 'd') +
           "\u2026)"},
      {"not in the group", [](FakeHost& h) { h.memberships.clear(); }, "quelto",
       "Docker unavailable: user quelto is not in the docker group"},
      {"user cannot reach the socket",
       [](FakeHost& h) {
         h.onRun("runuser -u quelto -- docker info", {"permission denied\n", kExit1});
       },
       "quelto",
       "Docker unavailable: user quelto cannot use Docker: exit status 1 (permission denied)"},
      {"missing user fails at runuser",
       [](FakeHost& h) {
         h.users.clear();
         h.onRun("runuser -u quelto -- docker info",
                 {"runuser: user quelto does not exist", kExit1});
       },
       "quelto",
       "Docker unavailable: user quelto cannot use Docker: exit status 1 (runuser: user quelto "
       "does not exist)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    usableEngine(host);
    c.arrange(host);
    EXPECT_EQ(message(verifyDockerAccess(sys::Context::background(), host, c.user)), c.want);
  }
}

TEST(EnsureDocker, ACanceledRunStopsAtTheChecks) {
  auto [ctx, cancel] = sys::withCancel(sys::Context::background());
  cancel();
  FakeHost host;
  usableEngine(host);
  EXPECT_EQ(message(ensureDocker(ctx, host, "quelto", nullptr, {})),
            "Setup canceled: context canceled");
  EXPECT_THAT(host.commands(), IsEmpty());
  EXPECT_EQ(message(enableDockerService(ctx, host, nullptr)), "Setup canceled: context canceled");
  auto gdal = ensureGDALImage(ctx, host, nullptr, DefaultPins());
  ASSERT_FALSE(gdal);
  EXPECT_EQ(gdal.error().message(), "Setup canceled: context canceled");
}

// ---- one prompter for the dialogue and the Docker question ----

// The answers of a first interactive run and the Docker answer arrive in one
// stream: the dialogue reads ahead into the prompter's buffer, so the Docker
// question must be asked through that same prompter.
TEST(DockerQuestion, SharesTheDialoguesInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string answers =
      "quelto.example.org\nadmin\nlong enough password\nlong enough password\n"
      "y\n1\nops@example.org\nn\nn\n"
      "n\n";  // the Docker question: no
  ASSERT_EQ(::write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  ::close(fds[1]);

  testing::TempDir root("quelto-docker-prompt");
  std::ostringstream out;
  auto host = std::make_shared<FakeHost>();
  host->users.insert("quelto");
  Options opts;
  opts.Host = host;
  opts.Paths = testing::sandboxPaths(root.path());
  opts.PinFiles = {root.file("no-manifest.env")};
  opts.Out = &out;
  opts.SkipRootCheck = true;
  opts.SkipApache = true;
  opts.Prompter = NewIOPrompter(fds[0], &out);

  auto prepared = Prepare(nullptr, opts);  // the options' prompter
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->Answers.TLSEmail, "ops@example.org");

  auto consent =
      confirmDockerInstall(&out, {.NonInteractive = false, .prompter = opts.Prompter.get()});
  ::close(fds[0]);
  ASSERT_TRUE(consent) << consent.error().message();
  EXPECT_FALSE(*consent);  // the "n" at the end of the stream, not the default
  EXPECT_THAT(out.str(), HasSubstr("Docker Engine is required for Quelto processing.\n"
                                   "Install Docker Engine now? [Y/n] "));
}

// ---- GDAL image ----

// The pin is proven only by that whole version, never by a longer one that
// begins or ends with it.
TEST(EnsureGDALImage, ThePinMatchesAWholeVersion) {
  struct Case {
    std::string pinned;
    std::string output;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"3.13.3", "GDAL 3.13.3, released 2026/01/15", true},
      {"3.13.3", "GDAL 3.13.3", true},
      {"3.13.3", "3.13.3", true},
      {"3.13.3", "GDAL 3.13.3-rc1", true},
      {"3.13.3", "GDAL 3.13.31, released 2026/01/15", false},
      {"3.13.3", "GDAL 3.13.3.1", false},
      {"3.13.3", "GDAL 13.13.3", false},
      {"3.13.3", "GDAL 3.13.31 (compatible with 3.13.3)", true},
      {"3.13.3", "GDAL 3.13.30\nbuilt against GDAL 3.13.3\n", true},
      {"3.1", "GDAL 3.10.2, released 2024/11/01", false},
      {"3.1", "GDAL 3.1.4", false},
      {"3.1", "GDAL 3.1, released 2020/05/01", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pinned + " in " + c.output);
    FakeHost host;
    Pins pins = DefaultPins();
    pins.GDALVersion = c.pinned;
    host.onRun("docker run --rm --network none --name " + gdalCheckContainer() + " " +
                   pins.GDALImage + " gdalinfo --version",
               says(c.output));
    auto r = ensureGDALImage(sys::Context::background(), host, nullptr, pins);
    EXPECT_EQ(r ? *r : r.error().message(), c.proven ? base::firstLine(c.output)
                                                     : "GDAL image pull failed: pinned GDAL " +
                                                           c.pinned + " not found in " +
                                                           base::quote(base::firstLine(c.output)));
  }
}

TEST(EnsureGDALImage, InspectPullAndVerify) {
  const std::string image =
      "registry.example/quelto/quelto-gdal:3.13.3-1@sha256:" + std::string(64, 'a');
  const std::string inspect = "docker image inspect " + image;
  const std::string pull = "docker pull " + image;
  const std::string verify = "docker run --rm --network none --name " + gdalCheckContainer() + " " +
                             image + " gdalinfo --version";
  struct Case {
    std::string name;
    std::vector<Reply> inspects;
    Reply pullReply;
    Reply verifyReply;
    std::string pinned;
    std::vector<std::string> commands;
    std::string progress;
    std::string want;  // the version line, or the error message
  };
  const std::string present = "Verifying GDAL image...\n";
  const std::string pulled = "Verifying GDAL image...\nPulling GDAL image...\n";
  const std::vector<Case> cases = {
      {"present",
       {says("[{}]")},
       {},
       says("GDAL 3.13.3, released 2026/02/03\n"),
       "3.13.3",
       {inspect, verify},
       present,
       "GDAL 3.13.3, released 2026/02/03"},
      {"absent then pulled",
       {{"Error: No such image", kExit1}, says("[{}]")},
       says("pulled"),
       says("  GDAL 3.13.3, released 2026/02/03  \n"),
       "3.13.3",
       {inspect, pull, inspect, verify},
       pulled,
       "GDAL 3.13.3, released 2026/02/03"},
      {"version on a later line",
       {says("[{}]")},
       {},
       says("warning: no locale\nGDAL 3.13.3\n"),
       "3.13.3",
       {inspect, verify},
       present,
       "warning: no locale"},
      {"mismatch is quoted",
       {says("[{}]")},
       {},
       says("GDAL \"3.12.0\"\tbeta\n"),
       "3.13.3",
       {inspect, verify},
       present,
       "GDAL image pull failed: pinned GDAL 3.13.3 not found in \"GDAL \\\"3.12.0\\\"\\tbeta\""},
      {"no pinned version, anything goes",
       {says("[{}]")},
       {},
       says("GDAL 9.0\n"),
       "",
       {inspect, verify},
       present,
       "GDAL 9.0"},
      // An image that prints nothing has not shown the pinned version.
      {"empty output does not prove the pin",
       {says("[{}]")},
       {},
       says(""),
       "3.13.3",
       {inspect, verify},
       present,
       "GDAL image pull failed: pinned GDAL 3.13.3 not found in \"\""},
      {"empty output, nothing pinned",
       {says("[{}]")},
       {},
       says(""),
       "",
       {inspect, verify},
       present,
       ""},
      {"pull fails",
       {{"", kExit1}},
       {std::string(900, 'p'), kExit1},
       {},
       "3.13.3",
       {inspect, pull},
       pulled,
       "GDAL image pull failed: exit status 1 (" + std::string(800, 'p') + "\u2026)"},
      {"absent after pull",
       {{"", kExit1}, {"", Err("exit status 2")}},
       says(""),
       {},
       "3.13.3",
       {inspect, pull, inspect},
       pulled,
       "GDAL image pull failed: image " + image + " is not present after pull: exit status 2"},
      {"verify fails",
       {says("[{}]")},
       {},
       {std::string(500, 'v'), Err("exit status 127")},
       "3.13.3",
       {inspect, verify},
       present,
       "GDAL image pull failed: verify: exit status 127 (" + std::string(400, 'v') + "\u2026)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    for (const Reply& r : c.inspects)
      host.onRun(inspect, r);
    host.onRun(pull, c.pullReply);
    host.onRun(verify, c.verifyReply);
    Pins pins = DefaultPins();
    pins.GDALImage = image;
    pins.GDALVersion = c.pinned;
    std::ostringstream out;
    auto r = ensureGDALImage(sys::Context::background(), host, &out, pins);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
    EXPECT_THAT(host.commands(), ElementsAreArray(c.commands));
    EXPECT_EQ(out.str(), c.progress);
  }
}

// A host whose test container, when hang is set, never ends by itself: Run
// waits for its context, as a real command runner does.
class SlowContainerHost : public FakeHost {
 public:
  CommandResult Run(const sys::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override {
    if (args.size() > 1 && args[0] == "run") {
      calls.push_back("run " + program + " " + base::join(args, " "));
      deadline = ctx.deadline();
      if (!hang) return {"GDAL 3.13.3\n", std::nullopt};
      sys::sleepFor(ctx, std::chrono::minutes(5));
      return {"", Err("signal: killed", ctx.err().value_or(Err("not ended")))};
    }
    return FakeHost::Run(ctx, program, args);
  }
  bool hang = true;
  std::optional<sys::Clock::time_point> deadline;
};

TEST(EnsureGDALImage, TheTestContainerHasItsOwnTimeLimit) {
  SlowContainerHost host;
  auto r = ensureGDALImage(sys::Context::background(), host, nullptr, DefaultPins(),
                           std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GDAL image pull failed: verify: signal: killed ()");
  EXPECT_TRUE(r.error().isDeadlineExceeded());
  // The container outlives its client: it is removed by its name.
  EXPECT_EQ(host.commands().back(), "docker rm -f " + gdalCheckContainer());
  EXPECT_THAT(host.commands(),
              ::testing::Contains(HasSubstr(" --name " + gdalCheckContainer() + " ")));

  // A removal that fails is named with the command that does it by hand;
  // one that finds the container gone already is not.
  struct Case {
    FakeHost::Reply rm;
    std::string suffix;
  } cases[] = {
      {{"Error response from daemon: cannot remove container\n", kExit1},
       "; the check container " + gdalCheckContainer() +
           " could not be removed: exit status 1 (Error response from daemon: cannot remove "
           "container); run: docker rm -f " +
           gdalCheckContainer()},
      {{"Error response from daemon: No such container: x\n", kExit1}, ""},
  };
  for (const Case& c : cases) {
    SlowContainerHost failing;
    failing.onRun("docker rm -f " + gdalCheckContainer(), c.rm);
    auto st = ensureGDALImage(sys::Context::background(), failing, nullptr, DefaultPins(),
                              std::chrono::milliseconds(50));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "GDAL image pull failed: verify: signal: killed ()" + c.suffix);
  }

  // Without a limit given, the container gets two minutes from its start.
  SlowContainerHost quick;
  quick.hang = false;
  const auto before = sys::Clock::now();
  auto ok = ensureGDALImage(sys::Context::background(), quick, nullptr, DefaultPins());
  const auto after = sys::Clock::now();
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(quick.deadline);
  EXPECT_GE(*quick.deadline, before + std::chrono::seconds(120));
  EXPECT_LE(*quick.deadline, after + std::chrono::seconds(120));
}

}  // namespace
}  // namespace quelto::setup

namespace quelto::setup {
namespace {

using ::testing::Not;

// With a proxy every apt-get reads a root-only configuration file that holds
// it, the file goes when the installation ends (also when it fails), and no
// command line carries the password; the daemon gets its drop-in before it is
// enabled.
TEST(InstallDockerEngine, AptAndTheDaemonGetTheProxyWithoutACommandLineHoldingIt) {
  auto proxy = proxyFromEnv(Environment{{"HTTPS_PROXY", "http://ops:pw-canary@proxy:3128"}});
  ASSERT_TRUE(proxy);
  const std::string conf(kAptProxyConfPath);
  const std::string aptWithConf = kAptEnv + " -c " + conf;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "engine packages fail" : "installed");
    FakeHost host;
    missingClient(host, "x86_64", "amd64", kUbuntuNoble);
    installableEngine(host);
    host.onRun(aptWithConf + " install -y " + kEnginePackages,
               {"", fails ? std::optional<Err>(Err("exit status 100")) : std::nullopt,
                [&host] { host.addProgram("docker"); }});
    host.onRun("usermod -aG docker quelto", {"", std::nullopt, [&host] {
                                               host.memberships.insert({"quelto", "docker"});
                                             }});
    std::ostringstream out;
    const base::Status st = ensureDocker(
        sys::Context::background(), host, "quelto", &out,
        {.NonInteractive = true, .prompter = nullptr, .proxy = *proxy}, fixtureRepository());
    EXPECT_EQ(st.has_value(), !fails) << message(st);
    std::vector<std::string> apt;
    for (const std::string& command : host.commands()) {
      EXPECT_THAT(command, Not(HasSubstr("pw-canary")));
      if (command.find("apt-get") != std::string::npos) apt.push_back(command);
    }
    EXPECT_THAT(
        apt, ElementsAre(aptWithConf + " update", aptWithConf + " install -y ca-certificates curl",
                         aptWithConf + " update", aptWithConf + " install -y " + kEnginePackages));
    EXPECT_EQ(host.written[conf], aptProxyConf(*proxy, {"download.docker.com"}));
    EXPECT_EQ(host.writtenModes[conf], 0600u);
    const auto files = fileCalls(host);
    const auto removed = std::find(files.begin(), files.end(), "removefile " + conf);
    ASSERT_NE(removed, files.end());
    if (fails) continue;
    // The drop-in is in place before the engine is enabled.
    EXPECT_EQ(host.writtenModes[std::string(kDockerProxyEnvPath)], 0600u);
    const auto commands = host.commands();
    const auto reload = std::find(commands.begin(), commands.end(), "systemctl daemon-reload");
    const auto enable =
        std::find(commands.begin(), commands.end(), "systemctl enable --now docker");
    ASSERT_NE(reload, commands.end());
    EXPECT_LT(reload, enable);
  }
}

}  // namespace
}  // namespace quelto::setup
