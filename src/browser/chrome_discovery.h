#pragma once
// Finding the Chrome executable.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/registry.h"

namespace quillomat::browser {

// What the search looks at; the real system by default, fakes in tests.
struct DiscoverySystem {
  bool windows = false;
  std::function<std::optional<std::string>(const std::string&)> find_executable;
  std::function<bool(const std::string&)> exists;
  std::function<std::optional<std::string>(const std::string&)> get_env;
  std::function<std::optional<std::string>(sys::RegistryRoot, const std::string&)> registry_default;
  // Joins a base directory and a relative path with the platform's separator.
  std::function<std::string(const std::string&, const std::string&)> join;
};

DiscoverySystem real_discovery_system();

std::optional<std::string> get_chrome_path(const std::optional<std::string>& custom_path);
std::optional<std::string> get_chrome_path(const std::optional<std::string>& custom_path,
                                           const DiscoverySystem& system);

// The three Windows install-place candidates, as the report shows them.
struct WindowsCandidates {
  std::string pf_path, pf86_path, local_path;
};
WindowsCandidates windows_candidates(const DiscoverySystem& system);

// The lines of the not-found report.
std::vector<std::string> chrome_not_found_report(const std::optional<std::string>& custom_chrome_path,
                                                 const DiscoverySystem& system);

}  // namespace quillomat::browser
