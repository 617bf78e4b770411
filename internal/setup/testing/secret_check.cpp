#include "internal/setup/testing/secret_check.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/setup/runlog.h"

namespace quelto::setup::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> CanarySecrets::setupVariables() const {
  return {
      {"QUELTO_SETUP_ADMIN_PASSWORD", adminPassword},
      {"QUELTO_SETUP_SMTP", "1"},
      {"QUELTO_SETUP_SMTP_HOST", "smtp.example.org"},
      {"QUELTO_SETUP_SMTP_PORT", "587"},
      {"QUELTO_SETUP_SMTP_USERNAME", "mailer"},
      {"QUELTO_SETUP_SMTP_PASSWORD", smtpPassword},
      {"QUELTO_SETUP_SMTP_FROM", "quelto@example.org"},
      {"QUELTO_SETUP_GOOGLE", "1"},
      {"QUELTO_SETUP_GOOGLE_CLIENT_ID", "canary-client-id"},
      {"QUELTO_SETUP_GOOGLE_CLIENT_SECRET", googleClientSecret},
  };
}

namespace {

// Someone other than root and the service account may read the file.
bool readableByOthers(const struct stat& st, uid_t serviceUid, gid_t serviceGid) {
  if (st.st_mode & S_IROTH) return true;
  if ((st.st_mode & S_IRGRP) && st.st_gid != 0 && st.st_gid != serviceGid) return true;
  if ((st.st_mode & S_IRUSR) && st.st_uid != 0 && st.st_uid != serviceUid) return true;
  return false;
}

void checkText(const std::string& where, const std::string& text,
               const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (!s.empty() && text.find(s) != std::string::npos)
      ADD_FAILURE() << "secret " << s.substr(0, 12) << "... appears in " << where;
  }
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void expectNoSecretLeaks(const Outcome& outcome, const CanarySecrets& secrets,
                         const std::vector<std::string>& roots, uid_t serviceUid, gid_t serviceGid,
                         const std::vector<std::string>& extra) {
  std::vector<std::string> all = secrets.all();
  all.insert(all.end(), extra.begin(), extra.end());
  checkText("standard output", outcome.out, all);
  checkText("standard error", outcome.err, all);
  if (!outcome.logDir.empty()) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(outcome.logDir, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        checkText(it->path().string() + " (run log)", fileText(it->path()), all);
    }
  }
  for (const std::string& root : roots) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) continue;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (isRunLogName(it->path().filename().string())) {
        checkText(it->path().string() + " (run log)", fileText(it->path()), all);
        continue;
      }
      if (!readableByOthers(st, serviceUid, serviceGid)) continue;
      // The tool writes no file this large; a test's sparse file holds no data.
      if (st.st_size > (64 << 20)) continue;
      checkText(it->path().string() + " (readable by others)", fileText(it->path()), all);
    }
  }
}

}  // namespace quelto::setup::testing
