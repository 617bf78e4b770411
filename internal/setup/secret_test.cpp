#include "internal/setup/secret.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/setup/errors.h"
#include "internal/setup/records.h"

namespace quelto::setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHexKey = "00ff10e0a1b2c3d4e5f60718293a4b5c6d7e8f9000112233445566778899aabb";
constexpr const char* kFileKey = "a passphrase kept in quelto.secret, long enough";
constexpr const char* kShort = "too short to be a key";

TEST(ValidSecretKey, Forms) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"  \n", false},
      {kShort, false},
      {std::string(31, 'x'), false},
      {std::string(32, 'x'), true},
      {kHexKey, true},
      {std::string(" ") + kHexKey + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validSecretKey(c.text), c.want);
  }
}

class ResolveSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "secret-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    secretFile_ = dir_ + "/quelto.secret";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeSecret(const std::string& content) { std::ofstream(secretFile_) << content; }
  std::string readSecret() {
    std::ifstream in(secretFile_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string secretFile_;
};

// kForeignLink and kRootLink point quelto.secret at a file holding a valid key
// through a link owned by another user or by root; kFifo has no writer.
// kSparse is a 3 GB file without data blocks, kLarge a 2 MiB passphrase.
enum class SecretFile {
  kMissing,
  kValid,
  kInvalid,
  kDirectory,
  kForeignLink,
  kRootLink,
  kFifo,
  kSparse,
  kLarge
};

TEST_F(ResolveSecretTest, KeepOrRecoverOrRefuseOrGenerate) {
  struct Case {
    std::string name;
    std::optional<std::string> envKey;
    SecretFile file;
    bool hasUsers;
    std::string want;  // the kept key; "generated" for a new one; "refused"; "too large"
    bool usersUnknown = false;
  } cases[] = {
      {"env key kept over the file's", kHexKey, SecretFile::kValid, true, kHexKey},
      {"env key trimmed", std::string("  ") + kHexKey + "\n", SecretFile::kMissing, true, kHexKey},
      {"passphrase in env kept", kFileKey, SecretFile::kMissing, true, kFileKey},
      {"invalid env key, file recovers", kShort, SecretFile::kValid, true, kFileKey},
      {"blank env key, file recovers", "   ", SecretFile::kValid, false, kFileKey},
      {"no env key, file recovers", std::nullopt, SecretFile::kValid, true, kFileKey},
      {"nothing valid, users exist", kShort, SecretFile::kInvalid, true, "refused"},
      {"no key, no file, users exist", std::nullopt, SecretFile::kMissing, true, "refused"},
      {"unreadable file, users exist", std::nullopt, SecretFile::kDirectory, true, "refused"},
      {"nothing valid, no users", kShort, SecretFile::kInvalid, false, "generated"},
      {"no key, no file, no users", std::nullopt, SecretFile::kMissing, false, "generated"},
      {"unreadable file, no users", std::nullopt, SecretFile::kDirectory, false, "generated"},
      // The service user owns the data directory; a link it made could
      // otherwise copy a file only root may read into quelto.env.
      {"link by another user, users exist", kShort, SecretFile::kForeignLink, true, "refused"},
      {"link by another user, no users", std::nullopt, SecretFile::kForeignLink, false,
       "generated"},
      {"link made by root is followed", kShort, SecretFile::kRootLink, true, kFileKey},
      {"fifo is not read, users exist", std::nullopt, SecretFile::kFifo, true, "refused"},
      // A database whose users could not be counted may have users.
      {"no key, users unknown", std::nullopt, SecretFile::kMissing, false, "refused", true},
      {"file recovers, users unknown", kShort, SecretFile::kValid, false, kFileKey, true},
      // Never read whole, never taken for a passphrase key.
      {"sparse 3 GB file", std::nullopt, SecretFile::kSparse, false, "too large"},
      {"2 MiB file", kShort, SecretFile::kLarge, false, "too large"},
  };
  const struct passwd* nobody = ::getpwnam("nobody");
  const std::string target = dir_ + "/elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(secretFile_);
    if ((c.file == SecretFile::kForeignLink || c.file == SecretFile::kRootLink) &&
        (::geteuid() != 0 || nobody == nullptr)) {
      continue;  // link ownership needs root and another user
    }
    switch (c.file) {
      case SecretFile::kMissing:
        break;
      case SecretFile::kValid:
        writeSecret(std::string(kFileKey) + "\n");
        break;
      case SecretFile::kInvalid:
        writeSecret("short\n");
        break;
      case SecretFile::kDirectory:
        fs::create_directory(secretFile_);
        break;
      case SecretFile::kForeignLink:
      case SecretFile::kRootLink:
        std::ofstream(target) << kFileKey << "\n";
        fs::create_symlink(target, secretFile_);
        if (c.file == SecretFile::kForeignLink) {
          ASSERT_EQ(::lchown(secretFile_.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
        }
        break;
      case SecretFile::kFifo:
        ASSERT_EQ(::mkfifo(secretFile_.c_str(), 0600), 0);
        break;
      case SecretFile::kSparse:
        writeSecret("");
        ASSERT_EQ(::truncate(secretFile_.c_str(), 3LL << 30), 0);
        break;
      case SecretFile::kLarge:
        writeSecret(std::string(2 << 20, 'p'));
        break;
    }
    config::EnvMap env{{"QUELTO_LOG_LEVEL", "info"}};
    if (c.envKey) env.insert_or_assign("QUELTO_SECRET_KEY", *c.envKey);
    State state;
    state.HasUsers = c.hasUsers;
    state.UsersUnknown = c.usersUnknown;

    auto got = resolveSecret(env, secretFile_, state);
    if (c.want == "refused") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "Quelto configuration invalid: QUELTO_SECRET_KEY is missing or invalid on an "
                "installation that already has users; the original key was not regenerated");
      EXPECT_EQ(got.error().component(), "Quelto configuration invalid");
      continue;
    }
    if (c.want == "too large") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "Quelto configuration invalid: secret file: " + secretFile_ +
                                           " is larger than 4096 bytes; refusing to read it");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (c.want == "generated") {
      EXPECT_TRUE(got->generated);
      EXPECT_EQ(got->key.size(), 64u);
      EXPECT_EQ(got->key.find_first_not_of("0123456789abcdef"), std::string::npos);
    } else {
      EXPECT_FALSE(got->generated);
      EXPECT_EQ(got->key, c.want);
    }
    // The secret file is only read.
    if (c.file == SecretFile::kValid) {
      EXPECT_EQ(readSecret(), std::string(kFileKey) + "\n");
    }
  }
}

}  // namespace
}  // namespace quelto::setup
