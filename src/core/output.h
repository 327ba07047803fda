#pragma once
// Progress lines on standard output. Some lines must reach the host at once
// (flushed); the others may wait in the buffer until the next flushed line or
// the end of the run.

#include <cstdio>
#include <string_view>

namespace quillomat {

class Progress {
 public:
  explicit Progress(std::FILE* out) : out_(out) {}
  void line(std::string_view text);          // buffered
  void flushed(std::string_view text);       // written through at once
  void flush();

 private:
  std::FILE* out_;
};

// The run's printer, writing to standard output.
Progress& progress();

}  // namespace quillomat
