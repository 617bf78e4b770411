// The component labels of the setup's errors: the words before the colon of
// every failure the operator sees, each defined once, so that one name never
// stands for two labels.
#pragma once

#include <string_view>

namespace quelto::setup {

inline constexpr std::string_view kSetupCanceled = "Setup canceled";

// Preparation and the configuration stages.
inline constexpr std::string_view kHostnameInvalid = "Hostname invalid";
inline constexpr std::string_view kAdministratorFieldsInvalid = "Administrator fields invalid";
inline constexpr std::string_view kQueltoConfigurationInvalid = "Quelto configuration invalid";
inline constexpr std::string_view kRequiredDirectories = "Required directories";
inline constexpr std::string_view kRuntimePins = "Runtime pins";
inline constexpr std::string_view kTLSProvisioningFailed = "TLS provisioning failed";
inline constexpr std::string_view kProxySettingsInvalid = "Proxy settings invalid";
inline constexpr std::string_view kResultFileNotWritten = "Result file not written";

// The container runtime.
inline constexpr std::string_view kDockerUnavailable = "Docker unavailable";
inline constexpr std::string_view kDockerInstallFailed = "Docker Engine installation failed";
inline constexpr std::string_view kGDALImagePullFailed = "GDAL image pull failed";
inline constexpr std::string_view kQGISUnavailable = "QGIS unavailable";

// Apache.
inline constexpr std::string_view kApacheNotInstalled = "Apache is not installed";
inline constexpr std::string_view kApacheModuleEnableFailed = "Apache module enable failed";
inline constexpr std::string_view kApacheConfigurationInvalid = "Apache configuration invalid";
inline constexpr std::string_view kApacheSiteEnableFailed = "Apache site enable failed";
inline constexpr std::string_view kApacheReloadFailed = "Apache reload failed";

// The service start.
inline constexpr std::string_view kQueltoExecutableValidationFailed =
    "Quelto executable validation failed";
inline constexpr std::string_view kQueltoFailedToStart = "Quelto failed to start";

}  // namespace quelto::setup
