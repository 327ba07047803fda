// Windows: listeners from the IP Helper table, command lines from the
// process's own parameters block (ProcessCommandLineInformation would be
// simpler, but Wine does not serve it), names from the image path and the
// Toolhelp snapshot, start tokens from the creation time. A process that is
// not this user's to open gives no answer that could make it look ours.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <winternl.h>

#include <cstring>
#include <cwctype>

#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/procinfo.h"
#include "sys/process.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {

namespace fs = std::filesystem;

namespace {

class OwnedHandle {
 public:
  // INVALID_HANDLE_VALUE, which a failed snapshot returns, becomes null like a failed OpenProcess,
  // so one bool test covers both. The type is move-only.
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  ~OwnedHandle() {
    if (h_) CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

// A handle on a process that has not exited; none when it is gone or
// access is denied.
OwnedHandle open_live(long pid, DWORD access) {
  if (pid <= 0) return OwnedHandle(nullptr);
  // SYNCHRONIZE makes the zero-length wait possible. A process that has exited but is still held
  // open elsewhere can be opened, and the wait turns it away.
  OwnedHandle h(OpenProcess(access | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (h && WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return OwnedHandle(nullptr);
  return h;
}

// The first call, with no buffer, reports the size needed. Up to four tries follow in case the
// table grew meanwhile. Any other error, or a result too small for the table type, gives an empty
// buffer. Only listening rows are asked for, unsorted.
template <typename Table>
std::vector<unsigned char> tcp_table(ULONG family) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  // The table can grow between the two calls.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                         TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) {
      if (buf.size() < sizeof(Table)) return {};
      return buf;
    }
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.assign(size, 0);
  }
  return {};
}

// The port sits in the low 16 bits, in network byte order.
int port_of(DWORD network_order_port) { return ntohs(static_cast<u_short>(network_order_port)); }

// The PEB's RTL_USER_PROCESS_PARAMETERS.CommandLine, read from the process.
std::optional<std::wstring> peb_command_line(HANDLE process) {
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  // Looked up by name in ntdll once, on the first call.
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return std::nullopt;
  PROCESS_BASIC_INFORMATION info{};
  ULONG got = 0;
  // A negative NTSTATUS is a failure.
  if (query(process, ProcessBasicInformation, &info, sizeof info, &got) < 0 || !info.PebBaseAddress) {
    return std::nullopt;
  }
  auto read = [process](const void* at, void* into, SIZE_T size) {
    SIZE_T n = 0;
    return ReadProcessMemory(process, at, into, size, &n) && n == size;
  };
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  // Three reads, each from an address the previous one gave: the PEB, its parameters block, then
  // the command-line buffer. A short read counts as failure.
  if (!read(info.PebBaseAddress, &peb, sizeof peb) || !peb.ProcessParameters ||
      !read(peb.ProcessParameters, &params, sizeof params)) {
    return std::nullopt;
  }
  // Length is in bytes and excludes any terminator, so an odd count cannot be UTF-16 text. An
  // empty line is a real answer, unlike nullopt for an unreadable one.
  const USHORT bytes = params.CommandLine.Length;
  if (bytes == 0) return std::wstring();
  if (bytes % sizeof(wchar_t) != 0 || !params.CommandLine.Buffer) return std::nullopt;
  std::wstring line(bytes / sizeof(wchar_t), L'\0');
  if (!read(params.CommandLine.Buffer, line.data(), bytes)) return std::nullopt;
  return line;
}

std::wstring base_name(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  // Ordinal and case-insensitive (the TRUE), with no locale rules.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace

std::vector<long> loopback_listener_pids(int port) {
  std::vector<TcpListener> listeners;
  const auto v4 = tcp_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
  if (!v4.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    // fits bounds the loop by the rows the buffer holds, whatever dwNumEntries claims.
    const size_t fits = (v4.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
    for (DWORD i = 0; i < t->dwNumEntries && i < fits; ++i) {
      const auto& row = t->table[i];
      TcpListener l;
      // The address bytes are copied in network order, as stored.
      std::memcpy(l.address.data(), &row.dwLocalAddr, 4);
      l.port = port_of(row.dwLocalPort);
      l.pid = static_cast<long>(row.dwOwningPid);
      listeners.push_back(l);
    }
  }
  const auto v6 = tcp_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (!v6.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    const size_t fits = (v6.size() - offsetof(MIB_TCP6TABLE_OWNER_PID, table)) / sizeof(MIB_TCP6ROW_OWNER_PID);
    for (DWORD i = 0; i < t->dwNumEntries && i < fits; ++i) {
      const auto& row = t->table[i];
      TcpListener l;
      l.ipv6 = true;
      std::memcpy(l.address.data(), row.ucLocalAddr, 16);
      l.port = port_of(row.dwLocalPort);
      l.pid = static_cast<long>(row.dwOwningPid);
      listeners.push_back(l);
    }
  }
  return loopback_listener_owners(listeners, port);
}

std::optional<std::vector<std::string>> process_arguments(long pid) {
  std::vector<std::string> args;
  OwnedHandle process = open_live(pid, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ);
  // Every path returns a vector; a process that cannot be opened or has exited gives an empty one.
  if (!process) return args;
  const auto line = peb_command_line(process.get());
  // CommandLineToArgvW would answer an empty line with this program's path.
  if (!line || line->empty()) return args;
  int argc = 0;
  // The array comes back as one allocation, released with LocalFree below.
  LPWSTR* argv = CommandLineToArgvW(line->c_str(), &argc);
  if (!argv) return args;
  for (int i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::string process_name(long pid) {
  OwnedHandle process = open_live(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return {};
  // 32768 characters covers the longest extended-length path. size goes in as the capacity and
  // comes back as the length written.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return {};
  path.resize(size);
  return win32::narrow(base_name(path));
}

std::vector<long> processes_named(const std::string& name) {
  std::vector<long> pids;
  const std::wstring wanted = win32::widen(name);
  if (wanted.empty()) return pids;
  OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    const long pid = static_cast<long>(entry.th32ProcessID);
    // szExeFile is the file name without a folder. process_alive drops entries that exited after
    // the snapshot.
    if (same_name(entry.szExeFile, wanted) && process_alive(pid)) pids.push_back(pid);
  }
  return pids;
}

std::vector<long> process_tree(long pid) {
  if (pid <= 0 || !process_alive(pid)) return {};
  std::vector<std::pair<long, long>> links;  // (parent, child)
  OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
      // One snapshot of parent-child links, read once for the whole walk.
      links.emplace_back(static_cast<long>(entry.th32ParentProcessID), static_cast<long>(entry.th32ProcessID));
    }
  }
  // Windows reuses ids, so a parent id alone may name a later process: a
  // child must have started after its parent.
  std::vector<long> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::string parent_start = process_start_token(tree[i]);
    for (const auto& [parent, child] : links) {
      // An entry naming itself as its own child would otherwise be appended again each time it is
      // reached.
      if (parent != tree[i] || child == tree[i]) continue;
      const std::string child_start = process_start_token(child);
      // Example: a root created at tick 500 takes a child created at 700 but not one created at
      // 300, whose recorded parent was an earlier holder of the id. A child that cannot be opened
      // has no token and is left out, with everything below it.
      if (parent_start.empty() || child_start.empty() || std::stoull(child_start) < std::stoull(parent_start)) continue;
      tree.push_back(child);
    }
  }
  return tree;
}

std::optional<long long> process_memory_kib(long pid) {
  OwnedHandle process = open_live(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::nullopt;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) return std::nullopt;
  // The working set is in bytes here, so 10,485,760 bytes gives 10240 KiB.
  return static_cast<long long>(counters.WorkingSetSize / 1024);
}

std::string process_start_token(long pid) {
  OwnedHandle process = open_live(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return {};
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return {};
  // FILETIME counts 100-nanosecond intervals since 1601 in two 32-bit halves. Joined, the decimal
  // string compares as a number in process_tree.
  const unsigned long long ticks =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return ticks == 0 ? std::string() : std::to_string(ticks);
}

bool kill_process(long pid) {
  OwnedHandle h = open_live(pid, PROCESS_TERMINATE);
  // open_live turns away a process that has already exited; the child gets exit code 1.
  return h && TerminateProcess(h.get(), 1) != 0;
}

// Posts WM_CLOSE to each visible top-level window the process owns, and returns true when any post
// went through. A process without such windows is not asked and gives false.
bool terminate_process(long pid) {
  if (pid <= 0) return false;
  struct Search {
    DWORD pid;
    bool asked = false;
  } search{static_cast<DWORD>(pid)};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s->pid && IsWindowVisible(window) && PostMessageW(window, WM_CLOSE, 0, 0)) s->asked = true;
        // TRUE keeps the enumeration going so that every window is reached.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.asked;
}

fs::path user_runtime_dir() {
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // The length returned excludes the terminator; more than MAX_PATH would mean the buffer was too
  // small.
  if (n == 0 || n > MAX_PATH) throw SysError("cannot find the temporary folder");
  const fs::path dir = fs::path(std::wstring(buf, n)) / L"quillomat";
  std::error_code ec;
  // An existing folder is no error.
  fs::create_directories(dir, ec);
  if (ec) throw SysError("cannot create " + path_text(dir) + ": " + ec.message());
  return dir;
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace quillomat::sys
