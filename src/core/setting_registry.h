#pragma once
// The tool's settings in one table, and the values a run reads for them
// once, before anything uses them: each with where it came from and, for a
// value the tool cannot use, why. The error waits with its setting until
// the run first needs the value, so that it is reported where it always was.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace quillomat {

// In the table's order.
enum class Setting {
  StorageDir,
  ChromeDriverPath,
  ChromePath,
  DebugHeadless,
  ChromeSandbox,
  ProfileDir,
  DriverJsonUrl,
  DriverDownloadUrl,
  DriverCaFile,
  DriverOffline,
  DriverCacheDir,
  DriverLockWait,
  SessionLockWait,
  Locators,
  TakeOver,
  Waits,
  Pace,
  PaceWait,
  BrowserMaxMb,
  InboxDays,
};

// Where a setting may be given.
enum class SettingSource {
  // The environment; config.env is not asked (WHATSAPP_STORAGE_DIR names
  // the folder that holds it).
  Environment,
  // The environment, and a config.env line naming it ends the run: it
  // chooses what the tool runs, which files it trusts or which chat it
  // writes to, and whoever can write to the storage directory must not.
  EnvironmentNotConfig,
  EnvironmentThenConfig,
};

// Where the value in effect came from.
enum class SettingOrigin { Environment, ConfigEnv, Default };
// "environment", "config.env", "default".
const char* origin_name(SettingOrigin origin);

struct SettingSpec {
  Setting id;
  std::string_view name;
  SettingSource source;
  // The value when the setting is unset or empty, as users are told it;
  // nullptr where the tool has none and finds its own way, which
  // default_text then tells.
  const char* default_value;
  std::string_view default_text;
  // Throws SettingError for a non-empty value the tool cannot use; nullptr:
  // any value will do.
  void (*check)(std::string_view setting, std::string_view value);
  std::string_view help;
};

std::span<const SettingSpec> setting_table();
const SettingSpec& setting_spec(Setting id);
// Nothing for a name that is no setting.
const SettingSpec* find_setting(std::string_view name);

class SettingValues {
 public:
  struct Entry {
    const SettingSpec* spec = nullptr;
    SettingOrigin origin = SettingOrigin::Default;
    // As read (untrimmed from the environment, possibly empty from
    // config.env), else the default; nothing: unset without a default.
    std::optional<std::string> value;
    std::optional<std::string> error;  // why the tool cannot use the value
  };

  // WHATSAPP_STORAGE_DIR first, from the environment only, since config.env
  // lies in that directory; then every other setting from the environment
  // when set and non-empty, else from config.env where the table allows it.
  // A malformed value is kept with its error, which the getters throw. A
  // config.env that cannot be trusted or that names a setting it may not
  // give is kept as config_error, and none of its values is used.
  static SettingValues read();

  // Why config.env was refused; nothing when it was read or is absent.
  const std::optional<std::string>& config_error() const { return config_error_; }
  // Throws SettingError for config_error, else for the first malformed
  // setting: what every run checks before it starts anything.
  void check() const;

  const std::string& storage_dir() const { return storage_dir_; }
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry& entry(Setting id) const;
  // The first malformed setting in the table's order, or nullptr.
  const Entry* first_malformed() const;

  // The value given, also an empty one; nothing when unset. Unchecked.
  std::optional<std::string> given(Setting id) const;
  // The value in effect: the one given unless empty, else the default;
  // nothing without either. Throws the setting's SettingError when the
  // value given is malformed.
  std::optional<std::string> value(Setting id) const;
  // The same by name (the provisioning facility asks so); throws
  // std::invalid_argument for a name that is no setting.
  std::optional<std::string> value(std::string_view name) const;

  WaitMode waits() const;
  bool take_over() const;
  ChromeSandbox chrome_sandbox() const;
  bool headless() const;

  // {name: {"value": ..., "origin": ...}, ...} in the table's order; value
  // null for one unset without a default.
  nlohmann::ordered_json to_json() const;

 private:
  std::string storage_dir_;
  std::optional<std::string> config_error_;
  std::vector<Entry> entries_;  // one per row of the table, in its order
};

}  // namespace quillomat
