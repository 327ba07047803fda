/*
 * Holds the table of the tool's settings and reads them once into SettingValues. Each row gives a
 * setting's name, where it may come from, its default, its check and its help text. read() takes
 * the environment first, then asks config.env for the settings that may or must not come from it,
 * then fills in defaults and runs each row's check. Errors are stored instead of thrown, and
 * check() or value() raises them later. The table's rows must follow the Setting enumeration,
 * because every lookup by id indexes the table directly.
 */
#include "core/setting_registry.h"

#include <array>
#include <stdexcept>

#include "core/inbox_store.h"
#include "core/pacing.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/url_mask.h"

namespace quillomat {
namespace {

using Source = SettingSource;
// Environment: the environment only. EnvironmentNotConfig: the environment, and a config.env line
// naming it is an error. EnvironmentThenConfig: the environment, else config.env.
constexpr auto kEnvOnly = Source::Environment;
constexpr auto kEnvNotConfig = Source::EnvironmentNotConfig;
constexpr auto kEnvThenConfig = Source::EnvironmentThenConfig;

// These adapters drop the parsed result. They exist only so that a malformed value throws through
// the signature the table's check column takes, and read() records a SettingError they throw.
void check_sandbox(std::string_view, std::string_view value) { parse_chrome_sandbox(value); }
void check_https(std::string_view setting, std::string_view value) { parse_https_base(setting, value); }
void check_offline(std::string_view, std::string_view value) { parse_driver_offline(value); }
void check_lock_wait(std::string_view setting, std::string_view value) { parse_lock_wait(setting, value); }
void check_take_over(std::string_view, std::string_view value) { parse_take_over(value); }
void check_waits(std::string_view, std::string_view value) { parse_wait_mode(value); }
void check_pace(std::string_view setting, std::string_view value) { parse_pace(setting, value); }
void check_pace_wait(std::string_view setting, std::string_view value) { parse_pace_wait(setting, value); }
void check_browser_max_mb(std::string_view setting, std::string_view value) { parse_browser_max_mb(setting, value); }
void check_inbox_days(std::string_view setting, std::string_view value) { parse_inbox_days(setting, value); }

// Columns: id, variable name, allowed source, default value, description of a default that is
// computed elsewhere, check, help text.
constexpr std::array<SettingSpec, 20> kTable = {{
    {Setting::StorageDir, "WHATSAPP_STORAGE_DIR", kEnvOnly, nullptr,
     "/app/public/uploads/kOrvan if /app/public/uploads exists, else ~/kOrvan", nullptr,
     "storage directory: QR image, markers, config.env"},
    {Setting::ChromeDriverPath, "CHROME_DRIVER_PATH", kEnvNotConfig, nullptr, "the chromedriver on the PATH", nullptr,
     "ChromeDriver executable"},
    {Setting::ChromePath, "CHROME_PATH", kEnvNotConfig, nullptr, "search of the PATH and the usual install places",
     nullptr, "Chrome executable"},
    {Setting::DebugHeadless, "DEBUG_HEADLESS", kEnvThenConfig, "true", {}, nullptr, "false shows the browser window"},
    {Setting::ChromeSandbox, "QUILLOMAT_CHROME_SANDBOX", kEnvNotConfig, "auto", {}, check_sandbox,
     "Chrome's renderer sandbox: auto, on or off"},
    {Setting::ProfileDir, "QUILLOMAT_PROFILE_DIR", kEnvNotConfig, nullptr,
     "the profiles stay in the storage directory", nullptr, "folder for the browser profiles"},
    {Setting::DriverJsonUrl, "QUILLOMAT_DRIVER_JSON_URL", kEnvNotConfig, kDefaultDriverJsonUrl, {}, check_https,
     "where the ChromeDriver versions are looked up (HTTPS only)"},
    {Setting::DriverDownloadUrl, "QUILLOMAT_DRIVER_DOWNLOAD_URL", kEnvNotConfig, kDefaultDriverDownloadUrl, {},
     check_https, "where ChromeDriver downloads come from (HTTPS only)"},
    {Setting::DriverCaFile, "QUILLOMAT_DRIVER_CA_FILE", kEnvNotConfig, nullptr, "no extra CA file", nullptr,
     "extra CA file for a private mirror"},
    {Setting::DriverOffline, "QUILLOMAT_DRIVER_OFFLINE", kEnvThenConfig, "off", {}, check_offline,
     "1 or true: use the driver cache only"},
    {Setting::DriverCacheDir, "QUILLOMAT_DRIVER_CACHE_DIR", kEnvNotConfig, nullptr,
     "$XDG_CACHE_HOME/quillomat, ~/.cache/quillomat, %LOCALAPPDATA%\\quillomat", nullptr, "the driver cache"},
    {Setting::DriverLockWait, "QUILLOMAT_DRIVER_LOCK_WAIT", kEnvThenConfig, "300", {}, check_lock_wait,
     "seconds to wait for another run that is fetching the same driver"},
    {Setting::SessionLockWait, "QUILLOMAT_SESSION_LOCK_WAIT", kEnvOnly, "300", {}, check_lock_wait,
     "seconds to wait for another run of the same session"},
    {Setting::Locators, "QUILLOMAT_LOCATORS", kEnvNotConfig, nullptr, "the built-in locators", nullptr,
     "JSON file whose entries replace built-in page locators"},
    {Setting::TakeOver, "QUILLOMAT_TAKE_OVER", kEnvThenConfig, "off", {}, check_take_over,
     "on: click \"Use here\" when the client is open in another window"},
    {Setting::Waits, "QUILLOMAT_WAITS", kEnvThenConfig, "fixed", {}, check_waits,
     "fixed pauses, or adaptive: each pause waits for what it leaves time for"},
    // A session's long life: the host's pace limits and the browser's memory.
    {Setting::Pace, "QUILLOMAT_PACE", kEnvThenConfig, nullptr, "no limits", check_pace,
     "limits on sends, e.g. gap=5s,spread=2s,hour=30,day=200,new_day=20"},
    {Setting::PaceWait, "QUILLOMAT_PACE_WAIT", kEnvThenConfig, "0", {}, check_pace_wait,
     "seconds a send may wait for the pace limits before it ends paced"},
    {Setting::BrowserMaxMb, "QUILLOMAT_BROWSER_MAX_MB", kEnvThenConfig, nullptr, "never renewed", check_browser_max_mb,
     "MB of memory above which a run launches the session's browser anew"},
    {Setting::InboxDays, "QUILLOMAT_INBOX_DAYS", kEnvThenConfig, "7", {}, check_inbox_days,
     "days back that --inbox reads the chats the session sent a keyed message to"},
}};

// This runs at compile time, so a row added out of step with the enumeration fails the build
// instead of answering for the wrong setting.
constexpr bool in_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].id) != i) return false;
  }
  return true;
}
static_assert(in_order(), "the table's rows follow the Setting enumeration");

// This is valid only because in_order() holds.
std::size_t index_of(Setting id) { return static_cast<std::size_t>(id); }

// What a setting that config.env may not give decides.
const char* what_it_chooses(Setting id) {
  // The returned phrase completes the sentence "...: it " in read()'s refusal of a config.env
  // line.
  switch (id) {
    case Setting::ChromeDriverPath:
    case Setting::ChromePath: return "names the program the tool runs";
    case Setting::DriverJsonUrl:
    case Setting::DriverDownloadUrl: return "chooses where the ChromeDriver the tool runs comes from";
    case Setting::DriverCaFile: return "chooses which servers the ChromeDriver download trusts";
    case Setting::DriverCacheDir: return "chooses the folder whose ChromeDriver the tool runs";
    case Setting::ProfileDir: return "chooses where the browser keeps the account's login";
    case Setting::Locators: return "chooses what the tool clicks in the page, and so the chat it writes to";
    case Setting::ChromeSandbox: return "chooses whether the browser keeps its sandbox";
    default: return "chooses what the tool runs";
  }
}

}  // namespace

const char* origin_name(SettingOrigin origin) {
  switch (origin) {
    case SettingOrigin::Environment: return "environment";
    case SettingOrigin::ConfigEnv: return "config.env";
    case SettingOrigin::Default: return "default";
  }
  // Reached only with a value outside the three enumerators.
  return "default";
}

// The span views a static array, so it stays valid for the whole program.
std::span<const SettingSpec> setting_table() { return kTable; }

const SettingSpec& setting_spec(Setting id) { return kTable[index_of(id)]; }

// Linear, case-sensitive match on the exact variable name. It returns null for an unknown name.
const SettingSpec* find_setting(std::string_view name) {
  for (const auto& spec : kTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Malformed values and config.env problems are kept in the result rather than thrown, so a caller
// can still list every setting before check() reports them.
SettingValues SettingValues::read() {
  SettingValues s;
  for (const auto& spec : kTable) {
    Entry e;
    e.spec = &spec;
    // Set but empty counts as unset.
    if (auto env = sys::get_env(std::string(spec.name)); env && !env->empty()) {
      e.origin = SettingOrigin::Environment;
      e.value = std::move(env);
    }
    s.entries_.push_back(std::move(e));
  }

  // The storage directory must be settled first, because config.env is read from it. Since
  // StorageDir is environment-only, config.env cannot move itself.
  Entry& storage = s.entries_[index_of(Setting::StorageDir)];
  if (!storage.value) storage.value = default_storage_dir();
  s.storage_dir_ = *storage.value;

  // The settings config.env may not give are looked up too, also when the
  // environment gives them: a line naming one is refused, not passed over.
  std::vector<std::string> keys;
  // keys and from_config run in parallel: values[i] answers from_config[i].
  std::vector<Entry*> from_config;
  for (auto& e : s.entries_) {
    // Environment-only rows are never asked for. An EnvironmentThenConfig row that the environment
    // already set is skipped too, because the environment wins. EnvironmentNotConfig rows are
    // always asked for, even when set in the environment.
    if (e.spec->source == SettingSource::Environment) continue;
    if (e.value && e.spec->source == SettingSource::EnvironmentThenConfig) continue;
    keys.emplace_back(e.spec->name);
    from_config.push_back(&e);
  }
  // If get_config_values throws, values stays empty, so both loops below do nothing and every
  // entry keeps its environment value or its default.
  std::vector<std::optional<std::string>> values;
  try {
    values = get_config_values(keys, s.storage_dir_);
  } catch (const SettingError& e) {
    s.config_error_ = e.what();
  }
  // Forbidden lines are all looked for before any value is taken. One forbidden line therefore
  // means no config.env value is applied at all.
  for (std::size_t i = 0; i < values.size() && !s.config_error_; ++i) {
    if (values[i] && from_config[i]->spec->source == SettingSource::EnvironmentNotConfig) {
      const SettingSpec& spec = *from_config[i]->spec;
      s.config_error_ = std::string(spec.name) + " may not be set in " +
                        sys::path_text(sys::u8path(s.storage_dir_) / "config.env") + ": it " +
                        what_it_chooses(spec.id) +
                        ", and whoever can write to the storage directory must not; set it in the environment "
                        "the host starts the tool with, and remove the line";
    }
  }
  // Only EnvironmentThenConfig rows without an environment value can reach here with a value,
  // since a value on any other row was refused above.
  for (std::size_t i = 0; i < values.size() && !s.config_error_; ++i) {
    if (!values[i]) continue;
    from_config[i]->origin = SettingOrigin::ConfigEnv;
    from_config[i]->value = std::move(values[i]);
  }

  // Defaults are never checked. StorageDir keeps the directory computed above, because its value
  // is already set.
  for (auto& e : s.entries_) {
    if (e.origin == SettingOrigin::Default) {
      if (!e.value && e.spec->default_value) e.value = e.spec->default_value;
      continue;
    }
    // A non-default origin always has a value. An empty one, such as a bare config.env line, is
    // not checked, because value() replaces it with the default.
    if (!e.spec->check || e.value->empty()) continue;
    try {
      e.spec->check(e.spec->name, *e.value);
    } catch (const SettingError& error) {
      e.error = error.what();
    }
  }
  return s;
}

// A config.env refusal is reported before any malformed value, and only the first malformed
// setting in table order is reported.
void SettingValues::check() const {
  if (config_error_) throw SettingError(*config_error_);
  if (const Entry* bad = first_malformed()) throw SettingError(*bad->error);
}

const SettingValues::Entry& SettingValues::entry(Setting id) const { return entries_[index_of(id)]; }

const SettingValues::Entry* SettingValues::first_malformed() const {
  for (const auto& e : entries_) {
    if (e.error) return &e;
  }
  return nullptr;
}

// Yields what the environment or config.env gave, even an empty string, and nothing for a default.
std::optional<std::string> SettingValues::given(Setting id) const {
  const Entry& e = entry(id);
  if (e.origin == SettingOrigin::Default) return std::nullopt;
  return e.value;
}

// A stored check error surfaces only when this setting is asked for. An empty given value falls
// back to the default, or to nothing if the row has none. For example, an empty QUILLOMAT_WAITS
// line yields "fixed".
std::optional<std::string> SettingValues::value(Setting id) const {
  const Entry& e = entry(id);
  if (e.error) throw SettingError(*e.error);
  if (e.value && e.value->empty()) {
    if (!e.spec->default_value) return std::nullopt;
    return std::string(e.spec->default_value);
  }
  return e.value;
}

std::optional<std::string> SettingValues::value(std::string_view name) const {
  const SettingSpec* spec = find_setting(name);
  // An unknown name is a programming error, kept apart from SettingError.
  if (!spec) throw std::invalid_argument("no setting is named " + std::string(name));
  return value(spec->id);
}

// Waits, TakeOver and ChromeSandbox each have a table default, so value() always returns a string
// here and the dereference holds.
WaitMode SettingValues::waits() const { return parse_wait_mode(*value(Setting::Waits)); }

bool SettingValues::take_over() const { return parse_take_over(*value(Setting::TakeOver)); }

ChromeSandbox SettingValues::chrome_sandbox() const { return parse_chrome_sandbox(*value(Setting::ChromeSandbox)); }

// DebugHeadless is passed as an optional, leaving headless_from_setting to decide on an absent
// value.
bool SettingValues::headless() const { return headless_from_setting(value(Setting::DebugHeadless)); }

// Shows each value as stored, before any empty value falls back to its default, with URL
// credentials masked. A missing value is null. Check errors are not included.
nlohmann::ordered_json SettingValues::to_json() const {
  auto out = nlohmann::ordered_json::object();
  for (const auto& e : entries_) {
    out[std::string(e.spec->name)] = {{"value", e.value ? nlohmann::ordered_json(sys::mask_url_credentials(*e.value))
                                                        : nullptr},
                                      {"origin", origin_name(e.origin)}};
  }
  return out;
}

}  // namespace quillomat
