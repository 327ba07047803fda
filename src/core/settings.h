#pragma once
// core/: the ground every layer stands on: progress lines, settings, the
// session's identity and the Unicode tables.
//
// The storage directory and the settings (environment, then config.env).

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace quillomat {

// The storage directory without WHATSAPP_STORAGE_DIR:
// "/app/public/uploads/kOrvan" when "/app/public/uploads" exists; else
// {home}/kOrvan.
std::string default_storage_dir();

// The value of `key` in {storage_dir}/config.env, possibly empty, or nothing
// when the file is missing or has no such key. The file is read only when
// it can be trusted (see sys/owned_file.h: no link, a regular file of at most
// kMaxConfigBytes, and on POSIX owned by the running user or root, writable
// by the owner only, in a folder others cannot write to unless sticky);
// otherwise, or when it cannot be read, throws SettingError naming the file
// and the rule.
inline constexpr std::uint64_t kMaxConfigBytes = 64u << 10;
std::optional<std::string> get_config_value(const std::string& key, const std::string& storage_dir);
// The same for several keys, from one reading of the file.
std::vector<std::optional<std::string>> get_config_values(const std::vector<std::string>& keys,
                                                          const std::string& storage_dir);

// The warning line for profiles kept in the storage directory when a folder
// on its absolute path has a name that web servers serve by default
// (public, htdocs, www, wwwroot, html; any case), else nothing.
std::optional<std::string> web_served_profiles_warning(const std::string& storage_dir);

// DEBUG_HEADLESS: headless unless the value, lower-cased, is "false".
bool headless_from_setting(const std::optional<std::string>& value);

// The text of the "Driver Path: " line: "None" for no value, else the value.
std::string driver_path_display(const std::optional<std::string>& value);

// A setting whose value the tool cannot use: a run again with the same
// settings fails the same way.
class SettingError : public Error {
 public:
  using Error::Error;
};

// A lock-wait setting: a whole number of seconds, digits only, at most
// kMaxLockWaitSeconds; an empty value counts as absent (nothing). Throws
// SettingError naming the setting and the value otherwise, so that a typo is
// not taken for the default.
inline constexpr long long kMaxLockWaitSeconds = 2147483647;
std::optional<std::chrono::seconds> parse_lock_wait(std::string_view setting, std::string_view value);

// A setting that takes one of a few words: the word (case does not matter)
// as `choices` spells it, the first choice when the value is empty or
// absent. Throws SettingError naming the setting, the value and the choices
// otherwise.
std::string parse_choice(std::string_view setting, const std::optional<std::string>& value,
                         std::initializer_list<std::string_view> choices);

// QUILLOMAT_WAITS: whether the run gives the page fixed times (as always)
// or waits for what each pause is for. "fixed" or "adaptive", in any case;
// an empty value is Fixed. Throws SettingError otherwise.
enum class WaitMode { Fixed, Adaptive };
WaitMode parse_wait_mode(std::string_view value);
const char* wait_mode_name(WaitMode mode);

// QUILLOMAT_TAKE_OVER: "off" or "on", in any case; an empty value is off.
// Throws SettingError otherwise.
bool parse_take_over(std::string_view value);

// QUILLOMAT_BROWSER_MAX_MB: a whole number of megabytes, 1 to 1048576.
// Throws SettingError naming the setting otherwise.
long parse_browser_max_mb(std::string_view setting, std::string_view value);

// QUILLOMAT_DRIVER_JSON_URL, QUILLOMAT_DRIVER_DOWNLOAD_URL: an https://
// address with something after the scheme, returned without trailing
// slashes. Throws SettingError naming the setting otherwise: certificate
// checks only mean something over TLS.
std::string parse_https_base(std::string_view setting, std::string_view value);
inline constexpr const char* kDefaultDriverJsonUrl = "https://googlechromelabs.github.io/chrome-for-testing";
inline constexpr const char* kDefaultDriverDownloadUrl = "https://storage.googleapis.com/chrome-for-testing-public";

// QUILLOMAT_DRIVER_OFFLINE: 1/true/yes/on or 0/false/no/off, in any case;
// an empty value is off. Throws SettingError otherwise.
bool parse_driver_offline(std::string_view value);

// QUILLOMAT_CHROME_SANDBOX: whether the launched Chrome keeps its renderer
// sandbox. Auto keeps it where it can start (see the browser host).
enum class ChromeSandbox { Auto, On, Off };

// "auto", "on" or "off", in any case; an empty value is Auto. Throws
// SettingError naming the setting and the value otherwise.
ChromeSandbox parse_chrome_sandbox(std::string_view value);

}  // namespace quillomat
