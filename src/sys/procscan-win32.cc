/*
 * Walks a Toolhelp snapshot of all processes and keeps those whose argument list, from
 * process_arguments, holds the argument as one whole entry. host_name asks Windows for the DNS
 * host name.
 */
#include "sys/procscan.h"

#include <windows.h>
#include <tlhelp32.h>

#include "sys/procinfo.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {

std::vector<long> find_processes_with_argument(const std::string& argument) {
  std::vector<long> pids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    const long pid = static_cast<long>(entry.th32ProcessID);
    if (pid <= 0) continue;
    // Gone or not this user's to read: an empty list, which holds nothing.
    const auto args = process_arguments(pid);
    // No value means the platform cannot tell, and such a process is skipped.
    if (!args) continue;
    for (const auto& a : *args) {
      if (a == argument) {
        pids.push_back(pid);
        break;
      }
    }
  }
  CloseHandle(snapshot);
  return pids;
}

std::string host_name() {
  DWORD size = 0;
  // A first call with no buffer only reports the needed size, terminator included, in size.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "";
  name.resize(size);
  return win32::narrow(name);
}

}  // namespace quillomat::sys
