/*
 * Finds the Chrome executable through a DiscoverySystem, whose callbacks the real system fills and
 * tests replace. A custom path is tried first, but only if it exists. Next come six names looked
 * up on the executable search path. Off Windows, four fixed /usr/bin paths follow. On Windows,
 * three App Paths registry entries follow, then three install places built from environment
 * variables. Every hit is checked with exists before it is returned. The not-found report lists
 * the custom path and the Windows candidates on any platform.
 */
#include "browser/chrome_discovery.h"

#include <filesystem>

#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace quillomat::browser {

namespace {

constexpr const char* kChromeRelative = "Google\\Chrome\\Application\\chrome.exe";
constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
constexpr const char* kAppPathsWow64Key =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";

}  // namespace

DiscoverySystem real_discovery_system() {
  DiscoverySystem s;
  s.windows = sys::is_windows();
  s.find_executable = sys::find_executable;
  // Test seam: QUILLOMAT_SEARCH_ROOT moves the fixed install places below a
  // directory, so a test can stand for a machine without Chrome.
  const std::string root = sys::get_env("QUILLOMAT_SEARCH_ROOT").value_or("");
  s.exists = [root](const std::string& p) {
    std::error_code ec;
    // Only paths under /usr/bin/ are moved below the root: with root "/tmp/x", "/usr/bin/chromium"
    // is checked as "/tmp/x/usr/bin/chromium". A filesystem error counts as absent.
    const bool fixed_place = !root.empty() && p.rfind("/usr/bin/", 0) == 0;
    return std::filesystem::exists(sys::u8path(fixed_place ? root + p : p), ec);
  };
  s.get_env = sys::get_env;
  s.registry_default = sys::registry_default_value;
  s.join = [](const std::string& base, const std::string& rel) {
    return sys::path_text(sys::u8path(base) / sys::u8path(rel));
  };
  return s;
}

std::optional<std::string> get_chrome_path(const std::optional<std::string>& custom_path) {
  return get_chrome_path(custom_path, real_discovery_system());
}

WindowsCandidates windows_candidates(const DiscoverySystem& system) {
  // Each base is the environment variable when it is set, else the given fallback; LocalAppData
  // has an empty fallback.
  auto base = [&](const char* var, const char* fallback) {
    auto v = system.get_env(var);
    return v ? *v : std::string(fallback);
  };
  return {system.join(base("ProgramFiles", "C:\\Program Files"), kChromeRelative),
          system.join(base("ProgramFiles(x86)", "C:\\Program Files (x86)"), kChromeRelative),
          system.join(base("LocalAppData", ""), kChromeRelative)};
}

std::optional<std::string> get_chrome_path(const std::optional<std::string>& custom_path,
                                           const DiscoverySystem& system) {
  // A custom path that is empty or missing does not fail the search; it falls through to the other
  // places.
  if (custom_path && !custom_path->empty() && system.exists(*custom_path)) return custom_path;

  // "chrome.exe" is included so that the lookup also finds Chrome on a Windows search path.
  for (const char* name :
       {"google-chrome", "google-chrome-stable", "chromium-browser", "chromium", "chrome", "chrome.exe"}) {
    if (auto found = system.find_executable(name); found && system.exists(*found)) return found;
  }

  if (!system.windows) {
    for (const char* path : {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
                             "/usr/bin/chromium-browser", "/usr/bin/chromium"}) {
      if (system.exists(path)) return std::string(path);
    }
    return std::nullopt;
  }

  // The machine-wide entry is tried first, then the current user's, then the machine's 32-bit
  // registry view.
  const std::pair<sys::RegistryRoot, const char*> keys[] = {
      {sys::RegistryRoot::LocalMachine, kAppPathsKey},
      {sys::RegistryRoot::CurrentUser, kAppPathsKey},
      {sys::RegistryRoot::LocalMachine, kAppPathsWow64Key},
  };
  for (const auto& [root, key] : keys) {
    auto value = system.registry_default(root, key);
    // A default value that is empty, or that names a file which does not exist, is skipped.
    if (value && !value->empty() && system.exists(*value)) return value;
  }

  auto c = windows_candidates(system);
  for (const auto* candidate : {&c.pf_path, &c.pf86_path, &c.local_path}) {
    if (!candidate->empty() && system.exists(*candidate)) return *candidate;
  }
  return std::nullopt;
}

std::vector<std::string> chrome_not_found_report(const std::optional<std::string>& custom_chrome_path,
                                                 const DiscoverySystem& system) {
  // The candidates are computed from the environment even off Windows, so the report always has
  // its three lines.
  auto c = windows_candidates(system);
  std::vector<std::string> lines{"Error: Chrome not found.", "Paths searched:"};
  if (custom_chrome_path && !custom_chrome_path->empty()) {
    lines.push_back("  - Custom config path: " + *custom_chrome_path);
  }
  lines.push_back("  - ProgramFiles: " + c.pf_path);
  lines.push_back("  - ProgramFiles(x86): " + c.pf86_path);
  lines.push_back("  - LocalAppData: " + c.local_path);
  lines.push_back("Please install Google Chrome or specify CHROME_PATH in the environment.");
  return lines;
}

}  // namespace quillomat::browser
