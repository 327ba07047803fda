#pragma once
// Obtains a ChromeDriver that fits the installed Chrome.

#include <string>

namespace quillomat::browser {

// The facility's name as progress lines show it.
inline constexpr const char* kProvisionerName = "quillomat-driver-provisioner";
// The environment variable that sets the facility's log level (0 = silent).
inline constexpr const char* kProvisionerLogEnv = "QUILLOMAT_PROVISIONER_LOG_LEVEL";

// The path of a ChromeDriver executable; throws Error naming the cause and
// the next step when none can be had.
std::string provision_chromedriver();

}  // namespace quillomat::browser
