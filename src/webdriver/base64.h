#pragma once
// Base64, RFC 4648 standard alphabet, with padding.

#include <string>
#include <string_view>

#include "sys/error.h"

namespace quillomat::webdriver {

std::string base64_encode(std::string_view bytes);
// Appends the encoding to `out` (reserving once), for large payloads that are
// built into a bigger text without another copy.
void base64_encode(std::string_view bytes, std::string& out);
// Strict: length a multiple of 4, only the alphabet, padding only at the end.
// Throws Error on bad input.
std::string base64_decode(std::string_view text);

}  // namespace quillomat::webdriver
