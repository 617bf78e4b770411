/*
 * Brings a host to the point where the Docker daemon answers, the service user may use it and the
 * GDAL image is present in its pinned version. ensureDocker leads the engine part: it takes over
 * an existing client, or checks the platform, asks for consent and installs packages from a
 * repository whose signing key must match a fingerprint. Both ways then apply the proxy, see to
 * the service and the group, and end in the same verification. ensureGDALImage needs a working
 * daemon, so it belongs after that. Commands and file changes go through Host, and the context is
 * checked for cancellation between major steps.
 */
#include "internal/setup/docker.h"

#include <unistd.h>

#include <fmt/core.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>

#include "internal/base/build_config.h"
#include "internal/base/errorf.h"
#include "internal/base/text.h"
#include "internal/setup/collect.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"
#include "internal/setup/hostname.h"
#include "internal/setup/pins.h"

namespace quelto::setup {

using namespace std::chrono_literals;

namespace {

// States in words what dockerInstallSupported tests; the two have to change together.
constexpr std::string_view kPlatformSentence =
    "automatic Docker Engine installation is supported on Ubuntu 24.04 LTS amd64 only";
constexpr std::string_view kDockerGroup = "docker";
constexpr std::string_view kKeyringDir = "/etc/apt/keyrings";

// Built on first use and shared from then on, so the returned reference stays valid. The same list
// supplies the apt-get arguments and the text of the error message.
const std::vector<std::string>& dockerPackages() {
  static const std::vector<std::string> packages = {"docker-ce", "docker-ce-cli", "containerd.io",
                                                    "docker-buildx-plugin",
                                                    "docker-compose-plugin"};
  return packages;
}

// The key is downloaded next to its final place and only renamed there once
// its fingerprint matched.
std::string keyDownloadPath() {
  return std::string(kDockerKeyPath) + ".quelto-setup.tmp";
}

base::Err installFailed(base::Err cause) {
  return Fail(kDockerInstallFailed, std::move(cause));
}

// The signing key itself is small; a larger download is not a key.
constexpr size_t kKeyLimit = 1 << 20;
constexpr size_t kOSReleaseLimit = 64 << 10;

// Removes what a failed installation left, on the way out. The failure
// stays the error; a file that could not be removed is added to it with the
// command that removes it by hand, since a key or source list left behind
// would be trusted by the next apt-get.
base::Err withCleanup(Host& host, base::Err failure, const std::vector<std::string>& paths) {
  std::string left;
  for (const std::string& path : paths) {
    // A path that cannot be removed does not stop the loop; each one adds its own reason and
    // command to the message.
    if (auto st = host.RemoveFile(path); !st)
      left += fmt::format("; {} (remove it: sudo rm -f {})", st.error().message(), path);
  }
  if (left.empty()) return failure;
  return base::Err(failure.message() + left, failure);
}

// ---- OpenPGP ----

std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // acc collects six bits per character and bits counts those not yet written out. For "mQ==", m
  // is 38 and Q is 16, so acc becomes 0x990 with 12 bits; the upper eight go out as 0x99 and the
  // last four are dropped. Older bits may stay in acc, since the mask cuts them off.
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return std::nullopt;  // data after the padding
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The binary packets of every "PGP PUBLIC KEY BLOCK" armor in the text.
base::Expected<std::string> dearmor(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
  constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";
  std::string binary;
  size_t blocks = 0;
  size_t pos = 0;
  // Each turn continues behind the last end marker, so the packets of several blocks are joined in
  // order and text outside the blocks is ignored.
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = text.find(kEnd, pos);
    if (end == std::string_view::npos) return base::fail(base::Err("unterminated armor"));
    std::string_view block = text.substr(pos + kBegin.size(), end - pos - kBegin.size());
    pos = end + kEnd.size();
    // Armor headers ("Comment: ...") end at the first blank line; the body
    // ends before the checksum line "=XXXX".
    std::string body;
    bool inHeaders = true;
    for (std::string_view line : base::split(block, "\n")) {
      std::string_view t = base::trimSpace(line);
      if (inHeaders) {
        // The base64 alphabet has no colon, so a line containing one is a header. A first line
        // without one is already key data and has to be kept.
        if (t.empty()) {
          inHeaders = false;
        } else if (t.find(':') == std::string_view::npos) {
          inHeaders = false;  // no header lines at all
          body += t;
        }
        continue;
      }
      // Without this stop the "=" would be taken for padding, and decodeBase64 would reject the
      // four characters behind it as data after the padding.
      if (t.size() == 5 && t.starts_with("=")) break;  // the checksum "=XXXX"
      body += t;
    }
    auto decoded = decodeBase64(body);
    if (!decoded) return base::fail(base::Err("invalid base64 in armor"));
    binary += *decoded;
    ++blocks;
  }
  if (blocks == 0) return base::fail(base::Err("no PGP PUBLIC KEY BLOCK"));
  return binary;
}

std::string hexUpper(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// The version 4 fingerprint is the SHA-1 of the byte 0x99, the body length in two bytes, high byte
// first, and the body itself. A body of 269 bytes is framed as 99 01 0D.
base::Expected<std::string> v4Fingerprint(std::string_view body) {
  // The length has to fit the two bytes written below.
  if (body.size() > 0xffff) return base::fail(base::Err("public key packet too long"));
  std::string framed;
  framed.push_back(static_cast<char>(0x99));
  framed.push_back(static_cast<char>((body.size() >> 8) & 0xff));
  framed.push_back(static_cast<char>(body.size() & 0xff));
  framed += body;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-1 yields 20 bytes, hence 40 hex digits; any other length is treated as a failure too.
  if (EVP_Digest(framed.data(), framed.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != 20)
    return base::fail(base::Err("sha1: digest not available"));
  return hexUpper(digest.data(), length);
}

// Blanks removed, hex digits in upper case, as the build setting and gpg
// print a fingerprint.
std::string normalizedFingerprint(std::string_view text) {
  // Only blanks and the letters a to f are changed, so "ab12 cd" becomes "AB12CD". Any other
  // character stays and makes the comparison fail.
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// ---- Commands ----

}  // namespace

// The host and the fingerprint come from the same build settings and belong together: another host
// would need the fingerprint of its own key. BaseURL has no closing slash, because the
// installation appends "/gpg" to it.
DockerRepository builtDockerRepository() {
  return DockerRepository{
      .BaseURL = fmt::format("https://{}/linux/ubuntu", build::kDockerAptHost),
      .KeyFingerprint = build::kDockerKeyFingerprint,
  };
}

// Walks the packets of a binary or armored key file and returns the fingerprint of each primary
// key in file order. On success the list has at least one entry. One malformed packet fails the
// whole file, even after good keys.
base::Expected<std::vector<std::string>> openPGPFingerprints(std::string_view data) {
  std::string binary;
  // The first byte of a packet has its top bit set, while armored text is ASCII, so that one bit
  // tells the two forms apart. Empty input goes to dearmor and fails there for want of a block.
  if (!data.empty() && (static_cast<unsigned char>(data[0]) & 0x80) != 0) {
    binary = std::string(data);
  } else {
    binary = QUELTO_TRY(dearmor(data));
  }

  std::vector<std::string> fingerprints;
  size_t pos = 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(binary[i]); };
  while (pos < binary.size()) {
    const unsigned char head = byte(pos++);
    if ((head & 0x80) == 0) return base::fail(base::Err("not an OpenPGP packet"));
    unsigned tag = 0;
    size_t length = 0;
    // Has to be asked before bytes are read at pos, since byte() does not check its index.
    auto need = [&](size_t n) { return pos + n <= binary.size(); };
    if ((head & 0x40) != 0) {  // new format
      tag = head & 0x3f;
      if (!need(1)) return base::fail(base::Err("truncated packet header"));
      const unsigned char o1 = byte(pos++);
      if (o1 < 192) {
        length = o1;
      } else if (o1 < 224) {
        if (!need(1)) return base::fail(base::Err("truncated packet header"));
        // Two-byte lengths continue where the one-byte form ends at 191. With a first byte of 193
        // and a second of 10 the length is 256 + 10 + 192 = 458.
        length = ((static_cast<size_t>(o1) - 192) << 8) + byte(pos++) + 192;
      } else if (o1 == 255) {
        if (!need(4)) return base::fail(base::Err("truncated packet header"));
        length = (static_cast<size_t>(byte(pos)) << 24) |
                 (static_cast<size_t>(byte(pos + 1)) << 16) |
                 (static_cast<size_t>(byte(pos + 2)) << 8) | byte(pos + 3);
        pos += 4;
      } else {
        return base::fail(base::Err("partial-length packet in a key file"));
      }
    } else {  // old format
      // The old format packs the tag and the kind of length into one byte. For 0x99 the tag is 6
      // and the length type is 1, so two length bytes follow.
      tag = (head >> 2) & 0x0f;
      const unsigned type = head & 0x03;
      if (type == 3) return base::fail(base::Err("indeterminate-length packet in a key file"));
      const size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
      if (!need(n)) return base::fail(base::Err("truncated packet header"));
      for (size_t i = 0; i < n; ++i)
        length = (length << 8) | byte(pos + i);
      pos += n;
    }
    // Compared with what is left instead of adding length to pos, so a huge length cannot wrap
    // around. pos is never past the end here, as need() vouched for each byte read.
    if (length > binary.size() - pos) return base::fail(base::Err("truncated packet"));
    std::string_view body = std::string_view(binary).substr(pos, length);
    // Moves on before the tag is looked at, so a skipped packet is passed over as well.
    pos += length;
    if (tag != 6) continue;  // only primary keys have the fingerprint apt trusts
    // A primary key of another version fails the whole file instead of being skipped, so no key
    // goes unmentioned in the result. An empty body is reported as version 0.
    if (body.empty() || static_cast<unsigned char>(body[0]) != 4)
      return base::fail(base::errorf("unsupported OpenPGP key version {}",
                                     body.empty() ? 0 : static_cast<unsigned char>(body[0])));
    fingerprints.push_back(QUELTO_TRY(v4Fingerprint(body)));
  }
  if (fingerprints.empty()) return base::fail(base::Err("no public key in the file"));
  return fingerprints;
}

// ---- Engine ----

bool dockerClientPresent(Host& host) {
  // Says only that the command is there; the daemon may still be down.
  return !commandExists(host, {"docker"}).empty();
}

base::Status dockerDaemonReachable(const sys::Context& ctx, Host& host) {
  // Unlike "docker --version", both subcommands talk to the daemon. The first one that fails is
  // reported with its output cut to 400.
  for (const char* sub : {"version", "info"}) {
    CommandResult r = host.Run(ctx, "docker", {sub});
    if (!r.ok())
      return base::fail(
          base::errorf("daemon not reachable: {} ({})", commandErr(r), truncate(r.output, 400)));
  }
  return {};
}

bool dockerAlreadyUsable(const sys::Context& ctx, Host& host) {
  if (!host.Run(ctx, "docker", {"--version"}).ok()) return false;
  return dockerDaemonReachable(ctx, host).has_value();
}

base::Expected<bool> confirmDockerInstall(std::ostream* out, const DockerConsent& consent) {
  // The notice is printed in the non-interactive case too, so the output says why Docker is about
  // to be installed.
  std::ostream* writer = out != nullptr ? out : &std::cout;
  *writer << "Docker Engine is required for Quelto processing.\n" << std::flush;
  if (consent.NonInteractive) return true;
  std::unique_ptr<IOPrompter> own;
  // A prompter from the caller is borrowed. Otherwise one is made on standard input, and own keeps
  // it alive until the answer is in.
  Prompter* prompter = consent.prompter;
  if (prompter == nullptr) {
    own = NewIOPrompter(STDIN_FILENO, writer);
    prompter = own.get();
  }
  return prompter->Confirm("Install Docker Engine now?", true);
}

std::map<std::string, std::string> parseOSRelease(std::string_view text) {
  std::map<std::string, std::string> values;
  for (std::string_view raw : base::split(text, "\n")) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    auto quote = [](char c) { return c == '"' || c == '\''; };
    // Quotes go from both ends without checking that they pair, so VERSION_ID="24.04" gives 24.04.
    // Escapes inside the value are left as they stand.
    while (!value.empty() && quote(value.front()))
      value.remove_prefix(1);
    while (!value.empty() && quote(value.back()))
      value.remove_suffix(1);
    // When a key occurs twice, the later line wins.
    values[std::string(base::trimSpace(line.substr(0, eq)))] = std::string(value);
  }
  return values;
}

base::Expected<DockerPlatform> detectDockerPlatform(const sys::Context& ctx, Host& host) {
  DockerPlatform p;
  CommandResult uname = host.Run(ctx, "uname", {"-m"});
  if (!uname.ok())
    return base::fail(
        base::errorf("uname -m: {} ({})", commandErr(uname), truncate(uname.output, 200)));
  p.Machine = base::trimmed(uname.output);
  p.Arch = (p.Machine == "x86_64" || p.Machine == "amd64") ? "amd64" : p.Machine;
  // Packages are chosen by dpkg's architecture, which can differ from the kernel's: a 32-bit
  // system on a 64-bit kernel reports x86_64 from uname and i386 from dpkg. If dpkg is missing or
  // fails, the answer from uname stands.
  if (!commandExists(host, {"dpkg"}).empty()) {
    CommandResult dpkg = host.Run(ctx, "dpkg", {"--print-architecture"});
    if (dpkg.ok() && !base::trimSpace(dpkg.output).empty()) p.Arch = base::trimmed(dpkg.output);
  }
  auto osRelease = host.ReadFile("/etc/os-release", kOSReleaseLimit);
  if (!osRelease) return base::fail(base::errorf("read /etc/os-release: {}", osRelease.error()));
  auto values = parseOSRelease(*osRelease);
  // A missing key reads as empty, so an incomplete file is not an error here;
  // dockerInstallSupported turns the platform down later.
  auto get = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  p.ID = get("ID");
  p.VersionID = get("VERSION_ID");
  p.Codename = get("VERSION_CODENAME");
  // The codename is needed as the suite in the package source line, so the one supported release
  // gets it even when the file leaves it out.
  if (p.Codename.empty() && p.VersionID == "24.04") p.Codename = "noble";
  return p;
}

bool dockerInstallSupported(const DockerPlatform& p) {
  return p.ID == "ubuntu" && p.VersionID == "24.04" && p.Arch == "amd64";
}

base::Status requireDockerInstallPlatform(const sys::Context& ctx, Host& host) {
  auto p = detectDockerPlatform(ctx, host);
  if (!p) return base::fail(Failf(kDockerUnavailable, "{}: {}", kPlatformSentence, p.error()));
  if (!dockerInstallSupported(*p))
    return base::fail(Failf(kDockerUnavailable, "{} (detected {} {} {})", kPlatformSentence, p->ID,
                            p->VersionID, p->Arch));
  return {};
}

CommandResult aptGet(const sys::Context& ctx, Host& host, const std::vector<std::string>& args,
                     const std::string& configFile) {
  // Started through env so that the variable reaches apt-get; noninteractive keeps package scripts
  // from asking questions nobody would answer. With a config file the command is "env
  // DEBIAN_FRONTEND=noninteractive apt-get -c FILE update", and an empty configFile leaves out the
  // -c pair.
  std::vector<std::string> full = {"DEBIAN_FRONTEND=noninteractive", "apt-get"};
  if (!configFile.empty()) full.insert(full.end(), {"-c", configFile});
  full.insert(full.end(), args.begin(), args.end());
  return host.Run(ctx, "env", full);
}

namespace {

// apt reads only the lower-case proxy variables, and with them falls back
// from https to the http proxy; the run's settings reach it through a file
// only root can read (apt hands its configuration to its download methods
// itself), so no password is on a command line. Removed when the
// installation ends, however it ends.
class AptProxyFile {
 public:
  // A constructor cannot return an error, so it is kept in err_ and has to be checked before
  // path() is used. Without proxy settings path_ stays empty: aptGet then adds no -c and the
  // destructor removes nothing.
  AptProxyFile(Host& host, const ProxySettings& proxy, const std::vector<std::string>& knownHosts)
      : host_(host) {
    if (!proxy.any()) return;
    // Set before anything is written, so the destructor also clears up after a write that failed
    // halfway.
    path_ = std::string(kAptProxyConfPath);
    if (auto st = host_.MakeDirectory(std::string(kProxyConfigDir), 0700); !st) {
      err_ = st.error();
      return;
    }
    if (auto st = host_.WriteFile(path_, aptProxyConf(proxy, knownHosts), 0600); !st)
      err_ = st.error();
  }
  ~AptProxyFile() {
    if (!path_.empty()) (void)host_.RemoveFile(path_);
  }
  // A copy would remove the file in its own destructor while the other object still counts on it.
  AptProxyFile(const AptProxyFile&) = delete;
  AptProxyFile& operator=(const AptProxyFile&) = delete;

  const std::optional<base::Err>& err() const { return err_; }
  const std::string& path() const { return path_; }

 private:
  // Held by reference and used in the destructor, so the host has to outlive this object.
  Host& host_;
  std::string path_;
  std::optional<base::Err> err_;
};

}  // namespace

// The order of steps matters: curl and the CA certificates come before the key download, the
// checked key before the source list that names it, and the list before the second update. The
// first step that fails ends the installation with kDockerInstallFailed, except for a cancellation
// seen at the start.
base::Status installDockerEngine(const sys::Context& ctx, Host& host, std::ostream* out,
                                 const DockerRepository& repo, const ProxySettings& proxy) {
  QUELTO_TRY(errIfCanceled(ctx));
  progress(out, "Installing Docker Engine...");

  // Checked again here because this function can also be called without ensureDocker's own
  // platform check.
  auto platform = detectDockerPlatform(ctx, host);
  if (!platform) return base::fail(installFailed(platform.error()));
  if (!dockerInstallSupported(*platform))
    return base::fail(installFailed(base::Err(std::string(kPlatformSentence))));

  // Docker's repository is the one host the run knows apt will ask: a
  // domain of it in no_proxy keeps it direct.
  std::vector<std::string> knownHosts;
  if (URLHost parsed; parseURLHost(repo.BaseURL, parsed)) knownHosts.push_back(parsed.host);
  // Has to live to the end of the function, since each apt call below passes its path and its
  // destructor removes the file.
  const AptProxyFile aptProxy(host, proxy, knownHosts);
  if (aptProxy.err())
    return base::fail(installFailed(
        base::errorf("write apt's proxy settings {}: {}", kAptProxyConfPath, *aptProxy.err())));
  auto apt = [&](const std::vector<std::string>& args) {
    return aptGet(ctx, host, args, aptProxy.path());
  };

  auto step = [&](const CommandResult& r, std::string_view what, size_t limit) -> base::Status {
    if (r.ok()) return {};
    return base::fail(
        installFailed(base::errorf("{}: {} ({})", what, commandErr(r), truncate(r.output, limit))));
  };

  QUELTO_TRY(step(apt({"update"}), "apt-get update", 800));
  // The download below runs curl over https and needs both packages.
  QUELTO_TRY(step(apt({"install", "-y", "ca-certificates", "curl"}),
                  "apt-get install ca-certificates curl", 800));
  if (auto st = host.MakeDirectory(std::string(kKeyringDir), 0755); !st)
    return base::fail(installFailed(base::errorf("create {}: {}", kKeyringDir, st.error())));

  // The signing key is trusted only once its fingerprint is the one this
  // build expects: downloaded beside its place, read, compared, and the very
  // bytes compared written to its place.
  const std::string keyPath(kDockerKeyPath);
  const std::string download = keyDownloadPath();
  // -f turns an HTTP error into a failed command, where otherwise the error page would be saved as
  // the key. "=https" also holds for the redirects that -L follows.
  CommandResult curl =
      host.Run(ctx, "curl",
               {"-fsSL", "--proto", "=https", "--tlsv1.2", repo.BaseURL + "/gpg", "-o", download});
  if (auto st = step(curl, "download Docker APT signing key", 800); !st)
    return base::fail(withCleanup(host, st.error(), {download}));
  // Read once: the fingerprint check and the later write both use this copy, so a change to the
  // file on disk in between has no effect.
  auto key = host.ReadFile(download, kKeyLimit);
  if (!key)
    return base::fail(withCleanup(
        host, installFailed(base::errorf("read {}: {}", download, key.error())), {download}));
  const std::string expected = normalizedFingerprint(repo.KeyFingerprint);
  auto fingerprints = openPGPFingerprints(*key);
  // The list has to be exactly the one expected fingerprint. A file with the right key and a
  // second one fails as well, because apt would accept signatures from either.
  if (!fingerprints || *fingerprints != std::vector<std::string>{expected}) {
    const base::Err mismatch =
        !fingerprints
            ? installFailed(base::errorf("Docker APT signing key: {} (expected fingerprint {})",
                                         fingerprints.error(), expected))
            : installFailed(base::errorf(
                  "Docker APT signing key fingerprint {} does not match the expected {}",
                  base::join(*fingerprints, ", "), expected));
    // This run has written neither the key nor the source list at this point. Copies already
    // standing there are removed too, so that apt does not go on using them after a mismatch.
    return base::fail(
        withCleanup(host, mismatch, {download, keyPath, std::string(kDockerListPath)}));
  }
  // Readable by everyone, as apt's unprivileged download user needs it.
  if (auto st = host.WriteFile(keyPath, *key, 0644); !st)
    return base::fail(withCleanup(
        host, installFailed(base::errorf("write {}: {}", keyPath, st.error())), {download}));
  if (auto st = host.RemoveFile(download); !st) return base::fail(installFailed(st.error()));

  const std::string codename = platform->Codename.empty() ? "noble" : platform->Codename;
  // signed-by ties the key to this repository alone, so it does not vouch for packages from any
  // other source.
  const std::string list =
      fmt::format("deb [arch=amd64 signed-by={}] {} {} stable\n", keyPath, repo.BaseURL, codename);
  if (auto st = host.WriteFile(std::string(kDockerListPath), list, 0644); !st)
    return base::fail(installFailed(base::errorf("write {}: {}", kDockerListPath, st.error())));

  // Fetches the index of the repository just added; until then apt does not know the packages
  // installed next.
  QUELTO_TRY(step(apt({"update"}), "apt-get update (Docker repository)", 800));
  std::vector<std::string> install = {"install", "-y"};
  install.insert(install.end(), dockerPackages().begin(), dockerPackages().end());
  QUELTO_TRY(step(apt(install),
                  fmt::format("apt-get install {}", base::join(dockerPackages(), " ")), 800));
  return {};
}

base::Status enableDockerService(const sys::Context& ctx, Host& host, std::ostream* out) {
  QUELTO_TRY(errIfCanceled(ctx));
  progress(out, "Enabling Docker...");
  // --now starts the service as well as enabling it at boot, and repeating it on a running service
  // does no harm.
  CommandResult r = host.Run(ctx, "systemctl", {"enable", "--now", "docker"});
  if (!r.ok())
    return base::fail(Failf(kDockerUnavailable, "systemctl enable --now docker: {} ({})",
                            commandErr(r), truncate(r.output, 400)));
  return {};
}

base::Status ensureServiceUserDockerAccess(const sys::Context& ctx, Host& host,
                                           const std::string& user) {
  const std::string group(kDockerGroup);
  // An empty name, a user who does not exist or one already in the group counts as success, so a
  // repeated run changes nothing.
  if (user.empty() || !host.UserExists(user) || host.UserInGroup(user, group)) return {};
  // With -G alone, usermod would take the user out of every supplementary group not listed; -a
  // keeps them.
  CommandResult r = host.Run(ctx, "usermod", {"-aG", group, user});
  if (!r.ok())
    return base::fail(Failf(kDockerUnavailable, "usermod -aG {} {}: {} ({})", group, user,
                            commandErr(r), truncate(r.output, 400)));
  if (!host.UserInGroup(user, group))
    return base::fail(
        Failf(kDockerUnavailable, "user {} is not in the docker group after usermod", user));
  return {};
}

// Goes from the cheapest check to the most telling one: the command exists, it runs, the daemon
// answers, the user is in the group, and the user's own call works. The first failure is therefore
// the most basic one.
base::Status verifyDockerAccess(const sys::Context& ctx, Host& host, const std::string& user) {
  if (!dockerClientPresent(host))
    return base::fail(
        Fail(kDockerUnavailable, base::Err("docker command not found after installation")));
  if (CommandResult r = host.Run(ctx, "docker", {"--version"}); !r.ok())
    return base::fail(Failf(kDockerUnavailable, "docker --version failed: {}", commandErr(r)));
  if (auto st = dockerDaemonReachable(ctx, host); !st)
    return base::fail(Fail(kDockerUnavailable, st.error()));
  // Without a service user only the access of the running process is checked.
  if (user.empty()) return {};
  if (host.UserExists(user) && !host.UserInGroup(user, std::string(kDockerGroup)))
    return base::fail(Failf(kDockerUnavailable, "user {} is not in the docker group", user));
  // runuser sets up the user's groups afresh, so a membership added moments ago already counts.
  // Where the command is missing, the group check above is the last word.
  if (!commandExists(host, {"runuser"}).empty()) {
    CommandResult r = host.Run(ctx, "runuser", {"-u", user, "--", "docker", "info"});
    if (!r.ok())
      return base::fail(Failf(kDockerUnavailable, "user {} cannot use Docker: {} ({})", user,
                              commandErr(r), truncate(r.output, 400)));
  }
  return {};
}

// True means the settings changed in a way the daemon has to pick up, also when it was not running
// and needed no restart. False means there was nothing to apply to it.
base::Expected<bool> applyDockerProxy(const sys::Context& ctx, Host& host,
                                      const ProxySettings& proxy, std::ostream* out) {
  // The decision --plan lists too.
  const DockerProxyChange change = QUELTO_TRY(dockerProxyChange(host, proxy));
  const std::string& dropInPath = change.dropIn.path;
  const std::string& envPath = change.envFile.path;
  if (change.write) {
    // Written also when unchanged: the modes are put back. The file the
    // drop-in names exists before the drop-in does.
    if (auto st = host.MakeDirectory(std::string(kProxyConfigDir), 0700); !st)
      return base::fail(Failf(kDockerUnavailable, "create {}: {}", kProxyConfigDir, st.error()));
    if (auto st = host.WriteFile(envPath, change.envFile.after, 0600); !st)
      return base::fail(Failf(kDockerUnavailable, "write {}: {}", envPath, st.error()));
    if (auto st = host.MakeDirectory(std::string(kDockerDropInDir), 0755); !st)
      return base::fail(Failf(kDockerUnavailable, "create {}: {}", kDockerDropInDir, st.error()));
    if (auto st = host.WriteFile(dropInPath, change.dropIn.after, 0644); !st)
      return base::fail(Failf(kDockerUnavailable, "write {}: {}", dropInPath, st.error()));
  } else {
    // Only the tool's own drop-in goes: it is known by its name.
    for (const DockerProxyFile* file : {&change.dropIn, &change.envFile}) {
      // The drop-in is removed before the file it names, the reverse of writing them, so a stop in
      // between leaves no drop-in pointing at a missing file.
      if (file->change != ProxyFileChange::kRemove) continue;
      if (auto st = host.RemoveFile(file->path); !st)
        return base::fail(Fail(kDockerUnavailable, st.error()));
    }
  }
  if (!change.restart) return false;

  // systemd keeps unit settings in memory; without the reload a restart would still use the old
  // drop-in.
  CommandResult reload = host.Run(ctx, "systemctl", {"daemon-reload"});
  if (!reload.ok())
    return base::fail(Failf(kDockerUnavailable, "systemctl daemon-reload: {} ({})",
                            commandErr(reload), truncate(reload.output, 400)));
  QUELTO_TRY(errIfCanceled(ctx));
  // A daemon not running reads the settings when it starts.
  if (!host.Run(ctx, "systemctl", {"is-active", "--quiet", "docker"}).ok()) return true;
  progress(out, proxy.any() ? "Restarting Docker to apply the proxy settings..."
                            : "Restarting Docker to remove the proxy settings...");
  CommandResult restart = host.Run(ctx, "systemctl", {"restart", "docker"});
  if (!restart.ok())
    return base::fail(Failf(kDockerUnavailable, "systemctl restart docker: {} ({})",
                            commandErr(restart), truncate(restart.output, 400)));
  return true;
}

base::Status ensureDocker(const sys::Context& ctx, Host& host, const std::string& user,
                          std::ostream* out, const DockerConsent& consent,
                          const DockerRepository& repo) {
  QUELTO_TRY(errIfCanceled(ctx));
  if (dockerClientPresent(host)) {
    // Asked before the proxy step, which may restart the daemon, so the answer describes Docker as
    // it was found.
    const bool usable = dockerAlreadyUsable(ctx, host);
    // The daemon's pulls go through the run's proxy too.
    QUELTO_TRY(applyDockerProxy(ctx, host, consent.proxy, out));
    // Comes after the proxy files are in place, so a daemon started here reads them at its first
    // start.
    if (!usable) QUELTO_TRY(enableDockerService(ctx, host, out));
    QUELTO_TRY(ensureServiceUserDockerAccess(ctx, host, user));
  } else {
    // Checked before the question, so nobody is asked to agree to an installation that would then
    // be refused.
    QUELTO_TRY(requireDockerInstallPlatform(ctx, host));
    auto consented = confirmDockerInstall(out, consent);
    // A prompt that failed keeps its own error; a plain "no" gets the message below.
    if (!consented) return base::fail(Fail(kDockerUnavailable, consented.error()));
    if (!*consented)
      return base::fail(Fail(kDockerUnavailable,
                             base::Err("Docker Engine is required to complete Quelto setup")));
    QUELTO_TRY(installDockerEngine(ctx, host, out, repo, consent.proxy));
    // Installing the packages may have started the daemon already. This step restarts one that
    // runs, and the next one starts one that does not.
    QUELTO_TRY(applyDockerProxy(ctx, host, consent.proxy, out));
    QUELTO_TRY(enableDockerService(ctx, host, out));
    QUELTO_TRY(ensureServiceUserDockerAccess(ctx, host, user));
  }
  return verifyDockerAccess(ctx, host, user);
}

// ---- GDAL image ----

std::string gdalCheckContainer() {
  // The process id keeps two runs at the same time from using one name, and it stays the same
  // within a run.
  return fmt::format("quelto-setup-gdal-check-{}", ::getpid());
}

bool containsVersion(std::string_view text, std::string_view version) {
  // No version asked for means nothing to contradict, so any text passes.
  if (version.empty()) return true;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Goes on one character after a rejected hit. In "13.13.3 3.13.3" the search for 3.13.3 first
  // hits at 1, is refused for the digit before it, and then succeeds at 8.
  for (size_t at = text.find(version); at != std::string_view::npos;
       at = text.find(version, at + 1)) {
    // A whole version: "3.13.3" is not the start of "3.13.31" or the end of
    // "13.13.3", and "3.1" is not "3.10.2" or "3.1.4".
    const size_t end = at + version.size();
    const bool startsClean = at == 0 || (!isDigit(text[at - 1]) && text[at - 1] != '.');
    const bool endsClean = end == text.size() || (!isDigit(text[end]) && text[end] != '.');
    if (startsClean && endsClean) return true;
  }
  return false;
}

// Returns the first line that gdalinfo --version prints in the image. The image is looked up
// locally, pulled if absent, and then run once, because an image that is present need not be one
// that works.
base::Expected<std::string> ensureGDALImage(const sys::Context& ctx, Host& host, std::ostream* out,
                                            const Pins& pins,
                                            std::chrono::nanoseconds verifyLimit) {
  QUELTO_TRY(errIfCanceled(ctx));
  progress(out, "Verifying GDAL image...");
  // Only the image falls back to the default pins. An empty GDALVersion stays empty and turns off
  // the version check below.
  const std::string image = pins.GDALImage.empty() ? DefaultPins().GDALImage : pins.GDALImage;

  CommandResult inspect = host.Run(ctx, "docker", {"image", "inspect", image});
  if (!inspect.ok()) {
    // A cancelled inspect fails just like a missing image; without these two checks it would go on
    // to a pull.
    QUELTO_TRY(errIfCanceled(ctx));
    if (IsCanceled(inspect.err, ctx)) return base::fail(Fail(kSetupCanceled, inspect.err));
    progress(out, "Pulling GDAL image...");
    CommandResult pull = host.Run(ctx, "docker", {"pull", image});
    if (!pull.ok())
      return base::fail(
          Failf(kGDALImagePullFailed, "{} ({})", commandErr(pull), truncate(pull.output, 800)));
    CommandResult again = host.Run(ctx, "docker", {"image", "inspect", image});
    if (!again.ok())
      return base::fail(Failf(kGDALImagePullFailed, "image {} is not present after pull: {}", image,
                              commandErr(again)));
  }

  // Killing the client when the time is up does not stop the container, so
  // it gets a name by which it is removed then.
  const std::string name = gdalCheckContainer();
  auto [verifyCtx, release] = sys::withTimeout(ctx, verifyLimit);
  // Printing a version needs no network, so the container gets none. --rm clears it away when it
  // ends by itself.
  CommandResult run = host.Run(
      verifyCtx, "docker",
      {"run", "--rm", "--network", "none", "--name", name, image, "gdalinfo", "--version"});
  // Taken before release(), so it tells whether the time limit or the caller's cancellation ended
  // the run.
  const bool ended = verifyCtx.done();
  release();
  if (!run.ok()) {
    std::string left;
    // If the time was not up, the command ended by itself and --rm has dealt with the container.
    if (ended) {
      // The run's context may be the one that ended: the removal has its own.
      auto [cleanupCtx, cleanupDone] = sys::withTimeout(sys::Context::background(), 30s);
      CommandResult rm = host.Run(cleanupCtx, "docker", {"rm", "-f", name});
      cleanupDone();
      // A container that is gone already is what the removal wanted.
      if (!rm.ok() && rm.output.find("No such container") == std::string::npos)
        left = fmt::format(
            "; the check container {} could not be removed: {} ({}); run: docker "
            "rm -f {}",
            name, commandErr(rm), truncate(rm.output, 200), name);
    }
    return base::fail(Failf(kGDALImagePullFailed, "verify: {} ({}){}", commandErr(run),
                            truncate(run.output, 400), left));
  }

  std::string line = base::firstLine(run.output);
  const std::string& pinned = pins.GDALVersion;
  // The whole output is searched as well, since a warning may stand before the version line.
  if (!pinned.empty() && !containsVersion(line, pinned) && !containsVersion(run.output, pinned))
    return base::fail(
        Failf(kGDALImagePullFailed, "pinned GDAL {} not found in {}", pinned, base::quote(line)));
  // The first line can be blank when the version was found further down. With no pinned version
  // either, the result is empty.
  if (line.empty()) line = pinned;
  return line;
}

}  // namespace quelto::setup
