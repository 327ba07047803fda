#pragma once
// What the machine is, for choosing a matching download, and where Windows
// records an executable's version.

#include <optional>
#include <string>

#include "sys/registry.h"

namespace quillomat::sys {

struct HostPlatform {
  std::string os;    // "Linux", "Darwin", "Windows", ...
  std::string arch;  // "x86_64", "aarch64", "arm64", "x86", ...
};

HostPlatform host_platform();

// The file version from an executable's version resource ("156.0.8078.73");
// nothing when it has none or elsewhere than on Windows.
std::optional<std::string> executable_file_version(const std::string& path);

// A named string value of a registry key; nothing when missing, unreadable
// or elsewhere than on Windows.
std::optional<std::string> registry_string_value(RegistryRoot root, const std::string& key, const std::string& name);

}  // namespace quillomat::sys
