// Windows: the tool cannot read another process's command line or map a
// port to its owner without WMI or the IP helper API, so those answers are
// "cannot tell"; callers then rely on what they recorded themselves.

#include <windows.h>

#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/procinfo.h"

namespace quillomat::sys {

namespace fs = std::filesystem;

std::vector<long> loopback_listener_pids(int) { return {}; }

std::optional<std::vector<std::string>> process_arguments(long) { return std::nullopt; }

std::string process_name(long) { return {}; }

std::vector<long> processes_named(const std::string&) { return {}; }

std::string process_start_token(long) { return {}; }

bool kill_process(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const bool ok = TerminateProcess(h, 1) != 0;
  CloseHandle(h);
  return ok;
}

bool terminate_process(long) { return false; }

fs::path user_runtime_dir() {
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) throw SysError("cannot find the temporary folder");
  const fs::path dir = fs::path(std::wstring(buf, n)) / L"quillomat";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw SysError("cannot create " + path_text(dir) + ": " + ec.message());
  return dir;
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace quillomat::sys
