#include "sys/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <mutex>

#include "sys/error.h"
#include "sys/utf16-win32.h"

namespace quillomat::sys {
namespace {

void winsock_init_once() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) throw SysError("cannot start Winsock: " + win32::error_text(static_cast<unsigned long>(rc)));
}

}  // namespace

bool tcp_probe_loopback(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  winsock_init_once();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    throw SysError("cannot create a socket: " + win32::error_text(static_cast<unsigned long>(WSAGetLastError())));
  struct Closer {
    SOCKET s;
    ~Closer() { closesocket(s); }
  } closer{s};

  // Windows answers a refused SYN by trying again for about a second; the
  // probe wants the refusal at once. Older systems lack the option: then a
  // refusal only reads as a timeout.
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);

  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) return false;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  const long long ms = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // A failed connect shows in the exception set, not the writable one.
  int r = select(0, nullptr, &writable, &failed, &tv);
  if (r <= 0) return false;
  if (FD_ISSET(s, &failed)) return false;
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return false;
  return err == 0 && FD_ISSET(s, &writable);
}

}  // namespace quillomat::sys
