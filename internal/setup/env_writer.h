// The writer of the application env file: its text and its atomic installation.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/err.h"
#include "internal/config/envmap.h"
#include "internal/setup/host.h"

namespace quelto::setup {

// The keys written first, in this order; every other key follows, sorted.
inline constexpr std::array<std::string_view, 38> kEnvKeyOrder = {
    "QUELTO_DEPLOYMENT",
    "QUELTO_LISTEN_ADDR",
    "QUELTO_DATA_DIR",
    "QUELTO_PUBLIC_URL",
    "QUELTO_COOKIE_SECURE",
    "QUELTO_SECRET_KEY",
    "GDAL_IMAGE",
    "QUELTO_DOCKER",
    "QUELTO_GDAL_PULL",
    "QUELTO_GDAL_TIMEOUT",
    "QUELTO_CONTAINER_MEMORY",
    "QUELTO_CONTAINER_CPUS",
    "QUELTO_CONTAINER_PIDS",
    "QUELTO_MAX_UPLOAD_MB",
    "QUELTO_MAX_ZIP_FILES",
    "QUELTO_MAX_UNCOMPRESSED_MB",
    "QUELTO_JOB_TTL",
    "QUELTO_LOG_LEVEL",
    "QUELTO_QFIELDCLOUD_CLI",
    "QUELTO_GEODIFF_BIN",
    "QUELTO_MERGIN_PYTHON",
    "QUELTO_MERGIN_DBSYNC",
    "QUELTO_RASTER_PROCESSING_ENABLED",
    "QUELTO_QGIS_SERVER_URL",
    "QUELTO_QGIS_DATA_DIR",
    "QUELTO_QGIS_CONTAINER",
    "QUELTO_SMTP_HOST",
    "QUELTO_SMTP_PORT",
    "QUELTO_SMTP_USERNAME",
    "QUELTO_SMTP_PASSWORD",
    "QUELTO_SMTP_TLS",
    "QUELTO_SMTP_FROM",
    "QUELTO_SMTP_FROM_NAME",
    "QUELTO_GOOGLE_CLIENT_ID",
    "QUELTO_GOOGLE_CLIENT_SECRET",
    "QUELTO_BOOTSTRAP_ADMIN_USERNAME",
    "QUELTO_BOOTSTRAP_ADMIN_PASSWORD",
    "QUELTO_BOOTSTRAP_ADMIN_NAME",
};

// The suffix of the copy an earlier build kept beside the target when it
// could not rename it into place. A run that finds the target missing and
// this copy present stops and leaves it alone.
inline constexpr std::string_view kTempSuffix = ".quelto-setup.tmp";

// The text after "KEY=": bare, or in double quotes when the value holds a
// blank, tab, '#', a quote, '$', a backslash, LF or CR, or ends in white space.
// Inside the quotes only \" \\ \n and \t are escaped, the escapes the reader
// decodes; every other byte stands as it is, so the value reads back unchanged.
std::string formatEnvValue(std::string_view value);

// The whole file: the fixed header, the ordered keys, then one empty line and
// the other keys sorted. Keys with blank values are left out.
std::string renderEnvFile(const config::EnvMap& env);

// Nothing when every non-blank value of env gives a line the reader accepts
// and reads back unchanged, within its line and file limits; otherwise an
// error naming the key.
base::Status checkEnvFileContent(const config::EnvMap& env);

// Checks the content (checkEnvFileContent), then replaces path through
// sys::replaceFileAt: a new temporary file owned by user and group through
// the host (on its descriptor) with mode 0640, fsynced, renamed over path,
// the directory fsynced. On failure path keeps its old content and no
// temporary file is left.
base::Status writeEnvFile(const std::string& path, const config::EnvMap& env,
                          const std::string& user, const std::string& group, Host& host);

}  // namespace quelto::setup
