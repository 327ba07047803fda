#pragma once
// Stand-in processes for the Windows process tests: the small helper
// program built beside the test binary, started under a name and with
// arguments of the test's choosing.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sys/fs.h"
#include "sys/process.h"

namespace quillomat::testing {

inline std::filesystem::path test_binary_dir() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return std::filesystem::path(path).parent_path();
}

inline std::filesystem::path helper_program() { return test_binary_dir() / "win_test_helper.exe"; }

// The helper under another name (chromedriver.exe) in `dir`.
inline std::filesystem::path helper_named(const std::filesystem::path& dir, const std::string& name) {
  const auto target = dir / sys::u8path(name);
  std::filesystem::copy_file(helper_program(), target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

// A running helper; ended when it goes out of scope.
struct StandIn {
  std::unique_ptr<sys::ChildProcess> child;
  long pid = 0;
  int port = 0;  // with "listen": its loopback port
};

// `args` after the program; "listen" as the first one makes it listen.
inline StandIn start_stand_in(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{sys::path_text(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  StandIn s;
  s.child = sys::start_child(argv);
  s.pid = s.child->pid();
  if (!args.empty() && args.front() == "listen") {
    if (auto line = s.child->read_line(std::chrono::seconds(20))) s.port = std::stoi(*line);
  }
  return s;
}

inline bool wait_until_gone(long pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sys::process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Wine serves no owner for a listening socket: its table says 0 throughout.
inline bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace quillomat::testing
