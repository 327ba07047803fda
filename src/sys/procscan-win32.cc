#include "sys/procscan.h"

#include <windows.h>

#include "sys/utf16-win32.h"

namespace quillomat::sys {

// Another process's command line is only reachable through its memory
// (PEB) on Windows; the callers treat "cannot tell" as no such process.
std::vector<long> find_processes_with_argument(const std::string&) { return {}; }

std::string host_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "";
  name.resize(size);
  return win32::narrow(name);
}

}  // namespace quillomat::sys
