// Linux: everything comes from /proc.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/procinfo.h"
#include "sys/process.h"

namespace quillomat::sys {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<long> all_pids() {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (all_digits(name)) pids.push_back(std::stol(name));
  }
  return pids;
}

fs::path proc_dir(long pid) { return fs::path("/proc") / std::to_string(pid); }

}  // namespace

std::vector<long> loopback_listener_pids(int port) {
  std::set<unsigned long> inodes;
  for (auto [file, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    for (auto inode : loopback_listener_inodes(slurp(file), port, v6)) {
      if (inode != 0) inodes.insert(inode);
    }
  }
  std::vector<long> pids;
  if (inodes.empty()) return pids;
  for (long pid : all_pids()) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc_dir(pid) / "fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      // "socket:[12345]"
      if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      try {
        if (inodes.count(std::stoul(target.substr(8, target.size() - 9)))) {
          pids.push_back(pid);
          break;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return pids;
}

std::optional<std::vector<std::string>> process_arguments(long pid) {
  std::vector<std::string> args;
  if (pid <= 0) return args;
  const std::string raw = slurp(proc_dir(pid) / "cmdline");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string process_name(long pid) {
  if (pid <= 0) return {};
  std::string name = slurp(proc_dir(pid) / "comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

std::vector<long> processes_named(const std::string& name) {
  std::vector<long> pids;
  for (long pid : all_pids()) {
    if (process_name(pid) == name && process_alive(pid)) pids.push_back(pid);
  }
  return pids;
}

std::string process_start_token(long pid) {
  if (pid <= 0) return {};
  // Field 22 of stat, the start time in clock ticks since boot; the name in
  // field 2 may hold blanks and parentheses, so count from the last ')'.
  const std::string stat = slurp(proc_dir(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return {};
  }
  return field;
}

std::vector<long> process_tree(long pid) {
  if (pid <= 0 || !process_alive(pid)) return {};
  std::map<long, std::vector<long>> children;
  for (long p : all_pids()) {
    const std::string stat = slurp(proc_dir(p) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent) children[parent].push_back(p);
  }
  std::vector<long> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto it = children.find(tree[i]);
    if (it != children.end()) tree.insert(tree.end(), it->second.begin(), it->second.end());
  }
  return tree;
}

std::optional<long long> process_memory_kib(long pid) {
  if (pid <= 0) return std::nullopt;
  std::istringstream in(slurp(proc_dir(pid) / "smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long long kib = 0;
    if (fields >> kib) return kib;
  }
  return std::nullopt;
}

bool kill_process(long pid) {
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool terminate_process(long pid) {
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

fs::path user_runtime_dir() {
  auto base = get_env("XDG_RUNTIME_DIR");
  const fs::path root = base && !base->empty() ? u8path(*base) : fs::path("/tmp");
  const fs::path dir = root / ("quillomat-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SysError("cannot create " + path_text(dir) + ": " + std::strerror(errno));
  }
  // In a shared /tmp the name could have been taken by someone else first.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw SysError(path_text(dir) + " is not a folder of this user");
  }
  return dir;
}

long current_process_id() { return static_cast<long>(::getpid()); }

}  // namespace quillomat::sys
