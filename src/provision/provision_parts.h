#pragma once
// The pieces of the driver provisioning, one file each, open to the tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provision/provision.h"
#include "sys/sha256.h"
#include "sys/hostinfo.h"
#include "sys/http.h"

namespace quillomat::provision::detail {

inline constexpr std::uint64_t kMaxJsonBytes = 8ull << 20;
inline constexpr std::uint64_t kMaxZipBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxEntryBytes = 128ull << 20;

// ---- versions (provision_version.cc)

struct Version {
  int major = 0, minor = 0, build = 0, patch = 0;
  std::string text() const;       // "156.0.8078.73"
  std::string build_key() const;  // "156.0.8078"
  bool operator==(const Version&) const = default;
};

// Exactly four dot-separated decimal numbers, nothing around them.
std::optional<Version> parse_version(std::string_view text);
// The first four-part version inside a text ("Chromium 156.0.8078.73 built
// on Debian" -> 156.0.8078.73).
std::optional<Version> find_version(std::string_view text);

// Runs Chrome with --version (on Windows: its file version, then the
// registry's BLBeacon value). Throws ProvisionError(Chrome).
Version chrome_version(const std::string& chrome_path);

// The Chrome for Testing platform name for an os/arch pair, or nothing.
std::optional<std::string> cft_platform(const std::string& os, const std::string& arch);
// "chromedriver" or "chromedriver.exe".
std::string driver_file_name(const std::string& platform);
// The archive member that holds the driver: "chromedriver-linux64/chromedriver".
std::string driver_entry_name(const std::string& platform);

// ---- settings and resolution (provision_resolve.cc)

struct Settings {
  std::string json_base;
  std::string download_base;
  std::string ca_file;
  bool offline = false;
  std::filesystem::path cache_dir;
  std::chrono::milliseconds lock_wait{std::chrono::minutes(5)};
  int log_level = 1;
};

using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// `setting` reads the facility's settings (and may throw the SettingError
// of a malformed one), `env` the plain environment (for the default cache
// directory and the log level). Throws ProvisionError(Settings).
Settings read_settings(const Lookup& setting, const Lookup& env, bool windows);

std::filesystem::path default_cache_dir(const Lookup& env, bool windows);

// The version named for this Chrome's MAJOR.MINOR.BUILD, or nothing.
// Throws ProvisionError(Mirror) when the document is not one of its kind.
std::optional<Version> pick_from_builds(const nlohmann::json& doc, const Version& chrome);
// The version named for this Chrome's milestone, or nothing.
std::optional<Version> pick_from_milestones(const nlohmann::json& doc, const Version& chrome);

using JsonFetch = std::function<nlohmann::json(const std::string& url)>;
// Exact build first, then the milestone. Throws ProvisionError(NoBuild).
Version resolve_driver_version(const Version& chrome, const std::string& json_base, const JsonFetch& fetch);

std::string download_url(const std::string& download_base, const Version& version, const std::string& platform);

// GET with the size limit and the errors worded for the facility. A 404
// comes back as nothing; every other failure throws ProvisionError.
std::optional<std::string> fetch(sys::HttpClient& http, const std::string& url, const std::string& ca_file,
                                 std::uint64_t limit, std::chrono::milliseconds timeout);
nlohmann::json parse_json_document(const std::string& body, const std::string& url);

// ---- archive (provision_archive.cc)

// Checks every member name of the archive, then writes the one driver entry
// to {dir}/{driver_file_name} with the executable bit. Throws
// ProvisionError(Archive); nothing is written anywhere else.
std::filesystem::path extract_driver(std::string_view zip, const std::string& platform,
                                     const std::filesystem::path& dir);

// Runs the driver with --version; throws ProvisionError(DriverCheck) unless
// it answers as ChromeDriver `expected`.
void verify_driver(const std::filesystem::path& driver, const Version& expected);

// ---- cache (provision_cache.cc)

using sys::sha256_hex;

struct Manifest {
  std::string version;
  std::string sha256;
  std::string url;
  std::string platform;
};

struct CacheEntry {
  std::filesystem::path root;
  std::string platform;
  std::string build_key;  // of the Chrome the entry serves

  std::filesystem::path platform_dir() const;
  std::filesystem::path dir() const;
  std::filesystem::path driver() const;
  std::filesystem::path manifest() const;
  std::filesystem::path lock_file() const;
};

struct EntryState {
  enum class Kind { Absent, Valid, Corrupt } kind = Kind::Absent;
  std::string problem;  // why it is corrupt
  Manifest manifest;
};

// Whether the entry is whole: its manifest reads, the driver is a regular
// file and its SHA-256 is the manifest's.
EntryState check_entry(const CacheEntry& entry);

// Renames a corrupt entry out of the way; returns its new place.
std::filesystem::path set_aside(const CacheEntry& entry);

// A fresh folder beside the entries, on the same file system, removed again
// unless published.
class Staging {
 public:
  explicit Staging(const std::filesystem::path& parent);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  // Writes the manifest and renames the folder into the entry's place.
  void publish(const CacheEntry& entry, const Manifest& manifest);

 private:
  std::filesystem::path dir_;
  bool published_ = false;
};

// ---- the whole (provision.cc)

struct Logger {
  int level = 0;
  void info(const std::string& text) const;
};

// Cache first; under the entry's lock, resolve, download, check, publish.
std::string provision_chromedriver(const std::string& chrome_path, const Settings& settings,
                                   const sys::HostPlatform& host, sys::HttpClient& http);

}  // namespace quillomat::provision::detail
