#pragma once
// Credentials in the addresses a text shows: a mirror may be given as
// https://user:password@host/..., and that password must not reach a
// progress line, an error or the status stream.

#include <string>
#include <string_view>

namespace quillomat::sys {

// The text with the user information of every scheme://user:pass@host
// address in it shown as "***" (https://***@host/...); the rest unchanged.
std::string mask_url_credentials(std::string_view text);

}  // namespace quillomat::sys
