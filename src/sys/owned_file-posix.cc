/*
 * Reads or maps a regular file only after judging it on its open descriptor. open_owned opens the
 * file with flags chosen by the rules and runs every check on the fstat of that descriptor. It
 * then hands the descriptor to its caller, or returns -1 when the file is missing. read_owned_file
 * reads it to its end and map_owned_file maps it whole; each holds the descriptor in a
 * ClosedAtEnd, so it is closed on every return and throw.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sys/fs.h"
#include "sys/owned_file.h"

namespace quillomat::sys {
namespace {

// Wording for the refusal message; only reached for modes that S_ISREG rejected.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Permission and special bits only, as four octal digits: a mode of 0100664 prints as 0664.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Closes fd when the scope ends; setting fd to -1 first hands the descriptor on instead.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

// Owns one mapping and unmaps it on destruction; size 0 means nothing was mapped, as mmap refuses
// a zero length, and data() is then empty.
class MappedFile : public OwnedFileView {
 public:
  MappedFile(void* at, std::size_t size) : at_(at), size_(size) {}
  ~MappedFile() override {
    if (size_) ::munmap(at_, size_);
  }
  std::string_view data() const override { return {static_cast<const char*>(at_), size_}; }

 private:
  void* at_;
  std::size_t size_;
};

// The file opened and judged by the rules on its descriptor; -1 when
// nothing is there.
int open_owned(const std::filesystem::path& path, const OwnedFileRules& rules, struct stat& st) {
  const std::string name = path_text(path);
  // Without O_NOFOLLOW a link in the last component is followed; with it, open fails with ELOOP,
  // which becomes a refusal below.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (rules.follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return -1;
    if (err == ELOOP && !rules.follow_link) throw FileRefused(name + " is a symbolic link; it is not followed");
    throw SysError("cannot read " + name + ": " + std::strerror(err));
  }
  ClosedAtEnd guard{fd};
  if (::fstat(fd, &st) != 0) throw SysError("cannot read " + name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FileRefused(name + " is " + kind_of(st.st_mode) + ", not a regular file");
  const std::string too_large = name + " is larger than " + std::to_string(rules.max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes) throw FileRefused(too_large);
  if (rules.trusted_owner) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      throw FileRefused(name + " belongs to user " + std::to_string(st.st_uid) +
                        ", neither the user running the tool nor root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      throw FileRefused(name + " can be written by " + ((st.st_mode & S_IWOTH) ? "others" : "its group") +
                        " (mode " + octal(st.st_mode) + ")");
    // A bare name such as notes.txt has no parent path, so its folder is the working directory.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0)
      throw SysError("cannot check the folder of " + name + ": " + std::strerror(errno));
    // The sticky bit matters only with write for others: 01777 passes, 0777 is refused, 0775
    // passes.
    if ((dir.st_mode & S_IWOTH) && !(dir.st_mode & S_ISVTX))
      throw FileRefused(name + " is in a folder that others can write to without the sticky bit (mode " +
                        octal(dir.st_mode) + ")");
  }
  // Disarms the guard so the caller gets the open descriptor.
  guard.fd = -1;
  return fd;
}

}  // namespace

std::optional<std::string> read_owned_file(const std::filesystem::path& path, const OwnedFileRules& rules) {
  struct stat st {};
  const int fd = open_owned(path, rules, st);
  if (fd < 0) return std::nullopt;
  const ClosedAtEnd guard{fd};
  const std::string name = path_text(path);
  const std::string too_large = name + " is larger than " + std::to_string(rules.max_bytes) + " bytes";
  // Read to its end, not to the size seen: a file that grows past the cap
  // while it is read is refused too.
  std::string content;
  // st_size already passed the cap in open_owned, so this reservation is bounded by max_bytes.
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError("cannot read " + name + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so with max_bytes 1048576 at most 1048576 + 16384 bytes are held
    // before the refusal.
    if (content.size() > rules.max_bytes) throw FileRefused(too_large);
  }
  return content;
}

}  // namespace quillomat::sys

namespace quillomat::sys {

std::unique_ptr<OwnedFileView> map_owned_file(const std::filesystem::path& path, const OwnedFileRules& rules) {
  struct stat st {};
  const int fd = open_owned(path, rules, st);
  if (fd < 0) return nullptr;
  const ClosedAtEnd guard{fd};
  const auto size = static_cast<std::size_t>(st.st_size);
  // An empty file gets a view with no mapping.
  if (size == 0) return std::make_unique<MappedFile>(nullptr, 0);
  // Mapped whole at once: the pages are the page cache's, not copies.
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (at == MAP_FAILED) throw SysError("cannot read " + path_text(path) + ": " + std::strerror(errno));
  // The mapping stays valid after guard closes fd on return.
  return std::make_unique<MappedFile>(at, size);
}

}  // namespace quillomat::sys
