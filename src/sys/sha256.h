#pragma once
// SHA-256 from the platform's crypto library (OpenSSL's libcrypto on Linux,
// CNG on Windows).

#include <string>
#include <string_view>

namespace quillomat::sys {

// The digest as 64 lower-case hex digits. Throws SysError if the library fails.
std::string sha256_hex(std::string_view data);

}  // namespace quillomat::sys
