#pragma once
// An exclusive lock between processes on a lock file. The operating system
// drops it when the holder ends, however it ends, so a crashed run never
// leaves a lock behind.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "sys/error.h"

namespace quillomat::sys {

// The lock stayed taken for the whole wait.
class LockTimeout : public SysError {
 public:
  using SysError::SysError;
};

class FileLock {
 public:
  // Creates the file if needed and waits up to `wait` for the lock. Throws
  // LockTimeout when the wait runs out, SysError when the file cannot be
  // opened or locked at all.
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace quillomat::sys
