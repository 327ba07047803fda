/*
 * Without a registry, every lookup reports the value as missing.
 */
#include "sys/registry.h"

namespace quillomat::sys {

std::optional<std::string> registry_default_value(RegistryRoot, const std::string&) { return std::nullopt; }

}  // namespace quillomat::sys
