/*
 * Finds or installs a ChromeDriver for the installed Chrome. A valid cache entry for the platform
 * and Chrome build key is used at once. Otherwise, under the entry's file lock, the cache is
 * checked again, a damaged entry is moved aside, the driver version is resolved online and its
 * archive downloaded. The driver is then extracted into staging, verified and published with a
 * manifest. The public overload turns the tool's settings and the environment into the facility's
 * Settings, then hands them on with the host platform and an HTTP client.
 */
#include "provision/provision.h"

#include <cstdio>
#include <system_error>

#include "core/output.h"
#include "core/settings.h"
#include "provision/provision_parts.h"
#include "sys/env.h"
#include "sys/filelock.h"
#include "sys/fs.h"

namespace quillomat::provision {

// Lower-case hyphenated names; "unknown" is reached only for a value outside the enum.
const char* kind_name(ProvisionError::Kind kind) {
  switch (kind) {
    case ProvisionError::Kind::Settings: return "settings";
    case ProvisionError::Kind::Chrome: return "chrome";
    case ProvisionError::Kind::Platform: return "platform";
    case ProvisionError::Kind::Network: return "network";
    case ProvisionError::Kind::Tls: return "tls";
    case ProvisionError::Kind::Mirror: return "mirror";
    case ProvisionError::Kind::NoBuild: return "no-build";
    case ProvisionError::Kind::NoDriver: return "no-driver";
    case ProvisionError::Kind::Archive: return "archive";
    case ProvisionError::Kind::DriverCheck: return "driver-check";
    case ProvisionError::Kind::Cache: return "cache";
    case ProvisionError::Kind::Lock: return "lock";
    case ProvisionError::Kind::Offline: return "offline";
  }
  return "unknown";
}

namespace detail {
namespace {

using Kind = ProvisionError::Kind;
using namespace std::chrono_literals;

// Each version document the resolver asks for is logged and fetched. A fetch that gives nothing is
// reported as HTTP 404 and raises a Mirror error naming the URL setting.
Version resolve_online(const Version& chrome, const Settings& settings, sys::HttpClient& http, const Logger& log) {
  return resolve_driver_version(chrome, settings.json_base, [&](const std::string& url) {
    log.info("reading " + url);
    auto body = fetch(http, url, settings.ca_file, kMaxJsonBytes, 30s);
    if (!body)
      throw ProvisionError(Kind::Mirror, url + " answered HTTP 404; check " + std::string(kDriverJsonUrlSetting));
    return parse_json_document(*body, url);
  });
}

}  // namespace

// A level of 0 or below keeps it silent. The text has URL credentials masked before it is made
// printable, and stderr is flushed so each line shows at once.
void Logger::info(const std::string& text) const {
  if (level <= 0) return;
  const std::string shown = printable(sys::mask_url_credentials(text));
  std::fprintf(stderr, "[%s] %s\n", kProvisionerName, shown.c_str());
  std::fflush(stderr);
}

std::string provision_chromedriver(const std::string& chrome_path, const Settings& settings,
                                   const sys::HostPlatform& host, sys::HttpClient& http) {
  const Logger log{settings.log_level};
  const Version chrome = chrome_version(chrome_path);
  // Nothing comes back for an OS and architecture with no published driver; that is a Platform
  // error.
  const auto platform = cft_platform(host.os, host.arch);
  if (!platform)
    throw ProvisionError(Kind::Platform, "no ChromeDriver is published for " + host.os + " on " + host.arch +
                                             "; install chromedriver yourself and set CHROME_DRIVER_PATH");
  log.info("Chrome " + chrome.text() + " on " + *platform);

  const CacheEntry entry{settings.cache_dir, *platform, chrome.build_key()};
  const std::string driver_path = sys::path_text(entry.driver());
  // Entries appear by rename only, so a whole one can be used unlocked.
  if (check_entry(entry).kind == EntryState::Kind::Valid) {
    log.info("cached: " + driver_path);
    return driver_path;
  }

  std::error_code ec;
  // The platform folder must exist before the lock is taken, and the staging folder is made inside
  // it later.
  std::filesystem::create_directories(entry.platform_dir(), ec);
  if (ec)
    throw ProvisionError(Kind::Cache, "cannot create the cache folder " + sys::path_text(entry.platform_dir()) + ": " +
                                          ec.message() + "; set " + kDriverCacheDirSetting + " to a writable folder");
  // Once emplaced, the lock is held until the function returns or throws.
  std::optional<sys::FileLock> lock;
  try {
    lock.emplace(entry.lock_file(), settings.lock_wait);
  } catch (const sys::LockTimeout&) {
    throw ProvisionError(Kind::Lock, "another run has been installing ChromeDriver for Chrome " + chrome.build_key() +
                                         " for over " +
                                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.lock_wait).count()) +
                                         " s (lock " + sys::path_text(entry.lock_file()) +
                                         "); let it finish or end it, then retry");
  } catch (const sys::SysError& e) {
    throw ProvisionError(Kind::Cache, std::string(e.what()) + "; set " + kDriverCacheDirSetting +
                                          " to a writable folder");
  }

  // Whoever held the lock may have installed it meanwhile.
  const EntryState state = check_entry(entry);
  if (state.kind == EntryState::Kind::Valid) {
    log.info("installed by another run: " + driver_path);
    return driver_path;
  }
  // A damaged entry is moved aside first, so the fresh install does not meet it.
  if (state.kind == EntryState::Kind::Corrupt) {
    const auto aside = set_aside(entry);
    log.info("damaged cache entry (" + state.problem + ") moved to " + sys::path_text(aside));
  }
  // Offline is checked only after both cache checks, so a driver already cached is still used
  // offline.
  if (settings.offline)
    throw ProvisionError(Kind::Offline, "no cached ChromeDriver for Chrome " + chrome.build_key() + " in " +
                                            sys::path_text(settings.cache_dir) + " and " + kDriverOfflineSetting +
                                            " is on; run once with network access, or set CHROME_DRIVER_PATH");

  const Version driver = resolve_online(chrome, settings, http, log);
  const std::string url = download_url(settings.download_base, driver, *platform);
  log.info("downloading " + url);
  auto zip = fetch(http, url, settings.ca_file, kMaxZipBytes, 300s);
  // A 404 for the archive means this version exists but has no build for this platform.
  if (!zip)
    throw ProvisionError(Kind::NoDriver, "ChromeDriver " + driver.text() + " is not published for " + *platform +
                                             " (" + url + " answered HTTP 404); install chromedriver yourself and "
                                             "set CHROME_DRIVER_PATH");

  Staging staging(entry.platform_dir());
  const auto extracted = extract_driver(*zip, *platform, staging.dir());
  // The archive's bytes are released before verifying and reading the extracted driver.
  zip.reset();
  verify_driver(extracted, driver);
  std::string content;
  try {
    // The driver is read back whole only to hash it for the manifest; a read failure is a Cache
    // error.
    content = sys::read_file(extracted);
  } catch (const sys::SysError& e) {
    throw ProvisionError(Kind::Cache, std::string(e.what()) + "; check the cache directory");
  }
  // The manifest keeps the driver's version, its SHA-256, the URL it came from and the platform.
  staging.publish(entry, Manifest{driver.text(), sha256_hex(content), url, *platform});
  log.info("installed ChromeDriver " + driver.text() + ": " + driver_path);
  return driver_path;
}

}  // namespace detail

std::string provision_chromedriver(const std::optional<std::string>& chrome_path, const SettingValues& settings) {
  // An empty path counts the same as no Chrome found.
  if (!chrome_path || chrome_path->empty())
    throw ProvisionError(ProvisionError::Kind::Chrome,
                         "Chrome was not found, so no fitting ChromeDriver can be chosen; install Google Chrome or "
                         "set CHROME_PATH in the environment");
  // Setting lookups from the tool's values, environment lookups and the Windows flag go to
  // read_settings, which raises Settings errors.
  const auto facility = detail::read_settings([&](const std::string& key) { return settings.value(key); },
                                              sys::get_env, sys::is_windows());
  auto http = sys::make_http_client();
  return detail::provision_chromedriver(*chrome_path, facility, sys::host_platform(), *http);
}

}  // namespace quillomat::provision
