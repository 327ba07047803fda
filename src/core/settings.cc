/*
 * Reads the storage directory's default, the values in config.env and single setting values,
 * throwing SettingError for a value the tool cannot use. get_config_values reads config.env once
 * through sys::read_owned_file, which refuses a file that fails the trust checks. It splits the
 * file into lines that parse_line turns into lower-cased keys and unquoted values, and the first
 * line for each key wins. The word-valued settings share parse_choice, so they accept any case,
 * take their first word when empty and report errors the same way.
 */
#include "core/settings.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/unicode.h"
#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/owned_file.h"
#include "sys/url_mask.h"

namespace quillomat {
namespace {

namespace fs = std::filesystem;

// Why config.env must pass the checks: the storage directory is often a
// web-served upload folder, and the file sets how the tool behaves.
constexpr const char* kConfigRule =
    "config.env is read only when it can be trusted: a regular file (no link, FIFO or device) of at most 64 KiB, "
    "owned by the user running the tool or root, writable by its owner only, in a folder that others cannot write "
    "to (or that is sticky)";

// Keys are compared after this on both sides, so "Quillomat_Waits" in the file matches a request
// for "QUILLOMAT_WAITS".
std::u32string lower(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) c = unicode::to_lower(c);
  return out;
}

// The key (lower-cased) and value of a setting's line, or nothing for a
// comment, a blank line or one without "=".
std::optional<std::pair<std::u32string, std::string>> parse_line(std::string_view raw) {
  const std::u32string line = unicode::trim(unicode::decode_utf8_lossy(raw));
  if (line.empty() || line.front() == U'#') return std::nullopt;
  const std::size_t eq = line.find(U'=');
  if (eq == std::u32string::npos) return std::nullopt;
  // Splits at the first "=", so later ones stay in the value: " Quillomat_Waits = adaptive " gives
  // key "quillomat_waits" and value "adaptive".
  std::u32string key = lower(unicode::trim(std::u32string_view(line).substr(0, eq)));
  std::u32string value = unicode::trim(std::u32string_view(line).substr(eq + 1));
  // Strips one pair of matching quotes only: "'on'" gives on, while a lone quote or a mismatched
  // pair like "a' stays as written.
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == U'"' || value.front() == U'\'')) {
    value = value.substr(1, value.size() - 2);
  }
  return std::pair{std::move(key), unicode::encode_utf8(value)};
}

}  // namespace

std::string default_storage_dir() {
  std::error_code ec;
  const fs::path uploads = sys::u8path("/app/public/uploads");
  // With the error code, a failed check reads as absent and falls through to the home directory
  // instead of throwing.
  if (fs::exists(uploads, ec)) return sys::path_text(uploads / "kOrvan");
  return sys::path_text(sys::u8path(sys::home_dir()) / "kOrvan");
}

std::optional<std::string> get_config_value(const std::string& key, const std::string& storage_dir) {
  // front() always exists here: the result has one slot per key, and one key was passed.
  return get_config_values({key}, storage_dir).front();
}

std::vector<std::optional<std::string>> get_config_values(const std::vector<std::string>& keys,
                                                          const std::string& storage_dir) {
  std::vector<std::optional<std::string>> values(keys.size());
  // With no keys asked for, the file is never opened, so an untrusted config.env raises nothing.
  if (keys.empty()) return values;
  const fs::path path = sys::u8path(storage_dir) / "config.env";
  std::optional<std::string> content;
  try {
    content = sys::read_owned_file(path, {kMaxConfigBytes, false, true});
  } catch (const sys::SysError& e) {  // FileRefused among them
    // The refusal keeps the system's reason and adds the rule, so the message tells what to
    // change.
    throw SettingError(std::string(e.what()) + "; " + kConfigRule);
  }
  if (!content) return values;

  std::vector<std::u32string> wanted;
  for (const auto& key : keys) wanted.push_back(lower(unicode::decode_utf8_lossy(key)));
  std::string_view rest(*content);
  // Skips a UTF-8 byte order mark; otherwise it would become part of the first key, and that key
  // would never match.
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  // A line ends at LF or CR; CRLF yields an extra empty line, which the
  // skipping rules drop anyway. The first line of a key wins.
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    if (auto setting = parse_line(rest.substr(0, end))) {
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        // A key already found, even with an empty value, is not replaced by a later line.
        if (!values[i] && wanted[i] == setting->first) values[i] = setting->second;
      }
    }
    // The last line may lack an ending: substr with npos takes the rest, and the loop stops here.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return values;
}

std::optional<std::string> web_served_profiles_warning(const std::string& storage_dir) {
  std::error_code ec;
  // If the path cannot be made absolute, only the parts of the path as given are checked.
  fs::path path = fs::absolute(sys::u8path(storage_dir), ec);
  if (ec) path = sys::u8path(storage_dir);
  // Normalising first drops ".." steps, so "/srv/www/../data" checks /srv/data and gives no
  // warning.
  for (const auto& part : path.lexically_normal()) {
    const std::string name = unicode::ascii_lower(sys::path_text(part));
    if (name == "public" || name == "htdocs" || name == "www" || name == "wwwroot" || name == "html") {
      return "Warning: the browser profiles in " + storage_dir +
             " hold the service's login and lie in a web-served folder; set QUILLOMAT_PROFILE_DIR to keep them "
             "elsewhere.";
    }
  }
  return std::nullopt;
}

bool headless_from_setting(const std::optional<std::string>& value) {
  if (!value) return true;
  // Only "false" in some case turns headless off; "0", "no" or " false" with a space keep it on.
  return lower(unicode::decode_utf8_lossy(*value)) != U"false";
}

std::string driver_path_display(const std::optional<std::string>& value) { return value ? *value : "None"; }

std::optional<std::chrono::seconds> parse_lock_wait(std::string_view setting, std::string_view value) {
  if (value.empty()) return std::nullopt;
  long long seconds = 0;
  // Digits only, so "-5", "+5" and " 5" fail. The loop stops as soon as the total passes the
  // maximum, so it cannot overflow: "007" gives 7.
  bool ok = value.find_first_not_of("0123456789") == std::string_view::npos;
  for (char c : value) {
    if (!ok) break;
    seconds = seconds * 10 + (c - '0');
    ok = seconds <= kMaxLockWaitSeconds;
  }
  if (!ok) {
    throw SettingError(std::string(setting) + " is \"" + std::string(value) +
                       "\"; give a whole number of seconds (0 to " + std::to_string(kMaxLockWaitSeconds) + ")");
  }
  return std::chrono::seconds(seconds);
}

std::string parse_choice(std::string_view setting, const std::optional<std::string>& value,
                         std::initializer_list<std::string_view> choices) {
  // Callers must pass at least one choice, since an empty or absent value takes the first.
  if (!value || value->empty()) return std::string(*choices.begin());
  std::string listed;
  std::size_t i = 0;
  for (std::string_view choice : choices) {
    // Byte by byte: a decoding that drops a stray byte must not make a word.
    if (unicode::ascii_lower(*value) == unicode::ascii_lower(choice)) return std::string(choice);
    // Builds the list for the error: "fixed or adaptive" for two choices, "auto, on or off" for
    // three.
    listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(choice);
    ++i;
  }
  throw SettingError(std::string(setting) + " is \"" + *value + "\"; give " + listed);
}

WaitMode parse_wait_mode(std::string_view value) {
  return parse_choice("QUILLOMAT_WAITS", std::string(value), {"fixed", "adaptive"}) == "adaptive" ? WaitMode::Adaptive
                                                                                                  : WaitMode::Fixed;
}

const char* wait_mode_name(WaitMode mode) { return mode == WaitMode::Adaptive ? "adaptive" : "fixed"; }

ChromeSandbox parse_chrome_sandbox(std::string_view value) {
  const std::string word = parse_choice("QUILLOMAT_CHROME_SANDBOX", std::string(value), {"auto", "on", "off"});
  // parse_choice has already refused anything else, so auto is the only word left.
  return word == "on" ? ChromeSandbox::On : word == "off" ? ChromeSandbox::Off : ChromeSandbox::Auto;
}

bool parse_take_over(std::string_view value) {
  return parse_choice("QUILLOMAT_TAKE_OVER", std::string(value), {"off", "on"}) == "on";
}

std::string parse_https_base(std::string_view setting, std::string_view value) {
  std::string url(value);
  if (unicode::ascii_lower(url.substr(0, 8)) != "https://" || url.size() <= 8) {
    throw SettingError(std::string(setting) + " must be an https:// address, not \"" + sys::mask_url_credentials(url) +
                       "\"; fix it in the environment");
  }
  while (url.size() > 8 && url.back() == '/') url.pop_back();
  return url;
}

bool parse_driver_offline(std::string_view value) {
  const std::string word = unicode::ascii_lower(value);
  if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") return false;
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  throw SettingError("QUILLOMAT_DRIVER_OFFLINE is \"" + std::string(value) + "\"; use 1 (cache only) or 0");
}

long parse_browser_max_mb(std::string_view setting, std::string_view value) {
  long mb = 0;
  // Seven digits at most keep the total at 9999999, so it fits in a long. The range is then
  // checked: "0" fails, and "0001" gives 1.
  bool ok = !value.empty() && value.size() <= 7 && value.find_first_not_of("0123456789") == std::string_view::npos;
  for (char c : value) {
    if (!ok) break;
    mb = mb * 10 + (c - '0');
  }
  if (!ok || mb < 1 || mb > 1048576) {
    throw SettingError(std::string(setting) + " is \"" + std::string(value) +
                       "\"; give a whole number of megabytes (1 to 1048576)");
  }
  return mb;
}

}  // namespace quillomat
