/*
 * Reads versions of the form MAJOR.MINOR.BUILD.PATCH, learns the installed Chrome's version, and
 * maps an OS and CPU pair to a Chrome for Testing platform and driver file name. version_at is the
 * shared scanner: parse_version requires it to consume the whole text, while find_version searches
 * a text for a standalone occurrence. chrome_version asks Windows for the file version or the
 * registry value, and on other systems runs Chrome with --version.
 */
#include <cctype>
#include <charconv>

#include "provision/provision_parts.h"
#include "sys/env.h"
#include "sys/hostinfo.h"
#include "sys/process.h"

namespace quillomat::provision::detail {
namespace {

using namespace std::chrono_literals;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One version at the start of `text`; `used` is how far it reaches.
std::optional<Version> version_at(std::string_view text, std::size_t& used) {
  // Each part must have 1 to 9 digits, so it always fits in an int and from_chars cannot overflow;
  // a tenth digit rejects the version.
  int parts[4] = {};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t begin = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == begin || at - begin > 9) return std::nullopt;
    std::from_chars(text.data() + begin, text.data() + at, parts[i]);
  }
  used = at;
  return Version{parts[0], parts[1], parts[2], parts[3]};
}

std::string first_line(std::string_view text) {
  auto end = text.find_first_of("\r\n");
  std::string line(text.substr(0, end));
  if (line.size() > 120) line = line.substr(0, 120) + "...";
  return line;
}

}  // namespace

std::string Version::text() const {
  return build_key() + "." + std::to_string(patch);
}

std::string Version::build_key() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::optional<Version> parse_version(std::string_view text) {
  std::size_t used = 0;
  auto v = version_at(text, used);
  // For example, "156.0.8078.73 " fails because the trailing space is not consumed.
  if (!v || used != text.size()) return std::nullopt;
  return v;
}

std::optional<Version> find_version(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A version starts a number, and is not the tail of a longer dotted run.
    if (!is_digit(text[i]) || (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == '.'))) continue;
    std::size_t used = 0;
    auto v = version_at(text.substr(i), used);
    if (!v) continue;
    const std::size_t end = i + used;
    if (end < text.size() && (is_digit(text[end]) || (text[end] == '.' && end + 1 < text.size() && is_digit(text[end + 1]))))
      continue;
    return v;
  }
  return std::nullopt;
}

Version chrome_version(const std::string& chrome_path) {
  if (sys::is_windows()) {
    // Windows tries the executable's file version first, then the per-user registry value. Either
    // must be an exact four-part version to count.
    if (auto text = sys::executable_file_version(chrome_path)) {
      if (auto v = parse_version(*text)) return *v;
    }
    if (auto text = sys::registry_string_value(sys::RegistryRoot::CurrentUser, "Software\\Google\\Chrome\\BLBeacon",
                                               "version")) {
      if (auto v = parse_version(*text)) return *v;
    }
    throw ProvisionError(ProvisionError::Kind::Chrome,
                         "cannot read the version of Chrome at " + chrome_path +
                             " (no file version, no BLBeacon registry value); set CHROME_DRIVER_PATH to a "
                             "ChromeDriver that fits it");
  }
  sys::CaptureResult r;
  try {
    r = sys::run_capture({chrome_path, "--version"}, 10s);
  } catch (const sys::SysError& e) {
    throw ProvisionError(ProvisionError::Kind::Chrome,
                         std::string("cannot run Chrome to learn its version: ") + e.what() +
                             "; check CHROME_PATH or set CHROME_DRIVER_PATH");
  }
  // A timeout is reported before the output is examined. The exit status is not checked; only
  // whether the output holds a version.
  if (r.timed_out)
    throw ProvisionError(ProvisionError::Kind::Chrome, chrome_path + " --version did not answer within 10 s; check "
                                                                     "CHROME_PATH or set CHROME_DRIVER_PATH");
  if (auto v = find_version(r.output)) return *v;
  throw ProvisionError(ProvisionError::Kind::Chrome,
                       chrome_path + " --version gave no version (exit status " + std::to_string(r.exit_status) +
                           ", output \"" + first_line(r.output) + "\"); check CHROME_PATH or set CHROME_DRIVER_PATH");
}

std::optional<std::string> cft_platform(const std::string& os, const std::string& arch) {
  if (os == "Windows") {
    if (arch == "x86_64" || arch == "arm64") return "win64";  // arm64 Windows runs x64 programs
    if (arch == "x86") return "win32";
    return std::nullopt;
  }
  if (os == "Linux" && arch == "x86_64") return "linux64";
  if (os == "Darwin") {
    if (arch == "x86_64") return "mac-x64";
    if (arch == "arm64" || arch == "aarch64") return "mac-arm64";
  }
  return std::nullopt;
}

std::string driver_file_name(const std::string& platform) {
  // Any platform name starting with "win" gets the .exe name.
  return platform.rfind("win", 0) == 0 ? "chromedriver.exe" : "chromedriver";
}

std::string driver_entry_name(const std::string& platform) {
  // For example, mac-arm64 gives chromedriver-mac-arm64/chromedriver.
  return "chromedriver-" + platform + "/" + driver_file_name(platform);
}

}  // namespace quillomat::provision::detail
