/*
 * Reads a regular file through a Windows handle, judging it on that handle, and backs
 * map_owned_file with the same read held in a string, so nothing is mapped. The trusted_owner rule
 * is not looked at here.
 */
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "sys/fs.h"
#include "sys/owned_file.h"

namespace quillomat::sys {
namespace {

struct HandleClosedAtEnd {
  HANDLE h;
  ~HandleClosedAtEnd() { CloseHandle(h); }
};

// Only the numeric code goes into messages.
std::string cause(DWORD code) { return "Windows error " + std::to_string(code); }

}  // namespace

std::optional<std::string> read_owned_file(const std::filesystem::path& path, const OwnedFileRules& rules) {
  const std::string name = path_text(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself so its attribute shows below;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so it is refused as not a regular file rather
  // than failing to open.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (rules.follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A missing file and a missing folder on the way both mean nothing is there.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw SysError("cannot read " + name + ": " + cause(err));
  }
  const HandleClosedAtEnd guard{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) throw SysError("cannot read " + name + ": " + cause(GetLastError()));
  if (!rules.follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw FileRefused(name + " is a symbolic link; it is not followed");
  // GetFileType turns away pipes and character devices, which are not disk files.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK)
    throw FileRefused(name + " is not a regular file");
  // High 1 and low 0 give 4294967296 bytes.
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::string too_large = name + " is larger than " + std::to_string(rules.max_bytes) + " bytes";
  if (size > rules.max_bytes) throw FileRefused(too_large);
  // Read to its end, not to the size seen: a file that grows past the cap
  // while it is read is refused too.
  std::string content;
  content.reserve(static_cast<std::size_t>(size));
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) throw SysError("cannot read " + name + ": " + cause(GetLastError()));
    if (got == 0) break;
    content.append(buf, got);
    // Checked after each chunk of up to 16384 bytes, as on POSIX.
    if (content.size() > rules.max_bytes) throw FileRefused(too_large);
  }
  return content;
}

namespace {

class ReadFileView : public OwnedFileView {
 public:
  explicit ReadFileView(std::string content) : content_(std::move(content)) {}
  std::string_view data() const override { return content_; }

 private:
  std::string content_;
};

}  // namespace

std::unique_ptr<OwnedFileView> map_owned_file(const std::filesystem::path& path, const OwnedFileRules& rules) {
  auto content = read_owned_file(path, rules);
  if (!content) return nullptr;
  // The string is moved into the view, not copied.
  return std::make_unique<ReadFileView>(std::move(*content));
}

}  // namespace quillomat::sys
