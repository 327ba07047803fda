#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "sys/fs.h"
#include "sys/readable_file.h"
#include "sys/signals.h"

namespace quillomat::sys {
namespace {

using Clock = std::chrono::steady_clock;

struct StreamFd {
  int fd = -1;
  ~StreamFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string mib_text(std::uint64_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

void write_copy(int fd, const char* data, size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(what + std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

constexpr std::string_view kCopyPrefix = ".quillomat-stream-";

// Copies left by runs that were killed outright (SIGKILL, a power cut) can
// be up to the size limit each: the next copy in the folder removes those
// whose run has gone. A pid that another process has taken since keeps its
// file until that one ends.
void remove_orphaned_copies(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kCopyPrefix, 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    const std::string_view rest = std::string_view(name).substr(kCopyPrefix.size());
    long pid = 0;
    size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && pid < 100000000) pid = pid * 10 + (rest[i++] - '0');
    if (i == 0 || i >= rest.size() || rest[i] != '-' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// Copies what `in` gives, from `first` on, into a new file in `dir`.
ReadableFile copy_stream(int in, const std::string& source_text, std::string_view first,
                         const std::filesystem::path& dir, const StreamCopyLimits& limits) {
  static std::atomic<unsigned long> counter{0};
  remove_orphaned_copies(dir);
  const std::filesystem::path target =
      dir / u8path(std::string(kCopyPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
                   ".tmp");
  const std::string cannot_write = "cannot copy " + source_text + " to " + path_text(target) + ": ";
  StreamFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw SysError(cannot_write + std::strerror(errno));
  // From here on the copy goes away with `copy` on every way out.
  ReadableFile copy(target, true);

  const std::string cannot_read = "cannot read " + source_text + ": ";
  const std::string too_long = source_text + " is not a regular file and gave more than " +
                               mib_text(limits.max_bytes) + ", the limit for a pipe or device";
  std::uint64_t total = first.size();
  if (total > limits.max_bytes) throw SysError(too_long);
  write_copy(out.fd, first.data(), first.size(), cannot_write);

  std::string buffer(256 * 1024, '\0');
  auto last_data = Clock::now();
  for (;;) {
    throw_if_interrupted();
    // Short slices, so that a stop request is seen while a pipe is quiet.
    struct pollfd p {in, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) throw SysError(cannot_read + std::strerror(errno));
    if (ready <= 0) {
      if (Clock::now() - last_data >= limits.idle) {
        throw SysError(cannot_read + "nothing came for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count()) +
                       " s (a pipe without a writer?)");
      }
      continue;
    }
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw SysError(cannot_read + std::strerror(errno));
    }
    // A FIFO reports readiness only once a writer has come and data or the
    // writer's close is there, so an empty read is the end.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limits.max_bytes) throw SysError(too_long);
    write_copy(out.fd, buffer.data(), static_cast<size_t>(n), cannot_write);
    last_data = Clock::now();
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throw SysError(cannot_write + std::strerror(errno));
  return copy;
}

}  // namespace

ReadableFile open_readable_file(const std::filesystem::path& source, const std::filesystem::path& copy_dir,
                                const StreamCopyLimits& limits) {
  const std::string source_text = path_text(source);
  const std::string cannot_read = "cannot read " + source_text + ": ";
  // Non-blocking: opening a FIFO would otherwise wait for a writer, and a
  // device such as a terminal for a carrier. The descriptor opened here is
  // the one read: closing it would cut off a writer that is already there.
  StreamFd in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (in.fd < 0) throw SysError(cannot_read + std::strerror(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw SysError(cannot_read + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw SysError(cannot_read + std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return copy_stream(in.fd, source_text, {}, copy_dir, limits);

  // One byte shows that the content can be read (some kernel files open but
  // refuse reads) and tells a file of unknown size from an empty one.
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(in.fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw SysError(cannot_read + std::strerror(errno));
  if (st.st_size == 0 && n > 0) return copy_stream(in.fd, source_text, std::string_view(&byte, 1), copy_dir, limits);
  return ReadableFile(source, false);
}

}  // namespace quillomat::sys
