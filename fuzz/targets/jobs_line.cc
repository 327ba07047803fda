// One line of a jobs file, as JobLineParser judges it: a line is a job or
// an error naming the line, never a crash, whatever its nesting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/jobs_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillomat::JobLineParser parser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = parser.parse(text, 1);
  if (first.job.has_value() == !first.error.empty()) __builtin_trap();
  // The same line again meets the key it gave before.
  const auto again = parser.parse(text, 2);
  if (again.job.has_value() == !again.error.empty()) __builtin_trap();
  return 0;
}
