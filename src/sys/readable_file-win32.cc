/*
 * Checks that a source can be opened and is a regular file, then hands back its own path. No copy
 * is made here, so the copy folder and limits go unused and any other kind of file is refused.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sys/fs.h"
#include "sys/readable_file.h"

namespace quillomat::sys {

ReadableFile open_readable_file(const std::filesystem::path& source, const std::filesystem::path&,
                                const StreamCopyLimits&) {
  const std::string cannot_read = "cannot read " + path_text(source) + ": ";
  const int fd = _wopen(source.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    // Windows refuses to open a directory as a file with "Permission denied".
    std::error_code ec;
    if (std::filesystem::is_directory(source, ec)) throw SysError(cannot_read + std::strerror(EISDIR));
    throw SysError(cannot_read + std::strerror(errno));
  }
  struct _stat64 st {};
  const int stat_result = _fstat64(fd, &st);
  // errno is saved before _close, which can overwrite it.
  const int stat_errno = errno;
  // The descriptor is closed before any throw, so no path leaves it open.
  _close(fd);
  if (stat_result != 0) throw SysError(cannot_read + std::strerror(stat_errno));
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) throw SysError(cannot_read + std::strerror(EISDIR));
  if ((st.st_mode & _S_IFMT) != _S_IFREG) throw SysError(cannot_read + "not a regular file");
  return ReadableFile(source, false);
}

}  // namespace quillomat::sys
