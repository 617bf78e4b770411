/*
 * Picks the container images and their runtime values and checks them before handing them out.
 * LoadPins starts from the compiled defaults, lays the non-blank values of the first existing
 * manifest over them and passes the result to Validate. Failures carry the kRuntimePins component.
 * Validate works on trimmed copies and leaves the fields as they are, while LoadPins trims what it
 * stores.
 */
#include "internal/setup/pins.h"

#include <optional>

#include <fmt/core.h>

#include "internal/base/build_config.h"
#include "internal/base/text.h"
#include "internal/config/env_reader.h"
#include "internal/setup/components.h"
#include "internal/setup/errors.h"

namespace quelto::setup {

namespace {

base::Status pinsFailure(std::string message) {
  return base::fail(Fail(kRuntimePins, base::Err(std::move(message))));
}

// An image reference must be there and must not float on a latest tag.
base::Status checkImagePinned(std::string_view key, std::string_view lower) {
  if (lower.empty()) return pinsFailure(fmt::format("{} is missing", key));
  // Callers pass the reference in lower case. ":latest" counts only at the end, so
  // "quelto-gdal:latest@sha256:..." passes, its digest fixing the image; ":ubuntu-full-latest" is
  // refused even before a digest.
  if (lower.ends_with(":latest") || lower.find(":ubuntu-full-latest") != std::string_view::npos)
    return pinsFailure(fmt::format("{} must be pinned to an exact version, not latest", key));
  return {};
}

}  // namespace

Pins DefaultPins() {
  // Built in place: g++ 12 warns falsely (-Wrestrict) on assigning short
  // literals to these strings in an optimised build.
  return Pins{
      .GDALImage = fmt::format("{}/quelto/quelto-gdal:3.13.3-1@sha256:{}", build::kGDALRegistry,
                               build::kGDALDigest),
      .GDALVersion = "3.13.3",
      .QGISImage = fmt::format("qgis/qgis-server:ltr@sha256:{}", build::kQGISDigest),
      .QGISContainer = "quelto-qgis",
      .QGISHostPort = "8090",
      .QGISMemory = "2g",
      .QGISCPUs = "1",
      .Source = std::string(kCompiledDefaults),
  };
}

base::Status Pins::Validate() const {
  const std::string gdal = base::trimmed(GDALImage);
  const std::string gdalLower = base::toLower(gdal);
  QUELTO_TRY(checkImagePinned("GDAL_IMAGE", gdalLower));
  // This comes before the quelto-gdal test for the sake of the message: "ghcr.io/osgeo/gdal:3.8"
  // would fail there too, but with a less exact text.
  if (gdalLower.contains("osgeo/gdal"))
    return pinsFailure("Dedicated uses the Quelto GDAL image, not the official OSGeo image");
  if (!gdalLower.contains("quelto-gdal"))
    return pinsFailure("Dedicated uses the Quelto GDAL image");
  // This looks at the original letter case, so "@SHA256:" does not count as a digest.
  if (!gdal.contains("@sha256:")) return pinsFailure("GDAL_IMAGE must be pinned to a digest");

  const std::string qgis = base::trimmed(QGISImage);
  const std::string qgisLower = base::toLower(qgis);
  QUELTO_TRY(checkImagePinned("QGIS_IMAGE", qgisLower));
  // Mirrors ending in ":ltr" are refused too. A version tag such as "qgis/qgis-server:3.34" needs
  // no digest, unlike the GDAL image.
  if (qgisLower == "qgis/qgis-server:ltr" || (qgisLower.ends_with(":ltr") && !qgis.contains("@")))
    return pinsFailure("QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr");

  if (base::trimSpace(QGISContainer).empty()) return pinsFailure("QGIS_CONTAINER is missing");
  return {};
}

std::string Pins::QGISListen() const {
  std::string_view port = base::trimSpace(QGISHostPort);
  // Validate does not check the port, so a blank one gets its default here.
  if (port.empty()) port = "8090";
  return "127.0.0.1:" + std::string(port);
}

base::Expected<Pins> LoadPins(const std::vector<std::string>& candidates) {
  Pins pins = DefaultPins();
  std::optional<base::Err> lastMissing;
  for (const std::string& candidate : candidates) {
    const std::string path = base::trimmed(candidate);
    if (path.empty()) continue;
    auto env = config::ParseEnvFile(path);
    if (!env) {
      if (env.error().isNotExist()) {
        lastMissing = env.error();
        continue;
      }
      // A broken manifest is never passed over for a later one or the defaults.
      return base::fail(Fail(kRuntimePins, env.error()));
    }

    pins.Source = path;
    const std::pair<const char*, std::string Pins::*> keys[] = {
        {"GDAL_IMAGE", &Pins::GDALImage},        {"GDAL_VERSION", &Pins::GDALVersion},
        {"QGIS_IMAGE", &Pins::QGISImage},        {"QGIS_CONTAINER", &Pins::QGISContainer},
        {"QGIS_HOST_PORT", &Pins::QGISHostPort}, {"QGIS_MEMORY", &Pins::QGISMemory},
        {"QGIS_CPUS", &Pins::QGISCPUs},
    };
    for (const auto& [key, field] : keys) {
      // A missing or blank key leaves the default in place, so a manifest may name just what it
      // changes.
      std::string value = base::trimmed(config::lookup(*env, key));
      if (!value.empty()) pins.*field = std::move(value);
    }
    // The merged set is checked, and a failure ends loading without trying later candidates.
    QUELTO_TRY(pins.Validate());
    return pins;
  }

  if (auto st = pins.Validate(); !st) {
    // Reached when no candidate existed. If the defaults do not validate either, the last missing
    // manifest is reported instead of the failed rule.
    if (lastMissing) return base::fail(Fail(kRuntimePins, *lastMissing));
    return base::fail(st.error());
  }
  return pins;
}

}  // namespace quelto::setup
