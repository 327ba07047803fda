#pragma once
// Environment variables as UTF-8 text.

#include <optional>
#include <string>
#include <vector>

namespace quillomat::sys {

// Unset gives nothing; set-but-empty gives an empty text.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The user's home directory (HOME / USERPROFILE), empty when unknown.
std::string home_dir();

bool is_windows();

// The process arguments, argv[0] included, as UTF-8 (on Windows from the
// wide command line: argv there is in the ANSI code page).
std::vector<std::string> utf8_args(int argc, char** argv);

// Makes the console show the tool's UTF-8 output as such (Windows); no-op
// elsewhere.
void use_utf8_console();

}  // namespace quillomat::sys
