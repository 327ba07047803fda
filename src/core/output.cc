#include "core/output.h"

namespace quillomat {

void Progress::line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
}

void Progress::flushed(std::string_view text) {
  line(text);
  flush();
}

void Progress::flush() { std::fflush(out_); }

Progress& progress() {
  static Progress p(stdout);
  return p;
}

}  // namespace quillomat
