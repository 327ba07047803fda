#pragma once
// Base64 decoding (RFC 4648, standard alphabet, with padding), for the
// screenshots that WebDriver returns.

#include <string>
#include <string_view>

#include "sys/error.h"

namespace quillomat::webdriver {

// Strict: length a multiple of 4, only the alphabet, padding only at the end.
// Throws Error on bad input.
std::string base64_decode(std::string_view text);

}  // namespace quillomat::webdriver
