// ZipReader on the input as an archive: every entry read, with a bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provision/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b = quillomat::provision;
  try {
    const b::ZipReader zip(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& entry : zip.entries()) {
      (void)b::zip_name_is_safe(entry.name);
      try {
        const auto content = zip.read(entry, 1 << 20);
        if (content.size() != entry.size) __builtin_trap();
      } catch (const b::ZipError&) {
      }
    }
  } catch (const b::ZipError&) {
  }
  return 0;
}
