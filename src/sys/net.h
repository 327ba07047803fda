#pragma once

#include <chrono>

namespace quillomat::sys {

// True when a TCP connection to 127.0.0.1:port is accepted within timeout;
// the connection is closed at once. Throws SysError when no socket can be
// created at all.
bool tcp_probe_loopback(int port, std::chrono::milliseconds timeout);

}  // namespace quillomat::sys
