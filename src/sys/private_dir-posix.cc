#include "sys/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "sys/error.h"
#include "sys/fs.h"

namespace quillomat::sys {

bool make_private_dir(const std::filesystem::path& dir) {
  const std::string what = "cannot make " + path_text(dir) + " private: ";
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) throw SysError(what + ec.message());

  bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) throw SysError(what + std::strerror(errno));
  // A new folder's mode went through the umask; an old one may be 0755 (a
  // copy, a restore, an older tool). Chrome keeps whatever it finds.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw SysError(what + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw SysError(what + "not a directory");
  if ((st.st_mode & 07777) != 0700 && (created || (st.st_mode & 077) != 0)) {
    if (::chmod(dir.c_str(), 0700) != 0) throw SysError(what + std::strerror(errno));
  }
  return created;
}

}  // namespace quillomat::sys
