// A locator file (QUILLOMAT_LOCATORS): it replaces locators or is refused
// with a SettingError naming the file, never a crash, whatever its nesting.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/settings.h"
#include "sys/fs.h"
#include "webclient/locators.h"

namespace {

char dir_name[] = "/tmp/qm-fuzz-locators-XXXXXX";

void remove_dir() { std::filesystem::remove_all(dir_name); }

const std::string& locator_path() {
  static const std::string path = [] {
    if (!mkdtemp(dir_name)) std::abort();
    std::atexit(remove_dir);
    return std::string(dir_name) + "/locators.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wc = quillomat::webclient;
  quillomat::sys::write_file_private(locator_path(), std::string(reinterpret_cast<const char*>(data), size));
  wc::use_builtin_locators();
  try {
    wc::use_locator_file(locator_path());
    // What was taken is usable: every XPath locator is a text.
    for (const auto& e : wc::locator_table()) {
      if (e.kind == wc::LocatorKind::XPath && !wc::locator_value(e.id).is_string()) __builtin_trap();
    }
  } catch (const quillomat::SettingError& e) {
    if (std::string(e.what()).find(locator_path()) == std::string::npos) __builtin_trap();
  }
  return 0;
}
