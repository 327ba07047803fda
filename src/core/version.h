#pragma once
// The tool's version, as CMake's project() gives it.

#include <string_view>

namespace quillomat {

std::string_view version();

}  // namespace quillomat
