// parse_netstat_listening_pids: the first two bytes give the port, the rest
// is netstat's output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "browser/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int port = data[0] << 8 | data[1];
  const std::string out(reinterpret_cast<const char*>(data + 2), size - 2);
  // The caller keeps the numeric ones; each is one field of a line.
  for (const auto& pid : quillomat::browser::parse_netstat_listening_pids(out, port)) {
    if (pid.empty() || pid.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
