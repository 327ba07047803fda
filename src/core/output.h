#pragma once
// Progress lines on standard output. Some lines must reach the host at once
// (flushed); the others may wait in the buffer until the next flushed line or
// the end of the run.
//
// Hosts read these lines one by one, so a line is always one line: text
// from outside (a key, a user id, a file name, a page's or a driver's
// words) cannot end it early, forge the next one or move the terminal.

#include <cstdio>
#include <string>
#include <string_view>

namespace quillomat {

// The text as one line without control characters: LF, CR and tab as \n,
// \r and \t, other C0 bytes and DEL as \xNN, C1 controls, the line and
// paragraph separators and the bidirectional controls as \uNNNN, and each
// byte that is not valid UTF-8 as \xNN. Everything else, a backslash too
// (Windows paths), is left as it is.
std::string printable(std::string_view text);

class Progress {
 public:
  explicit Progress(std::FILE* out) : out_(out) {}
  // One line, made printable.
  void line(std::string_view text);          // buffered
  void flushed(std::string_view text);       // written through at once
  // The tool's own text of several lines (help, a JSON listing): each line
  // printable.
  void lines(std::string_view text);
  void flush();

 private:
  std::FILE* out_;
};

// The run's printer, writing to standard output.
Progress& progress();

// "Error: {message}" on standard error, the message printable.
void print_error(std::string_view message);

}  // namespace quillomat
