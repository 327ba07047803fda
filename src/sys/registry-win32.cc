#include "sys/registry.h"

#include <windows.h>

#include "sys/utf16-win32.h"

namespace quillomat::sys {

std::optional<std::string> registry_default_value(RegistryRoot root, const std::string& key) {
  HKEY hroot = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::wstring subkey = win32::widen(key);
  // RRF_RT_REG_SZ also takes REG_EXPAND_SZ and expands it
  // ("%ProgramFiles%\..."); asking for that type as well would fail.
  const DWORD flags = RRF_RT_REG_SZ;
  std::wstring value(260, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LSTATUS rc = RegGetValueW(hroot, subkey.c_str(), nullptr, flags, nullptr, value.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;  // the value may grow between the calls
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return win32::narrow(value);
  }
  return std::nullopt;
}

}  // namespace quillomat::sys
