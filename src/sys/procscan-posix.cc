/*
 * Scans /proc for numeric process entries and reads each one's cmdline, where arguments are
 * separated by NUL bytes. The argument matches only a whole argument, never part of one.
 */
#include "sys/procscan.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sys/process.h"

namespace quillomat::sys {

std::vector<long> find_processes_with_argument(const std::string& argument) {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      // The last argument may lack a trailing NUL, so it runs to the end of the text.
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(start, end - start, argument) == 0) {
        long pid = std::stol(name);
        if (process_alive(pid)) pids.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return pids;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the name is terminated even
  // if cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace quillomat::sys
