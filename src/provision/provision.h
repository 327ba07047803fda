#pragma once
// provision/: fetching, checking and caching a ChromeDriver that fits the
// installed Chrome.
//
// Obtains a ChromeDriver that fits the installed Chrome: resolved through the
// Chrome for Testing version documents, downloaded over verified HTTPS,
// checked, and kept in a per-user cache.

#include <optional>
#include <string>

#include "core/setting_registry.h"
#include "sys/error.h"
#include "sys/url_mask.h"

namespace quillomat::provision {

// The facility's name as progress lines show it.
inline constexpr const char* kProvisionerName = "quillomat-driver-provisioner";
// The environment variable that sets the facility's log level (0 = silent).
inline constexpr const char* kProvisionerLogEnv = "QUILLOMAT_PROVISIONER_LOG_LEVEL";

// Settings, read like the tool's others (environment, then config.env) into
// the run's SettingValues.
inline constexpr const char* kDriverJsonUrlSetting = "QUILLOMAT_DRIVER_JSON_URL";
inline constexpr const char* kDriverDownloadUrlSetting = "QUILLOMAT_DRIVER_DOWNLOAD_URL";
inline constexpr const char* kDriverCaFileSetting = "QUILLOMAT_DRIVER_CA_FILE";
inline constexpr const char* kDriverOfflineSetting = "QUILLOMAT_DRIVER_OFFLINE";
inline constexpr const char* kDriverCacheDirSetting = "QUILLOMAT_DRIVER_CACHE_DIR";
inline constexpr const char* kDriverLockWaitSetting = "QUILLOMAT_DRIVER_LOCK_WAIT";

class ProvisionError : public Error {
 public:
  enum class Kind {
    Settings,     // a setting of the facility is unusable
    Chrome,       // no Chrome, or its version cannot be read
    Platform,     // no ChromeDriver is published for this machine
    Network,      // the mirror cannot be reached, or the transfer broke off
    Tls,          // the mirror's certificate did not verify
    Mirror,       // the mirror answered with something unusable
    NoBuild,      // no ChromeDriver version fits this Chrome
    NoDriver,     // the version exists, but not for this platform
    Archive,      // the downloaded archive is damaged or unsafe
    DriverCheck,  // the extracted driver does not answer as the resolved version
    Cache,        // the cache directory cannot be used
    Lock,         // another run holds the install lock for too long
    Offline,      // offline, and the cache has no fitting driver
  };
  // A mirror's address in the message shows no credentials.
  ProvisionError(Kind kind, const std::string& what) : Error(sys::mask_url_credentials(what)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

const char* kind_name(ProvisionError::Kind kind);

// The path of a ChromeDriver executable for the Chrome at `chrome_path`
// (nothing: no Chrome was found), with the facility's settings from
// `settings`. Throws ProvisionError naming the cause and the next step when
// no driver can be had (Settings for a malformed setting).
std::string provision_chromedriver(const std::optional<std::string>& chrome_path, const SettingValues& settings);

}  // namespace quillomat::provision
