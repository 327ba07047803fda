// flock(2): tied to the open file description, so it also keeps two locks
// of the same process apart, and it goes away with the descriptor.

#include "sys/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "sys/fs.h"
#include "sys/signals.h"

namespace quillomat::sys {

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait) : handle_(-1) {
  const std::string name = path_text(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw SysError("cannot open lock file " + name + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      throw SysError("cannot lock " + name + ": " + std::strerror(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw LockTimeout("lock " + name + " is still held by another process");
    }
    try {
      sleep_interruptible(pause);
    } catch (const Interrupted&) {
      ::close(fd);
      throw;
    }
    if (pause < std::chrono::milliseconds(200)) pause *= 2;
  }
  handle_ = fd;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace quillomat::sys
