// A new folder gets its ACL at creation, so there is no moment in which the
// inherited one (on C:\ and below: read for every user) applies to it.

#include "sys/private_dir.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <system_error>

#include "sys/error.h"
#include "sys/fs.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {
namespace {

// The current user's SID as SDDL text ("S-1-5-21-...").
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    throw SysError("cannot open the process token: " + win32::error_text(GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
  const bool ok = size && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) throw SysError("cannot read the process user: " + win32::error_text(err));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    throw SysError("cannot convert the process user: " + win32::error_text(GetLastError()));
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

bool make_private_dir(const std::filesystem::path& dir) {
  const std::string what = "cannot make " + path_text(dir) + " private: ";
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) throw SysError(what + ec.message());

  // P: nothing inherited from the parent; OICI: files and folders inside
  // inherit the same three entries.
  const std::wstring sddl =
      L"D:P(A;OICI;FA;;;" + current_user_sid() + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    throw SysError(what + win32::error_text(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const BOOL created = CreateDirectoryW(dir.c_str(), &attributes);
  const DWORD err = GetLastError();
  LocalFree(descriptor);
  if (created) return true;
  if (err == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(dir, ec)) return false;
  throw SysError(what + win32::error_text(err));
}

}  // namespace quillomat::sys
