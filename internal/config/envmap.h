// The env map (key to value, byte strings) and the deployment kind.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quelto::config {

// Ordered by byte value, which is the order the env file writer sorts
// leftover keys in.
using EnvMap = std::map<std::string, std::string>;

// Deployment kind of the application: "dedicated", "onsite", or empty.
using Deployment = std::string;
inline constexpr std::string_view kDeploymentDedicated = "dedicated";
inline constexpr std::string_view kDeploymentOnsite = "onsite";

// The value of key, or the empty text when the map lacks it.
inline std::string lookup(const EnvMap& env, std::string_view key) {
  auto it = env.find(std::string(key));
  return it == env.end() ? std::string() : it->second;
}

}  // namespace quelto::config
