#include <windows.h>

#include <algorithm>

#include "sys/error.h"
#include "sys/stream_file.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {
namespace {

class Win32StreamFile final : public StreamFile {
 public:
  explicit Win32StreamFile(HANDLE h) : h_(h) {}
  ~Win32StreamFile() override { CloseHandle(h_); }

  bool write_all(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(h_, data.data() + done, chunk, &written, nullptr)) return false;
      done += written;
    }
    return true;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<StreamFile> StreamFile::open(const std::string& path) {
  // Not inheritable (no SECURITY_ATTRIBUTES), and readable by the host while
  // the run writes it.
  HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw SysError("cannot open " + path + ": " + win32::error_text(GetLastError()));
  return std::make_unique<Win32StreamFile>(h);
}

}  // namespace quillomat::sys
