/*
 * Tells whether anything on this machine accepts TCP connections on a given IPv4 loopback port, by
 * a non-blocking connect waited on for at most a timeout.
 */
#include "sys/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/error.h"

namespace quillomat::sys {

bool tcp_probe_loopback(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SysError(std::string("cannot create a socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // On a non-blocking socket the connect goes on after EINTR as after EINPROGRESS, so both are
  // awaited.
  if (errno != EINPROGRESS && errno != EINTR) return false;  // refused at once, ...

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With the deadline past, poll gets 0 and makes one last check without waiting.
    if (left < 0) left = 0;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // After a signal the time left is taken again from the fixed deadline, so retries never
    // stretch the timeout.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // timed out (or poll failed)
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the connect has ended; SO_ERROR says how, e.g. a refused port leaves
    // err nonzero.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

}  // namespace quillomat::sys
