#pragma once
// A file that another process on this machine (the browser) can read whole
// by its path. A regular file is that already. A pipe, a FIFO or a device
// can be read only once, as it comes, so it is first read to its end into a
// temporary file, which stands in for it until the holder goes away.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "sys/error.h"

namespace quillomat::sys {

struct StreamCopyLimits {
  // More than this from a stream is refused (a device that never ends).
  std::uint64_t max_bytes;
  // Refused when the stream gives nothing for this long, also a FIFO that
  // no writer opens.
  std::chrono::milliseconds idle;
};

class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(std::filesystem::path path, bool copied) : path_(std::move(path)), copied_(copied) {}
  ~ReadableFile();  // removes a copy
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  // The file itself, or the copy of the stream.
  const std::filesystem::path& path() const { return path_; }
  bool copied() const { return copied_; }

 private:
  void remove_copy() noexcept;
  std::filesystem::path path_;
  bool copied_ = false;
};

// Opens `source` to see that it can be read. A regular file is handed back
// as it is; anything else that reads (a pipe, a FIFO, a device, a file
// whose size the system reports as 0 while it has content, as in /proc) is
// copied into a new file in `copy_dir`, readable by its owner only. Throws
// SysError naming the cause for a directory, a file that cannot be opened or
// read, and a stream beyond the limits; no copy is left then. A stop request
// during the copy throws Interrupted. Windows: a file that is not a regular
// file is refused.
ReadableFile open_readable_file(const std::filesystem::path& source, const std::filesystem::path& copy_dir,
                                const StreamCopyLimits& limits);

}  // namespace quillomat::sys
