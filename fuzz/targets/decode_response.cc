// decode_response: the first two bytes give the HTTP status, the rest is
// the body. Only its typed errors may come out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webdriver/webdriver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  namespace b = quillomat::webdriver;
  try {
    (void)b::decode_response(status, body);
    if (status < 200 || status >= 300) __builtin_trap();  // an error status never decodes as a value
  } catch (const b::WebDriverError& e) {
    if (status >= 200 && status < 300) __builtin_trap();
    (void)b::wd_code_name(e.code());
  } catch (const b::ProtocolError&) {
  }
  return 0;
}
