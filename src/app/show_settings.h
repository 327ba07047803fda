#pragma once
// --show-settings: each setting as this run would take it, and from where.

#include <optional>
#include <string>

#include "core/setting_registry.h"

namespace quillomat {

// "(environment) QUILLOMAT_WAITS = adaptive"; one unset without a default
// or given empty says what the tool does instead, and a malformed one ends
// with its error.
std::string setting_line(const SettingValues::Entry& entry);

// Prints one line per setting, then throws the SettingError of the first
// malformed one, so that the exit status tells a script whether a run would
// accept them.
void show_settings(const SettingValues& settings);

}  // namespace quillomat
