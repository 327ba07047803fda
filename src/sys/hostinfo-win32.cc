/*
 * Windows queries for platform facts: the native processor architecture, the fixed version numbers
 * in an executable's version resource, and string values from the registry, all given as UTF-8
 * text. The last two give nothing, rather than throwing, when the information is missing.
 */
#include "sys/hostinfo.h"

#include <windows.h>

#include <vector>

#include "sys/fs.h"

namespace quillomat::sys {
namespace {

std::string utf8(const std::wstring& w) { return path_text(std::filesystem::path(w)); }

}  // namespace

HostPlatform host_platform() {
  SYSTEM_INFO info{};
  // The native call reports the machine's architecture even when this process runs emulated, e.g.
  // a 32-bit build on 64-bit Windows sees AMD64.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return {"Windows", "x86_64"};
    case PROCESSOR_ARCHITECTURE_ARM64:
      return {"Windows", "arm64"};
    case PROCESSOR_ARCHITECTURE_INTEL:
      return {"Windows", "x86"};
    default:
      return {"Windows", "unknown"};
  }
}

std::optional<std::string> executable_file_version(const std::string& path) {
  const std::wstring wpath = u8path(path).wstring();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(wpath.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed ||
      len < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

std::optional<std::string> registry_string_value(RegistryRoot root, const std::string& key, const std::string& name) {
  HKEY base = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::wstring wkey = u8path(key).wstring();
  const std::wstring wname = u8path(name).wstring();
  DWORD bytes = 0;
  // This first call only asks for the size in bytes, terminator included; anything under one wide
  // character leaves no usable text.
  if (RegGetValueW(base, wkey.c_str(), wname.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t))
    return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(base, wkey.c_str(), wname.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // bytes now holds the length actually read, which can differ if the value changed between the
  // two calls; trailing nuls are then stripped.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return utf8(value);
}

}  // namespace quillomat::sys
