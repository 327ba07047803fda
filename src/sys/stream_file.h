#pragma once
// A file that a host reads while the run writes it (a status stream): every
// write goes out at once and whole, and a reader that went away never ends
// the run.

#include <memory>
#include <string>
#include <string_view>

namespace quillomat::sys {

class StreamFile {
 public:
  // Creates or truncates `path` (on Linux also a /dev/fd/N a host handed
  // over). The descriptor is not inherited by the processes the run starts.
  // Throws SysError with the cause.
  static std::unique_ptr<StreamFile> open(const std::string& path);
  virtual ~StreamFile() = default;
  // Writes all of `data`, in one system call where it fits; false when the
  // reader is gone or the write failed.
  virtual bool write_all(std::string_view data) = 0;
};

}  // namespace quillomat::sys
