#pragma once
// --show-settings: each setting as this run would take it, and from where.

#include <optional>
#include <string>

#include "app/options.h"
#include "core/setting_registry.h"

namespace quillomat {

// The first option given that --show-settings is not allowed with (it
// takes only --user-id and --status-file), as the command line spells it;
// nothing when there is none.
std::optional<std::string> show_settings_conflict(const Options& options);

// "(environment) QUILLOMAT_WAITS = adaptive"; one unset without a default
// or given empty says what the tool does instead, and a malformed one ends
// with its error.
std::string setting_line(const SettingValues::Entry& entry);

// Prints one line per setting, then throws the SettingError of the first
// malformed one, so that the exit status tells a script whether a run would
// accept them.
void show_settings(const SettingValues& settings);

}  // namespace quillomat
