// File-system helpers. Portable: POSIX descriptors on Linux, the CRT's wide
// functions on Windows; every descriptor is close-on-exec / non-inheritable.

#include "sys/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "sys/error.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillomat::sys {
namespace {

std::string cause(int err) { return std::strerror(err); }

long current_pid() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

// O_EXCL makes the open fail instead of reusing any file or link already at the name. On POSIX
// owner_only asks for mode 0600, otherwise 0666, and both are reduced by the umask; on Windows the
// flag has no effect.
int open_for_write(const std::filesystem::path& p, bool owner_only = false) {
#ifdef _WIN32
  (void)owner_only;
  return _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
#endif
}

int open_for_read(const std::filesystem::path& p) {
#ifdef _WIN32
  return _wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

long long write_some(int fd, const char* data, size_t size) {
#ifdef _WIN32
  // The CRT write takes an unsigned count, so at most 1 GiB goes per call; callers loop until
  // every byte is written.
  unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  return _write(fd, data, chunk);
#else
  return ::write(fd, data, size);
#endif
}

long long read_some(int fd, char* data, size_t size) {
#ifdef _WIN32
  return _read(fd, data, static_cast<unsigned>(size));
#else
  return ::read(fd, data, size);
#endif
}

int close_fd(int fd) {
#ifdef _WIN32
  return _close(fd);
#else
  return ::close(fd);
#endif
}

// Flushes the file's data to the disk; zero means success, as with the other wrappers.
int sync_fd(int fd) {
#ifdef _WIN32
  return _commit(fd);
#else
  return ::fsync(fd);
#endif
}

#ifndef _WIN32
// The process's file mode creation mask, read without setting it (umask()
// would change it for every thread while it is asked); Linux has told it
// in /proc since 4.7.
mode_t current_umask() {
  // Parses the octal "Umask:" line, e.g. "Umask:\t0022" gives 022; "re" opens the file
  // close-on-exec.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  // The fallback when /proc cannot be read: umask() can only be read by setting it, so it is set
  // to 077 briefly and then put back, and a file another thread creates in between gets that
  // stricter mask.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}
#endif

// The rename itself reaches the disk with the directory's entry.
void sync_directory(const std::filesystem::path& dir) {
#ifndef _WIN32
  // An empty parent path means the current directory. A directory that cannot be opened is skipped
  // without error, so the sync is best effort there.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)dir;  // NTFS journals the rename itself
#endif
}

}  // namespace

// Copies the bytes unchanged into a u8string, so the path constructor reads them as UTF-8 rather
// than in the native narrow encoding.
std::filesystem::path u8path(std::string_view utf8) {
  std::u8string text(utf8.size(), u8'\0');
  for (size_t i = 0; i < utf8.size(); ++i) text[i] = static_cast<char8_t>(utf8[i]);
  return std::filesystem::path(text);
}

// The reverse of u8path: the path's UTF-8 form as plain bytes.
std::string path_text(const std::filesystem::path& p) {
  std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

// The content under a fresh temporary name beside `target`; removes it and
// throws SysError on failure.
// `served`: created owner-only, and given a new file's usual mode (0666
// less the umask) only once it is whole.
std::filesystem::path write_temp_beside(const std::filesystem::path& target, std::string_view content,
                                        const std::string& what, bool durable = false, bool owner_only = false,
                                        bool served = false) {
  // Shared by all threads; together with the process id it keeps concurrent writers' temporaries
  // apart, e.g. ".a.txt.tmp-4211-7" beside "a.txt". The leading dot keeps them hidden in POSIX
  // listings.
  static std::atomic<unsigned long> counter{0};
  const std::filesystem::path name = target.filename();
  // A target such as "dir/" has no file name to build a temporary from.
  if (name.empty()) throw SysError(what + "not a file name");
  const std::filesystem::path temp =
      target.parent_path() / u8path("." + path_text(name) + ".tmp-" + std::to_string(current_pid()) + "-" +
                                    std::to_string(counter.fetch_add(1)));

  // Served files also start owner-only, so no other user can open the temporary while it is only
  // partly written.
  int fd = open_for_write(temp, owner_only || served);
  if (fd < 0) throw SysError(what + cause(errno));
  size_t done = 0;
  while (done < content.size()) {
    long long n = write_some(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // An interrupted write is retried; any other failure closes and removes the temporary, so no
      // stray file remains.
      if (errno == EINTR) continue;
      int err = errno;
      close_fd(fd);
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw SysError(what + cause(err));
    }
    done += static_cast<size_t>(n);
  }
  // Without `durable` no fsync: the rename makes the whole file visible to
  // the host at once; surviving a power cut is not asked for.
  if (durable && sync_fd(fd) != 0) {
    int err = errno;
    close_fd(fd);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw SysError(what + cause(err));
  }
#ifndef _WIN32
  // The mode widens only after all bytes are written, e.g. umask 022 gives 0644.
  if (served && ::fchmod(fd, 0666 & ~current_umask()) != 0) {
    int err = errno;
    close_fd(fd);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw SysError(what + cause(err));
  }
#endif
  // Close can report a deferred write error, so its failure counts as a failed write and the
  // temporary is removed.
  if (close_fd(fd) != 0) {
    int err = errno;
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw SysError(what + cause(err));
  }
  return temp;
}

bool exists_as_anything(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as taken; an error while
  // reading the status counts as absent.
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

namespace {

// Writes the content to a temporary, then renames it over the target, removing the temporary when
// the rename fails. With `durable` the file's data is synced before the rename and the directory
// after it.
void write_whole(const std::filesystem::path& target, std::string_view content, bool durable,
                 bool owner_only = false, bool served = false) {
  const std::string what = "cannot write " + path_text(target) + ": ";
  const std::filesystem::path temp = write_temp_beside(target, content, what, durable, owner_only, served);
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);  // replaces an existing file, also on Windows
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw SysError(what + ec.message());
  }
  // The directory is synced after the rename so that the new name itself survives a crash of the
  // machine.
  if (durable) sync_directory(target.parent_path());
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content) {
  write_whole(target, content, false);
}

void write_file_durable(const std::filesystem::path& target, std::string_view content, bool owner_only) {
  write_whole(target, content, true, owner_only);
}

void write_file_private(const std::filesystem::path& target, std::string_view content) {
  write_whole(target, content, false, true);
}

// Differs from write_file_atomic only in the final mode; nothing is synced to disk.
void write_file_served(const std::filesystem::path& target, std::string_view content) {
  write_whole(target, content, false, false, true);
}

void append_file_durable(const std::filesystem::path& target, std::string_view content) {
  const std::string what = "cannot append to " + path_text(target) + ": ";
#ifdef _WIN32
  const int fd = _wopen(target.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
#else
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open from
  // hanging on a FIFO standing at the name, which the fstat check then rejects. Without O_CREAT a
  // missing file fails.
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
#endif
  if (fd < 0) throw SysError(what + cause(errno));
  // err keeps the first failure; later steps run only while it is zero, and the descriptor is
  // closed before any throw.
  int err = 0;
#ifndef _WIN32
  // A FIFO or device put in the file's place takes nothing.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    close_fd(fd);
    throw SysError(what + "not a regular file");
  }
#endif
  size_t done = 0;
  while (err == 0 && done < content.size()) {
    const long long n = write_some(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // EINTR retries the same write; any other error ends the loop through err.
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && sync_fd(fd) != 0) err = errno;
  // A close error is reported only when nothing failed before it.
  if (close_fd(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw SysError(what + cause(err));
}

bool write_file_new(const std::filesystem::path& target, std::string_view content, bool owner_only) {
  // This early check only saves writing a temporary; the guard against a name taken in the
  // meantime is the link below.
  if (exists_as_anything(target)) return false;
  const std::string what = "cannot write " + path_text(target) + ": ";
  const std::filesystem::path temp = write_temp_beside(target, content, what, false, owner_only);
  std::error_code ignored;
#ifdef _WIN32
  // The CRT's rename never replaces an existing file.
  const bool placed = _wrename(temp.c_str(), target.c_str()) == 0;
  const int err = errno;
#else
  // link() fails when the name is taken, where rename() would replace it.
  bool placed = ::link(temp.c_str(), target.c_str()) == 0;
  // errno is saved at once, because the calls that follow may change it.
  int err = errno;
  // Only errors meaning the file system has no hard links fall back to a checked rename; EEXIST
  // and other failures go on to the cleanup below.
  if (!placed && err != EEXIST && (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS)) {
    // A file system without hard links: only a name taken between this check
    // and the rename would be replaced.
    if (!exists_as_anything(target)) {
      std::error_code ec;
      std::filesystem::rename(temp, target, ec);
      if (!ec) return true;
      err = ec.value();
    } else {
      err = EEXIST;
    }
  }
#endif
  // The temporary's name goes in every case left: after a successful link the target keeps the
  // same data under its own name, and after a successful Windows rename there is nothing to
  // remove, so the error is ignored.
  std::filesystem::remove(temp, ignored);
  if (placed) return true;
  // A failure while the target is now present means another writer took the name first, which is
  // reported as false rather than as an error.
  if (exists_as_anything(target)) return false;
  throw SysError(what + cause(err));
}

std::string read_file(const std::filesystem::path& p) {
  std::string content;
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  // The size only reserves capacity; files of 16 GiB (1 << 34 bytes) or more, or whose size cannot
  // be read, just grow while they are read.
  if (!ec && size < (1ull << 34)) content.reserve(static_cast<size_t>(size));
  read_file_slices(p, 64 * 1024, [&](std::string_view slice) { content += slice; });
  return content;
}

void read_file_slices(const std::filesystem::path& p, std::size_t slice_size,
                      const std::function<void(std::string_view)>& consume) {
  const std::string what = "cannot read " + path_text(p) + ": ";
  std::error_code ec;
  // Checked first, since a POSIX open of a directory for reading succeeds and the failure would
  // only show up at the first read.
  if (std::filesystem::is_directory(p, ec)) throw SysError(what + cause(EISDIR));
  int fd = open_for_read(p);
  if (fd < 0) throw SysError(what + cause(errno));
  // Closes the descriptor on every exit, including a throw from `consume` or from a failed read.
  struct Closer {
    int fd;
    ~Closer() { close_fd(fd); }
  } closer{fd};
  std::string slice(slice_size, '\0');
  for (;;) {
    size_t used = 0;
    // Fills the slice completely before handing it on, so short reads give a short slice only at
    // the end of the file.
    while (used < slice_size) {
      long long n = read_some(fd, slice.data() + used, slice_size - used);
      if (n > 0) {
        used += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      throw SysError(what + cause(errno));
    }
    consume(std::string_view(slice.data(), used));
    // A short slice means end of file. A file whose size is an exact multiple of slice_size ends
    // with one empty slice, e.g. 128 KiB read in 64 KiB slices gives 64 KiB, 64 KiB and 0.
    if (used < slice_size) return;
  }
}

}  // namespace quillomat::sys
