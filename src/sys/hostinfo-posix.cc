/*
 * Platform facts for POSIX hosts: the kernel name and machine come from uname. File versions and
 * registry values do not exist here and always come back empty.
 */
#include "sys/hostinfo.h"

#include <sys/utsname.h>

namespace quillomat::sys {

HostPlatform host_platform() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return {u.sysname, u.machine};
}

std::optional<std::string> executable_file_version(const std::string&) { return std::nullopt; }

std::optional<std::string> registry_string_value(RegistryRoot, const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace quillomat::sys
