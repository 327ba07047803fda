// get_config_value on the input as config.env.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/settings.h"

namespace {

// A plain array, so that the removal at exit never sees a destroyed string.
char dir_name[] = "/tmp/qm-fuzz-config-XXXXXX";

void remove_config_dir() {
  std::remove((std::string(dir_name) + "/config.env").c_str());
  rmdir(dir_name);
}

const std::string& config_dir() {
  static const std::string dir = [] {
    if (!mkdtemp(dir_name)) std::abort();
    std::atexit(remove_config_dir);
    return std::string(dir_name);
  }();
  return dir;
}

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(config_dir() + "/config.env", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* key : {"CHROME_DRIVER_PATH", "debug_headless"}) {
    std::optional<std::string> value;
    try {
      value = quillomat::get_config_value(key, config_dir());
    } catch (const quillomat::SettingError&) {
      // Only its size can make the tool's own file untrusted.
      if (size <= quillomat::kMaxConfigBytes) __builtin_trap();
      return 0;
    }
    if (!value) continue;
    // A value is one line of text, without the line's own end.
    if (value->find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (!valid_utf8(*value)) __builtin_trap();
  }
  return 0;
}
