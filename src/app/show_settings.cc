/*
 * Prints every setting with its origin and its value, or with the fallback the tool uses when it
 * is unset or empty. Credentials in URLs are masked. After all lines are printed, the first
 * malformed setting is thrown as a SettingError.
 */
#include "app/show_settings.h"

#include <utility>

#include "core/output.h"
#include "sys/url_mask.h"

namespace quillomat {

std::string setting_line(const SettingValues::Entry& entry) {
  const SettingSpec& spec = *entry.spec;
  std::string line = "(" + std::string(origin_name(entry.origin)) + ") " + std::string(spec.name);
  if (entry.value && !entry.value->empty()) {
    line += " = " + *entry.value;
  } else {
    // A concrete default_value takes precedence over the descriptive default_text.
    const std::string fallback = spec.default_value ? spec.default_value : std::string(spec.default_text);
    line += (entry.value ? " is empty: " : " is unset: ") + fallback;
  }
  if (entry.error) line += " (error: " + *entry.error + ")";
  // Masking covers the whole line, the error text included.
  return sys::mask_url_credentials(line);
}

void show_settings(const SettingValues& settings) {
  for (const auto& entry : settings.entries()) progress().line(setting_line(entry));
  if (const auto* bad = settings.first_malformed()) throw SettingError(*bad->error);
}

}  // namespace quillomat
