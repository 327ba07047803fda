// Processes on Windows: CreateProcessW with a command line built from the
// argument vector, no console window, and an explicit list of the handles a
// child inherits (the null device and, where asked, one pipe end), so that no
// child holds the host's pipes.

#include "sys/process.h"

#include "sys/line_buffer.h"

#include <windows.h>

#include <algorithm>
#include <thread>

#include "sys/env.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {
namespace {

using Clock = std::chrono::steady_clock;
using win32::narrow;
using win32::widen;

// Exit code that kill() gives a child, so status_text can tell it apart.
constexpr UINT kKilledExitCode = 0x4B494C4C;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

[[noreturn]] void fail(const std::string& what) { throw SysError(what + ": " + win32::error_text(GetLastError())); }

// Quoting that CommandLineToArgvW and the C runtime undo: backslashes are
// literal except before a quote, where they are doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line_of(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    append_quoted(line, widen(argv[i]));
  }
  return line;
}

Handle open_null_device() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open the null device");
  return Handle(h);
}

struct Pipe {
  Handle read;   // the tool's end, not inheritable
  Handle write;  // the child's end, inheritable
};

Pipe make_pipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) fail("cannot create a pipe");
  Pipe p{Handle(r), Handle(w)};
  if (!SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0)) fail("cannot set up a pipe");
  return p;
}

struct Started {
  Handle process;
  DWORD pid = 0;
};

// stdout_handle, stderr_handle: null for the null device.
Started create_process(const std::wstring& command_line, const std::string& what, HANDLE stdout_handle,
                       HANDLE stderr_handle = nullptr) {
  Handle null_device = open_null_device();
  HANDLE out = stdout_handle ? stdout_handle : null_device.get();
  HANDLE err = stderr_handle ? stderr_handle : null_device.get();

  HANDLE inherit[3] = {null_device.get(), nullptr, nullptr};
  DWORD inherit_count = 1;
  if (out != null_device.get()) inherit[inherit_count++] = out;
  if (err != null_device.get()) inherit[inherit_count++] = err;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) fail("cannot start " + what);
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 inherit_count * sizeof(HANDLE), nullptr, nullptr))
    fail("cannot start " + what);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_device.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  std::wstring mutable_line = command_line;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &si.StartupInfo, &pi))
    fail("cannot start " + what);
  CloseHandle(pi.hThread);
  return Started{Handle(pi.hProcess), pi.dwProcessId};
}

Started create_from_argv(const std::vector<std::string>& argv, HANDLE stdout_handle,
                         HANDLE stderr_handle = nullptr) {
  if (argv.empty() || argv[0].empty()) throw SysError("cannot start a process: empty command");
  return create_process(command_line_of(argv), argv[0], stdout_handle, stderr_handle);
}

int exit_status_of(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

std::string describe_exit(DWORD code) {
  if (code == kKilledExitCode) return "killed by the tool";
  if (code >= 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return std::string("ended by exception ") + hex;
  }
  return "exited with status " + std::to_string(code);
}

void kill_and_wait(HANDLE process) {
  TerminateProcess(process, kKilledExitCode);
  WaitForSingleObject(process, INFINITE);
}

// Bytes waiting in a pipe; -1 once every writer has closed it.
long long available(HANDLE pipe) {
  DWORD n = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &n, nullptr)) return -1;
  return n;
}

// Appends what is in the pipe now, without blocking. False at its end.
bool read_available(HANDLE pipe, std::string& into) {
  for (;;) {
    long long n = available(pipe);
    if (n < 0) return false;
    if (n == 0) return true;
    char buf[65536];
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<long long>(n, sizeof buf));
    if (!ReadFile(pipe, buf, want, &got, nullptr)) return false;
    into.append(buf, got);
  }
}

struct Collected {
  int status = -1;
  bool timed_out = false;
  std::string output;
};

// Anonymous pipes have no overlapped reads: the output is taken as it comes
// while the wait on the process runs in short slices. Once the child itself
// has exited, what is in the pipe is taken and the rest (a grandchild's) is
// left.
Collected collect(HANDLE process, Handle out, std::optional<Clock::time_point> deadline) {
  Collected result;
  bool open = true;
  for (;;) {
    if (open) open = read_available(out.get(), result.output);
    DWORD slice = open ? 10 : 50;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        kill_and_wait(process);
        result.timed_out = true;
        result.status = -1;
        return result;
      }
      slice = static_cast<DWORD>(std::min<long long>(left, slice));
    }
    if (WaitForSingleObject(process, slice) == WAIT_OBJECT_0) {
      if (open) read_available(out.get(), result.output);
      result.status = exit_status_of(process);
      return result;
    }
  }
}

class WinChild : public ChildProcess {
 public:
  WinChild(Started started, Handle out) : process_(std::move(started.process)), pid_(started.pid), out_(std::move(out)) {}
  ~WinChild() override { kill(); }

  long pid() const override { return static_cast<long>(pid_); }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto line = lines_.next_line()) return line;
      if (!out_ || eof_) {
        return lines_.rest();
      }
      const size_t before = lines_.pending.size();
      if (!read_available(out_.get(), lines_.pending)) eof_ = true;
      if (lines_.pending.size() != before || eof_) continue;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool running() override {
    if (reaped_) return false;
    if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) return true;
    reap();
    return false;
  }

  void kill() override {
    if (!reaped_ && process_) {
      if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) kill_and_wait(process_.get());
      reap();
    }
    out_.reset();
  }

  std::string status_text() const override { return status_text_; }

 private:
  void reap() {
    DWORD code = 0;
    if (GetExitCodeProcess(process_.get(), &code)) status_text_ = describe_exit(code);
    reaped_ = true;
  }

  Handle process_;
  DWORD pid_;
  Handle out_;
  LineBuffer lines_;
  bool eof_ = false;
  bool reaped_ = false;
  std::string status_text_;
};

std::wstring shell_path() {
  if (auto comspec = get_env("ComSpec"); comspec && !comspec->empty()) return widen(*comspec);
  return L"cmd.exe";
}

bool is_file(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
  return s;
}

std::vector<std::wstring> split(const std::wstring& list, wchar_t sep) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(sep, start);
    std::wstring part = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (end == std::wstring::npos) return parts;
    start = end + 1;
  }
}

// The names to try for `name`: itself when it already ends in one of
// PATHEXT's extensions, else itself with each of them, in PATHEXT's order.
std::vector<std::wstring> executable_names(const std::wstring& name) {
  std::wstring pathext = widen(get_env("PATHEXT").value_or(""));
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  const auto exts = split(pathext, L';');
  const std::wstring lname = lower(name);
  for (const auto& ext : exts) {
    const std::wstring lext = lower(ext);
    if (lname.size() > lext.size() && lname.compare(lname.size() - lext.size(), lext.size(), lext) == 0)
      return {name};
  }
  std::vector<std::wstring> names;
  for (const auto& ext : exts) names.push_back(name + ext);
  return names;
}

}  // namespace

ShellResult run_shell_capture(const std::string& command_line) {
  // /d: no AutoRun commands of the user's; /s with the outer quotes: cmd
  // takes everything between them as the command, whatever quotes it holds.
  std::wstring line;
  append_quoted(line, shell_path());
  line += L" /d /s /c \"" + widen(command_line) + L"\"";
  Pipe pipe = make_pipe();
  Started child = create_process(line, "the shell", pipe.write.get());
  pipe.write.reset();
  Collected c = collect(child.process.get(), std::move(pipe.read), std::nullopt);
  return ShellResult{c.status, std::move(c.output)};
}

CaptureResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Pipe pipe = make_pipe();
  Started child = create_from_argv(argv, pipe.write.get());
  pipe.write.reset();
  Collected c = collect(child.process.get(), std::move(pipe.read), deadline);
  return CaptureResult{c.status, c.timed_out, std::move(c.output)};
}

long spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& error_file) {
  Handle error_handle;
  if (!error_file.empty()) {
    // Shared for writing and deletion: a browser still holding the file from
    // an earlier start does not keep the next one from truncating it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    error_handle = Handle(CreateFileW(error_file.wstring().c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!error_handle) {
      const DWORD error = GetLastError();
      throw SysError("cannot open " + narrow(error_file.wstring()) + ": " + win32::error_text(error));
    }
  }
  Started child = create_from_argv(argv, nullptr, error_handle.get());
  return static_cast<long>(child.pid);
}

std::unique_ptr<ChildProcess> start_child(const std::vector<std::string>& argv) {
  Pipe pipe = make_pipe();
  Started child = create_from_argv(argv, pipe.write.get());
  pipe.write.reset();
  return std::make_unique<WinChild>(std::move(child), std::move(pipe.read));
}

std::optional<std::string> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::wstring wname = widen(name);
  const auto names = executable_names(wname);
  auto search = [](const wchar_t* dir, const std::wstring& file) -> std::optional<std::string> {
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = SearchPathW(dir, file.c_str(), nullptr, static_cast<DWORD>(found.size()), found.data(), nullptr);
      if (n == 0) return std::nullopt;
      if (n < found.size()) {
        found.resize(n);
        break;
      }
      found.resize(n);
    }
    if (!is_file(found)) return std::nullopt;
    return narrow(found);
  };
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& candidate : names) {
      if (is_file(candidate)) return narrow(candidate);
    }
    return std::nullopt;
  }
  // The executable path only, like the shell's search minus the working
  // directory, which cmd searches first and a tool should not.
  for (const auto& dir : split(widen(get_env("PATH").value_or("")), L';')) {
    std::wstring d = dir;
    if (d.size() >= 2 && d.front() == L'"' && d.back() == L'"') d = d.substr(1, d.size() - 2);
    for (const auto& candidate : names) {
      if (auto found = search(d.c_str(), candidate)) return found;
    }
  }
  return std::nullopt;
}

bool process_alive(long pid) {
  if (pid <= 0) return false;  // long is 32 bits here: every positive one is a DWORD
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to look at
  // The wait, not GetExitCodeProcess: a live process and one that exited
  // with 259 (STILL_ACTIVE) look the same there.
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace quillomat::sys
