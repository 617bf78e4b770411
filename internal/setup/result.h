// The outcome of Apply that the summary prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace quelto::setup {

struct Result {
  bool Existing = false;
  std::string URL;
  std::string AdminUsername;
  bool Started = false;
  std::string GDAL;
  bool QGISStarted = false;
  // A sidecar container failed its checks and could not be stopped.
  bool QGISLeftRunning = false;
  bool RasterPreview = false;
  bool ApacheConfigured = false;
  std::string TLSState;
  // The end of the validity of the certificate an "active" HTTPS site serves.
  std::optional<std::chrono::system_clock::time_point> TLSCertificateExpires;
  bool SMTPConfigured = false;
  bool GoogleConfigured = false;
  bool SecretGenerated = false;
  bool BootstrapStripped = false;
  bool Container = false;
  std::vector<std::string> Warnings;
  std::vector<std::string> RemainingActions;
};

// Appends one warning; warnings never stop the run.
template <class... Args>
void warn(Result& result, fmt::format_string<Args...> format, Args&&... args) {
  result.Warnings.push_back(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quelto::setup
