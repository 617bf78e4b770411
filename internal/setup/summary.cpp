/*
 * Prints the closing text of a setup run from a Result, line by line in a fixed order.
 * WriteSummary turns flags and the TLS state into words through the small label functions, chooses
 * the Apache and backup advice by Container, and escapes free text before it reaches the stream.
 * The blocks for remaining actions and warnings come last and disappear with their headings when
 * empty.
 */
#include "internal/setup/summary.h"

#include <ostream>

#include "internal/base/text.h"
#include "internal/setup/acme_failures.h"

namespace quelto::setup {

std::string runningLabel(bool running) {
  return running ? "running" : "not running";
}

std::string configuredLabel(bool configured) {
  return configured ? "configured" : "not configured";
}

// An unknown state is returned unchanged, so a caller that prints the result has to escape it, as
// WriteSummary does.
std::string tlsLabel(const std::string& state) {
  if (state == "active") return "active";
  if (state == "pending") return "pending (HTTP site ready for ACME)";
  if (state == "external") return "external reverse proxy";
  if (state.empty()) return "not configured";
  return state;
}

void WriteSummary(std::ostream* out, const Result& r) {
  if (out == nullptr) return;
  std::ostream& o = *out;
  o << "Quelto Dedicated setup complete.\n\n";
  // Names and messages may come from files the service user can write: none
  // reaches the terminal with its control characters.
  using base::escapeControl;
  o << "URL: " << escapeControl(r.URL) << '\n';
  o << "Quelto: " << runningLabel(r.Started) << '\n';
  if (!r.GDAL.empty()) o << "GDAL: " << escapeControl(r.GDAL) << '\n';
  // A server left running after failed checks takes precedence over QGISStarted. The raster line
  // below looks only at QGISStarted.
  o << "QGIS Server: "
    << (r.QGISLeftRunning ? "running (failed its checks)" : runningLabel(r.QGISStarted)) << '\n';
  // QGIS counts as unavailable only when Quelto itself was started. A container run that starts
  // neither still shows "enabled".
  std::string raster = "disabled";
  if (r.RasterPreview)
    raster = (!r.Started || r.QGISStarted) ? "enabled" : "enabled (QGIS unavailable)";
  o << "Raster Preview: " << raster << '\n';
  if (r.Container) {
    o << "Apache: not configured (use an external reverse proxy)\n";
  } else {
    o << "Apache: " << configuredLabel(r.ApacheConfigured) << '\n';
  }
  o << "TLS: " << escapeControl(tlsLabel(r.TLSState));
  // "active" stays the start of the line for those who read it.
  if (r.TLSState == "active" && r.TLSCertificateExpires) {
    // A certificate that expires at this very moment already counts as expired.
    const bool expired = *r.TLSCertificateExpires <= std::chrono::system_clock::now();
    o << " (certificate " << (expired ? "expired " : "expires ")
      << formatUTCDate(*r.TLSCertificateExpires) << ')';
  }
  o << '\n';
  o << "SMTP: " << configuredLabel(r.SMTPConfigured) << '\n';
  o << "Google Drive: " << configuredLabel(r.GoogleConfigured) << "\n\n";
  if (!r.AdminUsername.empty()) {
    o << "Administrator: " << escapeControl(r.AdminUsername) << '\n';
  } else {
    o << "Administrator: existing (not modified)\n";
  }
  o << "\nImportant:\n";
  o << "This key is required to restore encrypted saved connections and OAuth credentials. It must "
       "be included in backups.\n";
  if (r.Container) {
    o << "Back up the persistent Quelto data directory (it includes quelto.env and quelto.db).\n";
    o << "Start or restart the application with: docker compose up -d\n";
  } else {
    o << "Back up /etc/quelto/quelto.env and /var/lib/quelto.\n";
  }
  o << "Change the bootstrap password after first login.\n";
  if (!r.RemainingActions.empty()) {
    o << "\nTLS:\n";
    for (const std::string& action : r.RemainingActions)
      o << "  " << escapeControl(action) << '\n';
  }
  if (!r.Warnings.empty()) {
    o << "\nWarnings:\n";
    for (const std::string& w : r.Warnings)
      o << "  " << escapeControl(w) << '\n';
  }
  o.flush();
}

}  // namespace quelto::setup
