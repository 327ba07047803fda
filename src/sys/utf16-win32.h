#pragma once
// Text at the Windows API boundary: UTF-8 inside the tool, UTF-16 outside.
// Used by the *-win32.cc files only.

#include <string>
#include <string_view>

namespace quillomat::sys::win32 {

// Invalid UTF-8 becomes U+FFFD rather than failing: texts reach here from
// the command line, settings and file names, and none of them may be lost.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates (possible in file names) become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for an error code (GetLastError, WSAGetLastError), with
// the code itself, e.g. "Access is denied (error 5)".
std::string error_text(unsigned long code);
// The same for a module's own message table (WinHTTP's errors).
std::string module_error_text(const wchar_t* module, unsigned long code);

}  // namespace quillomat::sys::win32
