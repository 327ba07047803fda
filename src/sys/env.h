#pragma once
// Environment variables as UTF-8 text.

#include <optional>
#include <string>

namespace quillomat::sys {

// Unset gives nothing; set-but-empty gives an empty text.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

// The user's home directory (HOME / USERPROFILE), empty when unknown.
std::string home_dir();

bool is_windows();

}  // namespace quillomat::sys
