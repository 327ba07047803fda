#pragma once
// Reading a file that someone else may have put in the tool's place: the
// storage directory can be a web-served upload folder. Every check is made
// on the open descriptor, so the file judged is the file read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace quillomat::sys {

struct OwnedFileRules {
  // A larger file is refused before any of it is read.
  std::uint64_t max_bytes = 1u << 20;
  // A symbolic link in the file's own name is followed only when the name
  // is the host's choice (a setting), never where the tool owns the name.
  bool follow_link = false;
  // POSIX: the file belongs to the running user or root, neither group nor
  // others may write it, and its folder is not writable by others unless it
  // is sticky (as OpenSSH's StrictModes). Windows: not checked.
  bool trusted_owner = false;
};

// A file that breaks one of the rules; the message names the file and the
// rule.
class FileRefused : public SysError {
 public:
  using SysError::SysError;
};

// The whole content of the regular file at `path`, or nothing when nothing
// is there. Opened without blocking, so a FIFO cannot hold the caller.
// Throws FileRefused for a link (unless followed), anything but a regular
// file, a file over the size or, with `trusted_owner`, an untrusted owner,
// mode or folder; SysError when it cannot be opened or read.
std::optional<std::string> read_owned_file(const std::filesystem::path& path, const OwnedFileRules& rules);

// A file's content held read-only for as long as the view lives.
class OwnedFileView {
 public:
  virtual ~OwnedFileView() = default;
  virtual std::string_view data() const = 0;
};

// The same rules and errors as read_owned_file, for a large file read
// once and kept: POSIX maps it (the size seen is the size read; the tool's
// own files are replaced by rename, never truncated in place), Windows
// reads it. Null when nothing is there.
std::unique_ptr<OwnedFileView> map_owned_file(const std::filesystem::path& path, const OwnedFileRules& rules);

}  // namespace quillomat::sys
