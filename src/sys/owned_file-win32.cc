#include <windows.h>

#include <string>

#include "sys/fs.h"
#include "sys/owned_file.h"

namespace quillomat::sys {
namespace {

struct ClosedAtEnd {
  HANDLE h;
  ~ClosedAtEnd() { CloseHandle(h); }
};

std::string cause(DWORD code) { return "Windows error " + std::to_string(code); }

}  // namespace

std::optional<std::string> read_owned_file(const std::filesystem::path& path, const OwnedFileRules& rules) {
  const std::string name = path_text(path);
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (rules.follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw SysError("cannot read " + name + ": " + cause(err));
  }
  const ClosedAtEnd guard{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) throw SysError("cannot read " + name + ": " + cause(GetLastError()));
  if (!rules.follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw FileRefused(name + " is a symbolic link; it is not followed");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK)
    throw FileRefused(name + " is not a regular file");
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > rules.max_bytes)
    throw FileRefused(name + " is larger than " + std::to_string(rules.max_bytes) + " bytes");
  std::string content(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      if (content.size() > rules.max_bytes)
        throw FileRefused(name + " is larger than " + std::to_string(rules.max_bytes) + " bytes");
      content.resize(content.size() + 4096);
    }
    DWORD got = 0;
    if (!ReadFile(h, content.data() + have, static_cast<DWORD>(content.size() - have), &got, nullptr))
      throw SysError("cannot read " + name + ": " + cause(GetLastError()));
    if (got == 0) break;
    have += got;
  }
  if (have > rules.max_bytes) throw FileRefused(name + " is larger than " + std::to_string(rules.max_bytes) + " bytes");
  content.resize(have);
  return content;
}

}  // namespace quillomat::sys
