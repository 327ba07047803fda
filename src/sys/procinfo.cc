#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "sys/procinfo.h"

namespace quillomat::sys {

namespace {

// /proc/net/tcp* prints each 32-bit word of an address as the kernel holds
// it in memory; reading the word back in host order restores the bytes.
bool hex_words_to_bytes(const std::string& hex, unsigned char* out, size_t words) {
  // Each 32-bit word is exactly 8 hex digits, so an IPv4 field has 8 and an IPv6 field 32; any
  // other length fails.
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    try {
      value = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    } catch (const std::exception&) {
      return false;
    }
    // On a little-endian host "0100007F" parses to 0x0100007F, whose bytes in memory are 127, 0,
    // 0, 1.
    std::memcpy(out + w * 4, &value, 4);
  }
  return true;
}

bool reaches_ipv4_loopback(const unsigned char* a, bool ipv6) {
  static const unsigned char any4[4] = {0, 0, 0, 0};
  static const unsigned char loop4[4] = {127, 0, 0, 1};
  if (!ipv6) return std::memcmp(a, any4, 4) == 0 || std::memcmp(a, loop4, 4) == 0;
  static const unsigned char any6[16] = {};
  static const unsigned char mapped_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return std::memcmp(a, any6, 16) == 0 || std::memcmp(a, mapped_loop, 16) == 0;
}

}  // namespace

std::vector<long> loopback_listener_owners(const std::vector<TcpListener>& listeners, int port) {
  std::vector<long> pids;
  for (const auto& l : listeners) {
    if (l.pid > 0 && l.port == port && reaches_ipv4_loopback(l.address.data(), l.ipv6)) pids.push_back(l.pid);
  }
  std::sort(pids.begin(), pids.end());
  // A process with both IPv4 and IPv6 listeners appears twice; sorting first lets unique drop the
  // repeats, so 42, 7, 42 gives 7, 42.
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::vector<unsigned long> loopback_listener_inodes(const std::string& proc_net_tcp, int port, bool ipv6) {
  std::vector<unsigned long> inodes;
  std::istringstream in(proc_net_tcp);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned char addr[16] = {};
    if (!hex_words_to_bytes(local.substr(0, colon), addr, ipv6 ? 4 : 1)) continue;
    try {
      // The port is hex, so "1F90" means 8080; a field that does not parse throws, and the line is
      // skipped.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (!reaches_ipv4_loopback(addr, ipv6)) continue;
      inodes.push_back(std::stoul(inode));
    } catch (const std::exception&) {
    }
  }
  return inodes;
}

}  // namespace quillomat::sys
