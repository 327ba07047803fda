#include "app/show_settings.h"

#include <utility>

#include "core/output.h"

namespace quillomat {

std::optional<std::string> show_settings_conflict(const Options& options) {
  for (const auto& [given, name] :
       {std::pair{!options.phone.empty(), "--phone"}, std::pair{!options.message.empty(), "--message"},
        std::pair{!options.file.empty(), "--file"}, std::pair{options.close, "--close"},
        std::pair{!options.idempotency_key.empty(), "--idempotency-key"},
        std::pair{options.check_page, "--check-page"}}) {
    if (given) return std::string(name);
  }
  return std::nullopt;
}

std::string setting_line(const SettingValues::Entry& entry) {
  const SettingSpec& spec = *entry.spec;
  std::string line = "(" + std::string(origin_name(entry.origin)) + ") " + std::string(spec.name);
  if (entry.value && !entry.value->empty()) {
    line += " = " + *entry.value;
  } else {
    const std::string fallback = spec.default_value ? spec.default_value : std::string(spec.default_text);
    line += (entry.value ? " is empty: " : " is unset: ") + fallback;
  }
  if (entry.error) line += " (error: " + *entry.error + ")";
  return line;
}

void show_settings(const SettingValues& settings) {
  for (const auto& entry : settings.entries()) progress().line(setting_line(entry));
  if (const auto* bad = settings.first_malformed()) throw SettingError(*bad->error);
}

}  // namespace quillomat
