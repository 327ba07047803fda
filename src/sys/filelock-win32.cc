// LockFileEx on a handle of the lock file; Windows releases it when the
// handle closes or the process ends.

#include "sys/filelock.h"

#include <windows.h>

#include "sys/fs.h"
#include "sys/signals.h"

namespace quillomat::sys {
namespace {

// Turns a Windows error code into its system message, converted to UTF-8 through path_text, with
// trailing line breaks and spaces trimmed; when no message is found it gives "error N".
std::string last_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = path_text(std::filesystem::path(std::wstring(buf, n)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buf) LocalFree(buf);
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait) : handle_(0) {
  const std::string name = path_text(path);
  // Sharing read, write and delete lets other processes open the same lock file, and OPEN_ALWAYS
  // creates it when absent; the exclusion comes from the byte-range lock below, not from the open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw SysError("cannot open lock file " + name + ": " + last_error_text(GetLastError()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    OVERLAPPED ov{};
    // Locks one byte at offset zero without blocking, so the loop itself can watch the deadline
    // and interruptions.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) break;
    const DWORD err = GetLastError();
    // Only contention, or a pending overlapped result, counts as held by someone else; any other
    // error fails at once.
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      CloseHandle(h);
      throw SysError("cannot lock " + name + ": " + last_error_text(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      throw LockTimeout("lock " + name + " is still held by another process");
    }
    try {
      sleep_interruptible(pause);
    } catch (const Interrupted&) {
      CloseHandle(h);
      throw;
    }
    // The pause doubles from 20 ms: sleeps are 20, 40, 80, 160, then 320 from there on, since 320
    // is not below 200.
    if (pause < std::chrono::milliseconds(200)) pause *= 2;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace quillomat::sys
