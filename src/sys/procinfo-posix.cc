// Linux: everything comes from /proc.

#include <dirent.h>
#include <fcntl.h>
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

// /proc's files are small and read often (every process's stat in a tree
// walk): plain reads, not a stream's character at a time.
std::string slurp(const fs::path& p) {
  // O_CLOEXEC keeps the descriptor from any child started meanwhile. A file that cannot be opened,
  // as for an exited or foreign process, gives an empty string, which callers take as no answer.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Only the numeric entries of /proc are process ids; a process may exit before any of its files is
// read.
std::vector<long> all_pids() {
  std::vector<long> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (all_digits(name)) pids.push_back(std::stol(name));
  }
  ::closedir(dir);
  return pids;
}

fs::path proc_dir(long pid) { return fs::path("/proc") / std::to_string(pid); }

}  // namespace

std::vector<long> loopback_listener_pids(int port) {
  std::set<unsigned long> inodes;
  for (auto [file, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    for (auto inode : loopback_listener_inodes(slurp(file), port, v6)) {
      // An inode of 0 is dropped so that it can never match a descriptor.
      if (inode != 0) inodes.insert(inode);
    }
  }
  std::vector<long> pids;
  if (inodes.empty()) return pids;
  // Every descriptor of every process: plain directory reads and readlink,
  // since a busy machine has thousands.
  for (long pid : all_pids()) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* dir = ::opendir(fd_dir.c_str());
    // Processes that exited, or whose fd folder this user cannot read, are skipped.
    if (!dir) continue;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // readlink writes no terminator; reading at most 63 bytes leaves room for the one set below.
      char target[64];
      const ssize_t n = ::readlink((fd_dir + entry->d_name).c_str(), target, sizeof target - 1);
      // "socket:[12345]"
      if (n <= 9 || std::strncmp(target, "socket:[", 8) != 0 || target[n - 1] != ']') continue;
      // For "socket:[12345]", n is 14: the ']' at index 13 becomes the terminator, strtoul reads
      // 12345 from index 8 and end lands on 13, so only an all-digit inode counts. n above 9 needs
      // at least one digit between the brackets.
      target[n - 1] = '\0';
      char* end = nullptr;
      const unsigned long inode = std::strtoul(target + 8, &end, 10);
      if (end == target + n - 1 && inodes.count(inode)) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    if (found) pids.push_back(pid);
  }
  return pids;
}

std::optional<std::vector<std::string>> process_arguments(long pid) {
  std::vector<std::string> args;
  // Every path returns a vector, empty for an unknown process or an empty cmdline. For "a\0b\0"
  // the loop yields "a" and "b", and the trailing NUL adds no empty argument.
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
  // comm ends in a newline, stripped so that the name compares exactly.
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
  // Fields are counted from 3 after the last ')': the twentieth read is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return {};
  }
  return field;
}

std::vector<long> process_tree(long pid) {
  if (pid <= 0 || !process_alive(pid)) return {};
  // One pass maps parent ids to children. The tree then grows breadth first by index, root first,
  // and misses processes started after the pass.
  std::map<long, std::vector<long>> children;
  for (long p : all_pids()) {
    const std::string stat = slurp(proc_dir(p) / "stat");
    // "PID (NAME) STATE PPID ...", NAME may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char* end = nullptr;
    // After ')' come a space, the state letter and a space, as in ") S 1", so the parent id starts
    // at close + 4. The end check keeps it only if digits were read there.
    const long parent = std::strtol(stat.c_str() + close + 4, &end, 10);
    if (end != stat.c_str() + close + 4) children[parent].push_back(p);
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
    // The colon keeps Pss_Anon and the like from matching; the value is in kB.
    if (line.rfind("Pss:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long long kib = 0;
    if (fields >> kib) return kib;
  }
  return std::nullopt;
}

bool kill_process(long pid) {
  // Ids of zero or below would signal process groups. The round trip through pid_t refuses a long
  // that would truncate into another id.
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
  // An existing path is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SysError("cannot create " + path_text(dir) + ": " + std::strerror(errno));
  }
  // In a shared /tmp the name could have been taken by someone else first.
  struct stat st {};
  // lstat, so a symbolic link planted at this name fails the folder test rather than being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw SysError(path_text(dir) + " is not a folder of this user");
  }
  return dir;
}

long current_process_id() { return static_cast<long>(::getpid()); }

}  // namespace quillomat::sys
