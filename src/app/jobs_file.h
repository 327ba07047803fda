#pragma once
// A jobs file (--jobs): JSON Lines, one job an object, with fields named
// after the options. Each line is judged on its own: a bad one is that
// job's usage error, and the jobs around it go on.

#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/job.h"

namespace quillomat {

// A line longer than this is no job anyone wrote; it is refused unread.
inline constexpr std::size_t kMaxJobLineBytes = std::size_t{1} << 20;

struct JobLine {
  int line = 0;     // 1 for the first line of the input
  std::string key;  // as the line gives it, where it can be read
  std::optional<Job> job;
  std::string error;  // without a job: why, naming the line and the field
};

// Judges the lines of one input in order: a key given again for another
// message is refused there.
class JobLineParser {
 public:
  JobLine parse(std::string_view text, int line);

 private:
  // What each key of the input was first given for.
  std::map<std::string, std::string> messages_;
};

// The lines of a jobs file or of standard input, as they arrive.
class JobsInput {
 public:
  // "-" is standard input; a file that cannot be opened throws SysError.
  static std::unique_ptr<JobsInput> open(const std::string& path);
  ~JobsInput();
  JobsInput(const JobsInput&) = delete;
  JobsInput& operator=(const JobsInput&) = delete;

  // The next line without its line end; nothing at the end of the input.
  // An overlong line comes back empty with `overlong` set. Blocks until a
  // line has arrived.
  std::optional<std::string> next_line(bool& overlong);
  // Throws SysError when reading failed (not at a plain end).
  void check_read_error() const;

 private:
  JobsInput(std::unique_ptr<std::istream> owned, std::istream& in, std::string path);
  std::unique_ptr<std::istream> owned_;
  std::istream& in_;
  std::string path_;
};

}  // namespace quillomat
