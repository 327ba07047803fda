// A small stand-in process for the Windows tests (a browser, a ChromeDriver,
// some other program): it listens on a loopback port and waits to be ended.
// Kept apart from the test binary, which starts slowly under Wine.
//
//   win_test_helper [listen] [any arguments...]
//
// With "listen" it prints the port of its 127.0.0.1 listener on a line of
// its own (and listens on [::] on the same port where it can); it then
// sleeps for a minute either way.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wcscmp(argv[1], L"listen") == 0) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    SOCKET v4 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a4;
    if (bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || listen(v4, 4) != 0 ||
        getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len) != 0)
      return 3;
    SOCKET v6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = a4.sin_port;
    if (v6 != INVALID_SOCKET && bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) listen(v6, 4);
    std::printf("%d\n", ntohs(a4.sin_port));
    std::fflush(stdout);
  }
  Sleep(60000);
  return 0;
}
