#include "sys/env.h"

#include <windows.h>
#include <shellapi.h>

#include "sys/error.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {

using win32::narrow;
using win32::widen;

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "unset" and "set but empty": only the error tells.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminating nul here
  }
}

void set_env(const std::string& name, const std::string& value) {
  const std::wstring wname = widen(name);
  const std::wstring wvalue = widen(value);
  // The C runtime keeps a copy of its own (getenv); it cannot hold an empty
  // value and drops the variable instead, so the system's block, which
  // children inherit, is written last.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  if (!SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()))
    throw SysError("cannot set environment variable " + name + ": " + win32::error_text(GetLastError()));
}

void unset_env(const std::string& name) {
  const std::wstring wname = widen(name);
  _wputenv_s(wname.c_str(), L"");  // the C runtime's copy: an empty value removes it
  if (!SetEnvironmentVariableW(wname.c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    throw SysError("cannot unset environment variable " + name + ": " + win32::error_text(GetLastError()));
}

std::string home_dir() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = get_env("HOMEDRIVE");
  auto path = get_env("HOMEPATH");
  if (drive && path && !path->empty()) return *drive + *path;
  return {};
}

bool is_windows() { return true; }

std::vector<std::string> utf8_args(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void use_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace quillomat::sys
