#pragma once
// The Windows registry, read-only. Elsewhere every lookup finds nothing.

#include <optional>
#include <string>

namespace quillomat::sys {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The default (unnamed) value of a key as UTF-8, or nothing when the key or
// value is missing or unreadable.
std::optional<std::string> registry_default_value(RegistryRoot root, const std::string& key);

}  // namespace quillomat::sys
